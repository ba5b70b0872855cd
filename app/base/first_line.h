// A small text helper used by many areas. Pure; thread-safe.
#pragma once

#include <string_view>

namespace tavrin {

// `text` up to, not including, its first line feed; the whole text when it has none.
std::string_view firstLine(std::string_view text);

}  // namespace tavrin
