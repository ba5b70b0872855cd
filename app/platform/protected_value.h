// Values protected for the current user: short secrets (store keys and tokens) sealed with a
// per-user key kept outside the data directory, in $XDG_CONFIG_HOME/tavrin/secret.key (32 random
// bytes, mode 0600, created on first use), so a copied data directory carries only sealed values.
// A sealed value is "enc:v1:" followed by base64 of the nonce and the sealed bytes.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

inline constexpr std::string_view kProtectedPrefix = "enc:v1:";

// Whether `stored` is a sealed value (it has the prefix).
bool isProtected(std::string_view stored);

// Seals `plain` with the user's key, creating the key file (and its folder, 0700) when missing.
// Errors: no configuration folder, the key file cannot be made or read, it is not a key, or
// another account owns it (kPermissionDenied "reading x: owned by another account").
[[nodiscard]] Result<std::string> protectValue(std::string_view plain);

// Opens a sealed value. A value without the prefix is returned unchanged (a plain value of an
// older file). Errors: the key file is missing, unreadable or another account's, or the value was
// not sealed with it (kPermissionDenied); the message never holds the value.
[[nodiscard]] Result<std::string> unprotectValue(std::string_view stored);

}  // namespace tavrin
