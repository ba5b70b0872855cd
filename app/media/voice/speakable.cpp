/*
 * Turns chat text with Markdown into plain words for speech. speakable removes or replaces markup
 * in a fixed order, folds white space, hands the result to spokenNumbers and cuts it to the length
 * limit. spokenNumbers runs one pattern after another, from the most specific number form to bare
 * digits, each pass working on the output of the one before. Both rest on replaceEach, which
 * rebuilds a string from a pattern's matches, and on the recursive wordsOf for the number words.
 */
#include "media/voice/speakable.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <functional>
#include <span>
#include <vector>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

using Groups = std::span<const re2::StringPiece>;

constexpr std::array<std::string_view, 20> kOnes = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries only hold their places, as wordsOf takes
// numbers below 20 from kOnes.
constexpr std::array<std::string_view, 10> kTens = {
    "zero", "ten", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
  uint64_t value;
  std::string_view name;
};
// Largest first, because wordsOf stops at the first scale that fits.
constexpr Scale kScales[] = {
    {1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}};

struct Ordinal {
  std::string_view word;
  std::string_view ordinal;
};
constexpr Ordinal kOrdinalExceptions[] = {
    {"one", "first"},    {"two", "second"}, {"three", "third"},   {"five", "fifth"},
    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};

// The mark replacements, tried in this order at each position.
struct Mark {
  std::string_view text;
  std::string_view with;
};
// A single "*" or "_" is not listed and stays in the text.
constexpr Mark kMarks[] = {{"**", ""},  {"__", ""},    {"`", ""},  {"#", ""}, {"→", " to "},
                           {"—", ", "}, {"–", " to "}, {"·", ","}, {"|", " "}};

// Splits off the largest scale and recurses on both parts: 1234567 gives "one million two hundred
// thirty-four thousand five hundred sixty-seven". Above the last scale the count itself grows, so
// 10^12 reads "one thousand billion".
std::string wordsOf(uint64_t n) {
  if (n < 20) return std::string(kOnes[n]);
  if (n < 100) {
    std::string s(kTens[n / 10]);
    if (n % 10 != 0) {
      s += '-';
      s += kOnes[n % 10];
    }
    return s;
  }
  if (n < 1000) {
    std::string s = std::string(kOnes[n / 100]) + " hundred";
    if (n % 100 != 0) s += " " + wordsOf(n % 100);
    return s;
  }
  for (const Scale& scale : kScales) {
    if (n < scale.value) continue;
    std::string s = wordsOf(n / scale.value) + " " + std::string(scale.name);
    if (n % scale.value != 0) s += " " + wordsOf(n % scale.value);
    return s;
  }
  return {};  // unreachable: n >= 1000 meets the thousand scale
}

// The value of a run of ASCII digits (at most 12, so it fits).
uint64_t digitsValue(re2::StringPiece digits) {
  uint64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

std::string numberOf(re2::StringPiece digits) {
  return numberWords(static_cast<int64_t>(digitsValue(digits)));
}

// Replaces every match of `re` in `text` by what `with` makes of its groups (group 0 is the whole
// match; an absent group has a null data pointer). Each search runs on the whole text from the
// position reached, so \b and ^ see the character before the match.
std::string replaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(Groups)>& with) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  // The position may equal the size, so that a pattern matching the empty string can still match
  // at the very end.
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out += with(Groups(groups));
    copied = end;
    // `copied` stays at the match's end while `pos` moves past it, so the byte stepped over after
    // an empty match still reaches the output.
    pos = end > start ? end : end + 1;  // an empty match steps on
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

std::string replaceAll(std::string_view text, const RE2& re, std::string_view with) {
  return replaceEach(text, re, [with](Groups) { return std::string(with); });
}

// One pass of the mark replacements: no replacement is scanned again.
std::string replaceMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const Mark& m : kMarks) {
      if (text.substr(i).starts_with(m.text)) {
        out += m.with;
        i += m.text.size();
        hit = true;
        break;
      }
    }
    // Copies one byte at a time; a multi-byte character that is no mark still comes through whole,
    // as its bytes follow each other unchanged.
    if (!hit) out += text[i++];
  }
  return out;
}

