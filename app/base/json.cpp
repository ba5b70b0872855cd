#include "base/json.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

// nlohmann writes valid UTF-8 as raw bytes; these bytes only ever occur inside strings, so they can
// be escaped after the dump without tracking string state.
//
// Bytes that may start something htmlSafe rewrites.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}();

// Copies runs of plain bytes whole; text without special bytes is returned as it came.
std::string htmlSafe(std::string in) {
  auto special = [&](size_t i) { return kHtmlSpecial[static_cast<unsigned char>(in[i])]; };
  size_t i = 0;
  while (i < in.size() && !special(i)) ++i;
  if (i == in.size()) return in;
  std::string out;
  out.reserve(in.size() + in.size() / 16 + 16);
  size_t from = 0;
  while (i < in.size()) {
    out.append(in, from, i - from);
    switch (in[i]) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:  // 0xE2: U+2028 and U+2029 are E2 80 A8 and E2 80 A9
        if (i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += in[i];
        }
    }
    from = ++i;
    while (i < in.size() && !special(i)) ++i;
  }
  out.append(in, from, std::string::npos);
  return out;
}

// Writes JSON text straight into one string. Output is byte for byte what nlohmann's dump (with
// invalid UTF-8 replaced) followed by htmlSafe gives, without the per-byte cost of its escaper.
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::object:
        object(v.get_ref<const Json::object_t&>(), depth);
        break;
      case Json::value_t::array:
        array(v.get_ref<const Json::array_t&>(), depth);
        break;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        integer(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        unsignedInteger(v.get<uint64_t>());
        break;
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      default:  // floating point (and binary, which no caller stores): nlohmann's exact form
        out_ += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
  }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * indent_, ' ');
  }

  void object(const Json::object_t& o, int depth) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out_ += ',';
      first = false;
      if (indent_ >= 0) newline(depth + 1);
      string(k);
      out_ += indent_ >= 0 ? ": " : ":";
      value(v, depth + 1);
    }
    if (indent_ >= 0) newline(depth);
    out_ += '}';
  }

  void array(const Json::array_t& a, int depth) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& v : a) {
      if (!first) out_ += ',';
      first = false;
      if (indent_ >= 0) newline(depth + 1);
      value(v, depth + 1);
    }
    if (indent_ >= 0) newline(depth);
    out_ += ']';
  }

  void integer(int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }
  void unsignedInteger(uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  // 0: copied as it is; 1: escaped; 2: starts a multi-byte sequence.
  static constexpr std::array<uint8_t, 256> kClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
  }();

  // Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
  static size_t sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
      if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
      return 4;
    }
    return 0;
  }

  void string(std::string_view s) {
    const size_t start = out_.size();
    out_ += '"';
    size_t from = 0;
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      uint8_t cls = kClass[c];
      if (cls == 0) {
        ++i;
        continue;
      }
      if (cls == 1) {
        out_.append(s.data() + from, i - from);
        escape(c);
        from = ++i;
        continue;
      }
      size_t n = sequence(s, i);
      if (n == 0) {
        // Invalid UTF-8: nlohmann's replacement rules decide which bytes become U+FFFD.
        out_.resize(start);
        out_ += htmlSafe(
            Json(std::string(s)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
        return;
      }
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out_.append(s.data() + from, i - from);
        out_ += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
        from = i;
        continue;
      }
      i += n;
    }
    out_.append(s.data() + from, s.size() - from);
    out_ += '"';
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '<':
        out_ += "\\u003c";
        return;
      case '>':
        out_ += "\\u003e";
        return;
      case '&':
        out_ += "\\u0026";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\t':
        out_ += "\\t";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\r':
        out_ += "\\r";
        return;
      default:
        out_ += fmt::format("\\u{:04x}", c);
    }
  }

  std::string& out_;
  int indent_;
};

// About the written size (escapes aside), so the output is allocated once: growing a large answer
// step by step costs more in copies and fresh pages than writing it.
size_t sizeHint(const Json& v, int indent, size_t depth) {
  const size_t line = indent >= 0 ? 1 + (depth + 1) * indent : 0;
  switch (v.type()) {
    case Json::value_t::object: {
      size_t n = 2 + line;
      for (const auto& [k, m] : v.get_ref<const Json::object_t&>()) {
        n += k.size() + 4 + line + sizeHint(m, indent, depth + 1);
      }
      return n;
    }
    case Json::value_t::array: {
      size_t n = 2 + line;
      for (const auto& m : v.get_ref<const Json::array_t&>())
        n += 1 + line + sizeHint(m, indent, depth + 1);
      return n;
    }
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    default:
      return 8;
  }
}

std::string dumpSafe(const Json& v, int indent) {
  std::string out;
  try {
    const size_t hint = sizeHint(v, indent, 0);
    out.reserve(hint + hint / 16);
    Writer(out, indent).value(v, 0);
  } catch (const std::exception&) {
    return "null";  // allocation failure; JSON output must never throw
  }
  return out;
}

// Deeper input is refused: writing a value back recurses once per level, and no file or peer of
// ours nests anywhere near this.
constexpr size_t kMaxDepth = kMaxJSONDepth;

using Members = std::vector<std::pair<std::string, Json>>;

