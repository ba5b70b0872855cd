// Standard Base64 with padding (RFC 4648, section 4), on libsodium. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

std::string base64Encode(std::string_view bytes);

// Decodes standard Base64 with padding. Errors: kInvalidArgument ("illegal base64 data") for any
// other character, missing or misplaced padding, or a cut-off input.
[[nodiscard]] Result<std::string> base64Decode(std::string_view text);

}  // namespace tavrin
