// Speakable text: chat or script text rewritten into one line of plain English for the speech
// tool. `speakable` drops code blocks, links, tables, list markers, emoji and Markdown marks and
// turns dashes, arrows and middle dots into words or commas; `spokenNumbers` writes amounts of
// money, clock times, decimals, percentages, ordinals and plain numbers as English words.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// The longest speakable text, in bytes.
inline constexpr size_t kSpeakableMax = 2400;

// `text` as one line of plain English (possibly empty), at most kSpeakableMax bytes, cut on a
// whole character and trimmed.
std::string speakable(std::string_view text);

// `text` with "24/7", thousands separators, dollar amounts, clock times, decimals, percentages,
// ordinals and plain numbers (up to 12 digits) written in words; everything else as it is.
std::string spokenNumbers(std::string_view text);

// The English words of `n`: "minus forty-two", "three hundred five", "one thousand billion".
std::string numberWords(int64_t n);

// The English ordinal words of `n`: "first", "twenty-second", "one thousandth", "zeroth".
std::string ordinalWords(int64_t n);

}  // namespace tavrin
