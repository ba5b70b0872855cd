// The HTML standard's named character references (2,231 names, those without the final ";"
// included), sorted by name in byte order. The table is generated at build time
// (cmake/html_entities.py); html_text.cpp reads it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin {

struct HtmlEntity {
  std::string_view name;   // "amp;", "amp", "NotEqualTilde;"
  std::string_view value;  // the characters it stands for, UTF-8 (one or two code points)
};

extern const HtmlEntity kHtmlEntities[];
extern const size_t kHtmlEntityCount;

}  // namespace tavrin
