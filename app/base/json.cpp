#include "base/json.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/text.h"

namespace tavrin {
namespace {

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

namespace {

// The fast reader: simdjson checks and indexes the whole text at once, then the tree is copied out.
// It takes only text that is one complete JSON value of ordinary depth; anything else (trailing
// data, errors, integers past 64 bits, deep nesting) is left to the library reader, whose answers
// and messages are the contract. Numbers keep the library's types: non-negative integers are
// unsigned, negative ones signed (only "-0" differs: unsigned here, signed there; both write "0").
class FastReader {
 public:
  std::optional<Json> read(std::string_view text) {
    std::optional<Json> out = readOnce(text);
    // The parser keeps buffers of several times the largest text it read, and every thread that
    // reads JSON has one: a thread keeps them only for small texts (requests, settings), so a
    // large file (a long chat) read on many threads is not held once per thread.
    if (text.size() > kKeptCapacity) parser_ = simdjson::dom::parser();
    return out;
  }

 private:
  static constexpr size_t kKeptCapacity = 64 << 10;

  std::optional<Json> readOnce(std::string_view text) {
    simdjson::dom::element root;
    if (parser_.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    Json out;
    if (!copy(root, out, 0)) return std::nullopt;
    return out;
  }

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
    if (equalFoldASCII(i.key(), name)) return &*i;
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
  return m && json_fields::readWhole(*m, out);
}

bool readInt(const Json& obj, std::string_view name, int& out) {
  const Json* m = member(obj, name);
  return m && json_fields::readWhole(*m, out);
}

bool readDouble(const Json& obj, std::string_view name, double& out) {
  const Json* m = member(obj, name);
  if (!m || !m->is_number()) return false;
  out = m->get<double>();
  return true;
}

bool readStrings(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* m = member(obj, name);
  return m && json_fields::readTexts(*m, out);
}

bool readStringMap(const Json& obj, std::string_view name,
                   std::map<std::string, std::string>& out) {
  const Json* m = member(obj, name);
  return m && json_fields::readTextMap(*m, out);
}

bool readBoolMap(const Json& obj, std::string_view name, std::map<std::string, bool>& out) {
  const Json* m = member(obj, name);
  return m && json_fields::readFlagMap(*m, out);
}

}  // namespace tavrin
