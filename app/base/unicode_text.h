// Unicode helpers for user texts: white space, trimming, case folding and lower-casing (utf8proc).
// Bytes that are not valid UTF-8 are kept as they are and count as one character each.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// True for the code points of Unicode's White_Space property (tab, line breaks, space, NBSP,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+0085).
bool isUnicodeSpace(char32_t cp);

// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// The pieces of `s` between runs of white space; none for a blank text.
std::vector<std::string_view> splitFields(std::string_view s);

// Number of characters (code points; an invalid byte counts as one).
size_t countChars(std::string_view s);

// Byte length of the first `n` characters of `s` (all of it when it has fewer).
size_t prefixBytes(std::string_view s, size_t n);

// Full Unicode case folding; two texts equal without regard to case fold to the same bytes.
std::string foldCase(std::string_view s);

// Simple Unicode lower-casing, code point by code point.
std::string lowerCase(std::string_view s);

// Appends the UTF-8 bytes of code point `cp`. REQUIRES: cp <= 0x10FFFF.
void appendUTF8(std::string& out, char32_t cp);

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD; valid text is returned
// unchanged.
std::string toValidUTF8(std::string_view s);

// `s` set into a sentence of the program's as a unit of its own: wrapped in U+2068 FIRST STRONG
// ISOLATE ... U+2069 POP DIRECTIONAL ISOLATE, so its direction follows its own first letter and
// no control in it (U+202E, say) can reorder the words around it. The isolate marks inside it
// (U+2066..U+2069), which could close the isolate early or leave one open, are dropped, and its
// paragraph breaks (LF, CR, U+001C..U+001E, U+0085, U+2029), which would end the isolate, become
// blanks. For one-line texts: a title, a name, an error's first line.
std::string isolateText(std::string_view s);

}  // namespace tavrin
