// Hex digits and percent-encoded text ("%41" for "A"): the one reading of both that URLs, forms,
// colours and escapes in quoted text share. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The value of one hex digit ('0'-'9', 'a'-'f', 'A'-'F'); -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41b" -> "Ab": `s` with each "%XX" escape decoded to its byte; nullopt when a "%" is not
// followed by two hex digits. "+" stays.
std::optional<std::string> percentDecode(std::string_view s);

// percentDecode of a query or form value, where "+" is a space and "%2B" a "+".
std::optional<std::string> formDecode(std::string_view s);

// `s` with each "%XX" escape decoded, as a browser does before it asks for a file: a "%" not
// followed by two hex digits stays as it is. "+" stays.
std::string percentDecodeLenient(std::string_view s);

}  // namespace tavrin
