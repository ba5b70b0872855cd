// Small text helpers shared by every area: Go-style quoting for error and log texts, the byte
// cut with its truncation marker, ASCII case and the splitter at a character. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// `text` in double quotes with Go's escaping rules (the "%q" of the error texts): \" and \\,
// \a \b \f \n \r \t \v, other control characters and invalid UTF-8 bytes as \xNN, characters that
// are not printable (not a letter, mark, number, punctuation, symbol or the ASCII space) as \uNNNN
// or \UNNNNNNNN; everything else as it is. quoteQ("a\"b\n") == "\"a\\\"b\\n\"".
std::string quoteQ(std::string_view text);

// The first `n` bytes of `text` followed by "\n…[truncated %d chars]" with the number of bytes
// removed; `text` unchanged when it is at most `n` bytes. The cut may split a multi-byte
// character (the JSON writer turns the broken bytes into U+FFFD).
std::string cutText(std::string_view text, size_t n);

// `text` with the ASCII letters A-Z lower-cased and every other byte as it is, so byte offsets
// stay the same.
std::string lowerASCII(std::string_view text);

// Whether `a` and `b` are equal with the ASCII letters' case ignored (header names, tokens).
bool equalFoldASCII(std::string_view a, std::string_view b);

// The pieces of `text` between the `sep` characters, empty ones included: "a//b" gives "a", "",
// "b", and "" gives one empty piece. The views point into `text`.
std::vector<std::string_view> splitOn(std::string_view text, char sep);

}  // namespace tavrin