std::string joinFields(std::string_view text) {
  std::string out;
  for (std::string_view f : splitFields(text)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// The first `max` bytes of `text` or fewer, ending on a whole character.
std::string_view cutWhole(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[k] is the first byte to be cut off. While it is a continuation byte the cut would split a
  // character, so the cut moves back to that character's start.
  size_t k = max;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return text.substr(0, k);
}

}  // namespace

std::string numberWords(int64_t n) {
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating it
  // as signed would overflow.
  if (n < 0) return "minus " + wordsOf(0 - static_cast<uint64_t>(n));
  return wordsOf(static_cast<uint64_t>(n));
}

// Only the last word changes: 21 is "twenty-one" and becomes "twenty-first", 20 becomes
// "twentieth" by swapping the "y", and 100 becomes "one hundredth".
std::string ordinalWords(int64_t n) {
  std::string words = numberWords(n);
  const size_t cut = words.find_last_of(" -");
  const size_t at = cut == std::string::npos ? 0 : cut + 1;
  const std::string_view last = std::string_view(words).substr(at);
  for (const Ordinal& o : kOrdinalExceptions) {
    if (last == o.word) return words.substr(0, at) + std::string(o.ordinal);
  }
  if (last.ends_with('y')) return words.substr(0, words.size() - 1) + "ieth";
  return words + "th";
}

// The order of the passes matters. Commas go first, so "$1,250" reaches the money pass as "$1250";
// money goes before decimals, or "$3.50" would be taken as "3.50"; bare digits go last, since they
// would break up every other form.
std::string spokenNumbers(std::string_view text) {
  static const RE2 kThousands(R"(\b(\d{1,3})(,\d{3})+\b)");
  static const RE2 kMoney(R"(\$(\d{1,9})(?:\.(\d\d))?\b)");
  static const RE2 kClock(R"(\b(\d{1,2}):(\d\d)\b)");
  static const RE2 kDecimal(R"(\b(\d{1,9})\.(\d{1,4})\b)");
  static const RE2 kPercent(R"(\b(\d{1,9})\s?%)");
  static const RE2 kOrdinal(R"(\b(\d{1,4})(st|nd|rd|th)\b)");
  static const RE2 kPlain(R"(\b\d{1,12}\b)");

  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("24/7")) {
      s += "twenty-four seven";
      i += 4;
    } else {
      s += text[i++];
    }
  }
  s = replaceEach(s, kThousands, [](Groups g) {
    std::string digits;
    for (char c : g[0]) {
      if (c != ',') digits += c;
    }
    return digits;
  });
  s = replaceEach(s, kMoney, [](Groups g) {
    const uint64_t dollars = digitsValue(g[1]);
    std::string out = dollars == 1 ? "one dollar" : numberOf(g[1]) + " dollars";
    // An absent group and "00" both mean no cents: "$5" and "$5.00" give "five dollars", "$1.05"
    // gives "one dollar and five cents".
    if (g[2].data() != nullptr && g[2] != "00") {
      const uint64_t cents = digitsValue(g[2]);
      out += " and " + numberOf(g[2]) + (cents == 1 ? " cent" : " cents");
    }
    return out;
  });
  s = replaceEach(s, kClock, [](Groups g) {
    const uint64_t m = digitsValue(g[2]);
    // "7:00" is read "seven", "7:05" "seven oh five" and "7:30" "seven thirty".
    if (m == 0) return numberOf(g[1]);
    if (m < 10) return numberOf(g[1]) + " oh " + std::string(kOnes[m]);
    return numberOf(g[1]) + " " + numberOf(g[2]);
  });
  s = replaceEach(s, kDecimal, [](Groups g) {
    std::string out = numberOf(g[1]) + " point";
    // Decimals are read digit by digit, which keeps their zeros: "3.05" gives "three point zero
    // five".
    for (char c : g[2]) {
      out += ' ';
      out += kOnes[static_cast<size_t>(c - '0')];
    }
    return out;
  });
  s = replaceEach(s, kPercent, [](Groups g) { return numberOf(g[1]) + " percent"; });
  s = replaceEach(s, kOrdinal,
                  [](Groups g) { return ordinalWords(static_cast<int64_t>(digitsValue(g[1]))); });
  // A run of 13 or more digits, or digits joined to a letter as in "3D", has no word boundary
  // where the pattern needs one and stays as digits.
  return replaceEach(s, kPlain, [](Groups g) { return numberOf(g[0]); });
}

std::string speakable(std::string_view text) {
  static const RE2 kCode(R"((?s)```.*?```)");
  static const RE2 kLink(R"(\[([^\]]+)\]\([^)]+\))");
  static const RE2 kURL(R"(https?://\S+)");
  static const RE2 kTable(R"((?m)^\|.*\|\s*$)");
  static const RE2 kList(R"((?m)^\s*([-*•]|\d+\.)\s+)");
  static const RE2 kEmoji(R"([\x{1F300}-\x{1FAFF}\x{2600}-\x{27BF}\x{FE0F}])");

  // Code goes first so that links, lists and numbers inside a block are never read. A fence
  // without its closing one does not match; replaceMarks later drops its backticks.
  std::string s = replaceAll(text, kCode, " (the code is in the chat) ");
  // Must come before the bare address pass, whose run of non-space characters would swallow the
  // closing parenthesis and leave the label's brackets behind.
  s = replaceEach(s, kLink, [](Groups g) { return std::string(g[1].data(), g[1].size()); });
  s = replaceAll(s, kURL, "the link");
  s = replaceAll(s, kTable, "");
  // Tables and lists are found by line starts, so both passes come before joinFields folds the
  // line breaks. Removing "1." here also keeps list numbers from being spoken.
  s = replaceAll(s, kList, "");
  s = replaceAll(s, kEmoji, "");
  s = replaceMarks(s);
  s = joinFields(s);
  s = spokenNumbers(s);
  // Cut last, because spelling out numbers lengthens the text; the trim then removes a space the
  // cut may have left at the end.
  return std::string(trimSpace(cutWhole(s, kSpeakableMax)));
}

}  // namespace tavrin
