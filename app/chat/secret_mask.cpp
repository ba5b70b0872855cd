#include "chat/secret_mask.h"

#include <array>

namespace tavrin {
namespace {

// The prefixes store credentials are issued with; what follows is letters, digits and "_".
constexpr std::array<std::string_view, 8> kStoreKeyPrefixes = {
    "rk_live_", "rk_test_", "sk_live_", "sk_test_", "shpat_", "shpca_", "shppa_", "shpss_"};

bool isKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string secretMask(std::string_view secret) {
  if (secret.size() < 16) return "…";
  return std::string(secret.substr(0, 8)) + "…" + std::string(secret.substr(secret.size() - 4));
}

std::string maskStoreKeys(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A key starts a word: the byte before it is no key byte.
    size_t end = i;
    if (i == 0 || !isKeyByte(text[i - 1])) {
      for (std::string_view prefix : kStoreKeyPrefixes) {
        if (!text.substr(i).starts_with(prefix)) continue;
        end = i + prefix.size();
        while (end < text.size() && isKeyByte(text[end])) ++end;
        break;
      }
    }
    if (end - i >= 16) {
      out += secretMask(text.substr(i, end - i));
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace tavrin
