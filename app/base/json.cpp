#include "base/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tavrin {
namespace {

// nlohmann writes valid UTF-8 as raw bytes; these bytes only ever occur inside strings, so they can
// be escaped after the dump without tracking string state.
std::string htmlSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string dumpSafe(const Json& v, int indent) {
  try {
    return htmlSafe(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null";  // unreachable with the replace handler; JSON output must never throw
  }
}

// Deeper input is refused: writing a value back recurses once per level, and no file or peer of
// ours nests anywhere near this.
constexpr size_t kMaxDepth = 1000;

// The DOM builder with a nesting limit; returning false from an event stops the parse.
class DepthLimitedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthLimitedSax(Json& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& tok, const Exception& ex) {
    return dom_.parse_error(pos, tok, ex);
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) tooDeep_ = true;
    return !tooDeep_;
  }
  Dom dom_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string toJSON(const Json& v) { return dumpSafe(v, -1); }
std::string toJSONIndent(const Json& v) { return dumpSafe(v, 2); }

Result<Json> parseJSON(std::string_view text) {
  Json result;
  try {
    DepthLimitedSax sax(result);
    // strict = false: stop after the first value and ignore what follows.
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
    if (sax.tooDeep()) return fail(Error::invalid(fmt::format("nesting deeper than {}", kMaxDepth)));
  } catch (const Json::exception& e) {
    std::string m = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
    return fail(Error::invalid(m));
  }
  return result;
}

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (asciiEqualFold(i.key(), name)) return &*i;
  }
  return nullptr;
}

bool readString(const Json& obj, std::string_view name, std::string& out) {
  const Json* m = member(obj, name);
  if (!m || !m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool readBool(const Json& obj, std::string_view name, bool& out) {
  const Json* m = member(obj, name);
  if (!m || !m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool readInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* m = member(obj, name);
  if (!m) return false;
  if (m->is_number_integer()) {
    if (m->is_number_unsigned() &&
        m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = m->get<int64_t>();
    return true;
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}

bool readInt(const Json& obj, std::string_view name, int& out) {
  int64_t v;
  if (!readInt(obj, name, v)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

bool readDouble(const Json& obj, std::string_view name, double& out) {
  const Json* m = member(obj, name);
  if (!m || !m->is_number()) return false;
  out = m->get<double>();
  return true;
}

bool readStrings(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* m = member(obj, name);
  if (!m) return false;
  if (m->is_null()) {
    out.clear();
    return true;
  }
  if (!m->is_array()) return false;
  std::vector<std::string> v;
  for (const auto& e : *m) {
    if (!e.is_string()) return false;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return true;
}

bool readStringMap(const Json& obj, std::string_view name, std::map<std::string, std::string>& out) {
  const Json* m = member(obj, name);
  if (!m) return false;
  if (m->is_null()) {
    out.clear();
    return true;
  }
  if (!m->is_object()) return false;
  std::map<std::string, std::string> v;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it.value().is_string()) v[it.key()] = it.value().get<std::string>();
  }
  out = std::move(v);
  return true;
}

bool readBoolMap(const Json& obj, std::string_view name, std::map<std::string, bool>& out) {
  const Json* m = member(obj, name);
  if (!m) return false;
  if (m->is_null()) {
    out.clear();
    return true;
  }
  if (!m->is_object()) return false;
  std::map<std::string, bool> v;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it.value().is_boolean()) v[it.key()] = it.value().get<bool>();
  }
  out = std::move(v);
  return true;
}

}  // namespace tavrin