// Fills `out` (empty) with `members` in their order; a repeated name keeps its first place and
// takes the last value, as inserting one by one would. Small objects are checked by a plain
// search; larger ones through an open-addressing table of member indexes, so the cost stays
// linear in the number of members.
void moveMembers(Members& members, Json::object_t& out) {
  out.reserve(members.size());
  constexpr size_t kSmall = 8;
  if (members.size() <= kSmall) {
    for (auto& [k, v] : members) {
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == k; });
      if (same != out.end()) {
        same->second = std::move(v);
      } else {
        out.emplace_back(std::move(k), std::move(v));
      }
    }
    return;
  }
  size_t slots = 16;
  while (slots < members.size() * 2) slots *= 2;
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> table(slots, kFree);  // indexes into `out`
  auto at = [&out](uint32_t index) -> auto& { return *(out.begin() + index); };
  std::hash<std::string_view> hash;
  for (auto& [k, v] : members) {
    size_t i = hash(k) & (slots - 1);
    while (table[i] != kFree && at(table[i]).first != k) i = (i + 1) & (slots - 1);
    if (table[i] != kFree) {
      at(table[i]).second = std::move(v);
    } else {
      table[i] = static_cast<uint32_t>(out.size());
      out.emplace_back(std::move(k), std::move(v));
    }
  }
}

// Builds the document from the parser's events. Object members are gathered in a movable list per
// nesting level and moved into the object when it ends: inserting them one by one into the
// insertion-ordered object would search it once per member. Returning false stops the parse.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool key(string_t& k) {
    members_[depth_ - 1].emplace_back(std::move(k), Json());
    return true;
  }
  bool end_object() {
    Members& m = members_[depth_ - 1];
    moveMembers(m, stack_.back()->get_ref<Json::object_t&>());
    m.clear();
    return close();
  }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  // Places `v` where the next value belongs: the root, the end of the open array, or the value of
  // the open object's newest member.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      auto& a = stack_.back()->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    Json& slot = members_[depth_ - 1].back().second;
    slot = std::move(v);
    return &slot;
  }

  // The container's address stays valid while it is open: its parent grows only after it closes.
  bool open(Json&& container, bool object) {
    if (depth_ >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    Json* at = put(std::move(container));
    stack_.push_back(at);
    ++depth_;
    if (object && members_.size() < depth_) members_.resize(depth_);
    return true;
  }

  bool close() {
    stack_.pop_back();
    --depth_;
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;      // the open containers, innermost last
  std::vector<Members> members_;  // per nesting level; kept to reuse their capacity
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

namespace {

// The fast reader: simdjson checks and indexes the whole text at once, then the tree is copied out.
// It takes only text that is one complete JSON value of ordinary depth; anything else (trailing
// data, errors, integers past 64 bits, deep nesting) is left to the library reader, whose answers
// and messages are the contract. Numbers keep the library's types: non-negative integers are
// unsigned, negative ones signed (only "-0" differs: unsigned here, signed there; both write "0").
class FastReader {
 public:
  std::optional<Json> read(std::string_view text) {
    simdjson::dom::element root;
    if (parser_.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    Json out;
    if (!copy(root, out, 0)) return std::nullopt;
    return out;
  }

 private:
  bool copy(simdjson::dom::element e, Json& out, size_t depth) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
      case T::OBJECT: {
        if (depth >= kMaxDepth) return false;
        Members members;
        for (auto field : simdjson::dom::object(e)) {
          members.emplace_back(std::string(field.key), Json());
          if (!copy(field.value, members.back().second, depth + 1)) return false;
        }
        out = Json::object();
        moveMembers(members, out.get_ref<Json::object_t&>());
        return true;
      }
      case T::ARRAY: {
        if (depth >= kMaxDepth) return false;
        simdjson::dom::array a(e);
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(a.size());
        for (auto v : a) {
          items.emplace_back();
          if (!copy(v, items.back(), depth + 1)) return false;
        }
        return true;
      }
      case T::STRING:
        out = std::string(std::string_view(e));
        return true;
      case T::INT64: {
        int64_t n = int64_t(e);
        if (n >= 0) {
          out = static_cast<uint64_t>(n);
        } else {
          out = n;
        }
        return true;
      }
      case T::UINT64:
        out = uint64_t(e);
        return true;
      case T::DOUBLE:
        out = double(e);
        return true;
      case T::BOOL:
        out = bool(e);
        return true;
      case T::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

  simdjson::dom::parser parser_;
};

Result<Json> parseWithLibrary(std::string_view text) {
  Json result;
  try {
    DomBuilder sax(result);
    // strict = false: stop after the first value and ignore what follows.
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
    if (sax.tooDeep())
      return fail(Error::invalid(fmt::format("nesting deeper than {}", kMaxDepth)));
  } catch (const Json::exception& e) {
    std::string m = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
    return fail(Error::invalid(m));
  }
  return result;
}

}  // namespace

Result<Json> parseJSONWithLibraryForTest(std::string_view text) { return parseWithLibrary(text); }

Result<Json> parseJSON(std::string_view text) {
  // One parser per thread keeps its buffers between calls.
  thread_local FastReader fast;
  if (auto v = fast.read(text)) return std::move(*v);
  return parseWithLibrary(text);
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

bool readStringMap(const Json& obj, std::string_view name,
                   std::map<std::string, std::string>& out) {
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
