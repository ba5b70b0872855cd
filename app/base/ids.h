// Identifiers: 16 lowercase hexadecimal characters from 8 bytes of the system's cryptographic
// random source (libsodium), and random hex text of any length from the same source. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

// A new random identifier such as "3f09c2a1b4e87d50". Never fails.
std::string newID();

// 2 * `bytes` lowercase hexadecimal characters from `bytes` random bytes. Never fails.
std::string randomHex(size_t bytes);

}  // namespace tavrin
