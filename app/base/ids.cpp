#include "base/ids.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tavrin {

std::string randomHex(size_t bytes) {
  // sodium_init is idempotent and thread-safe; a failure means no random source at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  std::vector<uint8_t> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * bytes, '0');
  for (size_t i = 0; i < bytes; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return out;
}

std::string newID() { return randomHex(8); }

}  // namespace tavrin
