// The JSON module: every JSON the program writes or reads goes through here, because stored files
// and the page depend on exact bytes.
//  - Json is an insertion-ordered value: records put members in their declared order; maps are
//    written with sorted keys (putMap / std::map iteration order).
//  - toJSON: compact one line (events, streams, HTTP answers); toJSONIndent: two-space indent, no
//    trailing newline (files). Both escape <, >, &, U+2028 and U+2029 as \u003c, \u003e, \u0026,
//    \u2028, \u2029, write invalid UTF-8 as U+FFFD, and never throw.
//  - parseJSON reads the first value and ignores trailing data; member() matches names exactly
//    first, then without regard to ASCII case; the read* helpers leave the target untouched when
//    the member is missing or of the wrong type.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused by every reader of JSON text.
inline constexpr size_t kMaxJSONDepth = 1000;

std::string toJSON(const Json& v);
std::string toJSONIndent(const Json& v);

// Parses the first JSON value of `text`; whatever follows it is ignored. Takes time linear in the
// text; a repeated member name keeps its first place and takes the last value. Fails with
// kInvalidArgument and the parser's message on malformed input or empty text, and on nesting
// deeper than kMaxJSONDepth.
[[nodiscard]] Result<Json> parseJSON(std::string_view text);

// Tests: the library's reader alone, which parseJSON must agree with value for value, type for
// type and message for message.
[[nodiscard]] Result<Json> parseJSONWithLibraryForTest(std::string_view text);

// The member `name` of an object: exact match first, else the first ASCII case-insensitive match.
// Null when `obj` is not an object or has no such member.
const Json* member(const Json& obj, std::string_view name);

// Typed field readers: when `obj` has the member with a fitting type, store it in `out` and return
// true; otherwise leave `out` as it is and return false. Integers accept whole-valued numbers.
bool readString(const Json& obj, std::string_view name, std::string& out);
bool readBool(const Json& obj, std::string_view name, bool& out);
bool readInt(const Json& obj, std::string_view name, int64_t& out);
bool readInt(const Json& obj, std::string_view name, int& out);
bool readDouble(const Json& obj, std::string_view name, double& out);
bool readStrings(const Json& obj, std::string_view name, std::vector<std::string>& out);
// A JSON object of strings/bools into a map; wrong-typed entries are skipped. A null member
// clears the map and returns true.
bool readStringMap(const Json& obj, std::string_view name, std::map<std::string, std::string>& out);
bool readBoolMap(const Json& obj, std::string_view name, std::map<std::string, bool>& out);

// Calls `each` for every object element of the list member `name`; other elements are skipped,
// and a missing or non-list member calls nothing.
template <typename F>
void forEachObject(const Json& obj, std::string_view name, F each) {
  const Json* m = member(obj, name);
  if (!m || !m->is_array()) return;
  for (const Json& e : *m) {
    if (e.is_object()) each(e);
  }
}

// A map as a JSON object with ascending keys.
template <typename V>
Json mapToJSON(const std::map<std::string, V>& m) {
  Json o = Json::object();
  // The keys are unique already: append rather than look each one up.
  auto& members = o.get_ref<Json::object_t&>();
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace_back(k, Json(v));
  return o;
}

}  // namespace tavrin
