#include "base/ids.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

namespace tavrin {

std::string newID() {
  // sodium_init is idempotent and thread-safe; a failure means no random source at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  uint8_t bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return id;
}

}  // namespace tavrin
