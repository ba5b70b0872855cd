#include "base/base64.h"

#include <sodium.h>

namespace tavrin {

std::string base64Encode(std::string_view bytes) {
  const size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');  // len counts the terminating NUL
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL);
  // libsodium stops quietly at the first character it cannot use: the whole text must be read.
  if (rc != 0 || end != text.data() + text.size()) {
    return fail(Error::invalid("illegal base64 data"));
  }
  out.resize(n);
  return out;
}

}  // namespace tavrin
