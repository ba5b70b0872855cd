/*
 * Shortens tool descriptions by cutting text, and parameter schemas by copying them recursively
 * without the leaf descriptions.
 */
#include "tools/lean_schema.h"

#include "base/unicode_text.h"

namespace tavrin {

std::string shortDesc(std::string_view text, size_t limit) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view field : splitFields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += field;
  }
  if (joined.size() <= limit) return joined;
  // With limit 10, "abcdef; ghi jkl mno" has its stop at 6, past 5, and becomes "abcdef;".
  size_t stop = std::string_view(joined).substr(0, limit).find_last_of(".;");
  if (stop != std::string::npos && stop > limit / 2) return joined.substr(0, stop + 1);
  return joined.substr(0, limit) + "…";
}

Json stripDescs(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(stripDescs(e));
    return out;
  }
  if (!value.is_object()) return value;
  // Decided per object, so an object schema keeps its description while its leaf properties lose
  // theirs.
  bool leaf = value.contains("type") && !value.contains("properties");
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (leaf && it.key() == "description") continue;
    out[it.key()] = stripDescs(it.value());
  }
  return out;
}

}  // namespace tavrin
