// Identifiers: 16 lowercase hexadecimal characters from 8 bytes of the system's cryptographic
// random source (libsodium). Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// A new random identifier such as "3f09c2a1b4e87d50". Never fails.
std::string newID();

}  // namespace tavrin
