// Shorter tool descriptions and parameter schemas for the small models' tool lists.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavrin {

// Runs of white space become one blank (ends trimmed). A result of at most `limit` bytes comes
// back as it is; a longer one ends at the last "." or ";" within its first `limit` bytes when
// that lies past limit/2, otherwise it is its first `limit` bytes followed by "…".
std::string shortDesc(std::string_view text, size_t limit);

// A deep copy in which every object that has a "type" member and no "properties" member (a leaf
// schema) loses its "description". The input is not changed.
Json stripDescs(const Json& value);

}  // namespace tavrin
