/*
 * Turns percent-encoded text back into bytes in one left-to-right pass. The two strict decoders
 * share a loop that gives up at the first malformed escape, while the lenient one keeps such a '%'
 * as text. Output is never scanned again, so "%2541" gives "%41".
 */
#include "base/decoding.h"

namespace tavrin {
namespace {

// The byte of the escape at s[i] ('%'); -1 when two hex digits do not follow.
int escapedByte(std::string_view s, size_t i) {
  // In "x%4" i is 1 and i + 2 equals the size 3, so the missing second digit is never read.
  if (i + 2 >= s.size()) return -1;
  int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int b = escapedByte(s, i);
      if (b < 0) return std::nullopt;
      out.push_back(static_cast<char>(b));
      // The loop's own ++i steps over the third byte.
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) { return decode(s, false); }

std::optional<std::string> formDecode(std::string_view s) { return decode(s, true); }

std::string percentDecodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int b = s[i] == '%' ? escapedByte(s, i) : -1;
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace tavrin
