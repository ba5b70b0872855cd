/*
 * Walks UTF-8 text one code point at a time to classify, trim, split, count, fold and repair it.
 * The walking functions step through decodeAt, which moves forward at least one byte even on bad
 * input, so their loops end. It reports a bad byte as cp -1, and each caller decides what that
 * means: text that is not space, one character, a byte to copy or one to replace. The two case
 * functions share mapCodePoints and differ only in the function they pass. Trimming and splitting
 * return views into the caller's text, which must outlive them.
 */
#include "base/unicode_text.h"

#include <utf8proc.h>

namespace tavrin {
namespace {

// Decodes the code point at `s[i]`. Returns its byte length; an invalid byte gives length 1 and
// cp -1.
size_t decodeAt(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
  // The length passed is what is left of `s`, so a character cut short at the end is an error and
  // not a read past it. Callers keep `i` below s.size().
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    cp = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}

void appendCodePoint(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  // Gives 0 for a value outside the Unicode range, in which case nothing is appended.
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are all spaces; U+200B, the zero width space, is not one and ends the
      // range.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// For NBSP, "x", U+3000 (2 + 1 + 3 bytes), begin stops at 2 and end at 3, leaving "x". A blank
// text moves begin to the end, so the result is empty.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, begin, cp);
    if (cp < 0 || !isUnicodeSpace(static_cast<char32_t>(cp))) break;
    begin += n;
  }
  // Scan forward remembering where the last non-space character ends; multi-byte characters
  // make a backward scan awkward.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, i, cp);
    i += n;
    if (cp < 0 || !isUnicodeSpace(static_cast<char32_t>(cp))) end = i;
  }
  return s.substr(begin, end - begin);
}

// `start` is npos between fields. In "a  b" the first space closes "a" at 1, the second finds no
// open field and adds nothing, and "b" opens at 3.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, i, cp);
    bool space = cp >= 0 && isUnicodeSpace(static_cast<char32_t>(cp));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The last field has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

size_t countChars(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    utf8proc_int32_t cp;
    i += decodeAt(s, i, cp);
  }
  return count;
}

// The result always falls between characters: for "aé" and n = 2 it is 3, not 2.
size_t prefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    utf8proc_int32_t cp;
    i += decodeAt(s, i, cp);
  }
  return i;
}

namespace {

// Maps every decodable code point with `fn(cp, out)`; bytes that are not UTF-8 are kept as they
// are.
template <typename Fn>
std::string mapCodePoints(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, i, cp);
    if (cp < 0) {
      out += s[i];
    } else {
      // The character's own bytes are passed too, so that `fn` can keep them when it has no
      // mapping.
      fn(cp, s.substr(i, n), out);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string foldCase(std::string_view s) {
  return mapCodePoints(s, [](utf8proc_int32_t cp, std::string_view raw, std::string& out) {
    // A full folding is at most three code points (e.g. U+0390); leave room to spare.
    utf8proc_int32_t folded[8];
    int boundclass = 0;
    utf8proc_ssize_t k = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &boundclass);
    // A count above 8 means the buffer was too small to hold the folding, so reading that many
    // entries would run past it. The character is then kept unfolded.
    if (k <= 0 || k > 8) {
      out.append(raw);
    } else {
      for (utf8proc_ssize_t j = 0; j < k; ++j) appendCodePoint(out, folded[j]);
    }
  });
}

// Maps one code point to one, so "ß" stays "ß" and does not equal "ss"; use foldCase to compare
// texts. The byte length can still change.
std::string lowerCase(std::string_view s) {
  return mapCodePoints(s, [](utf8proc_int32_t cp, std::string_view, std::string& out) {
    appendCodePoint(out, utf8proc_tolower(cp));
  });
}

void appendUTF8(std::string& out, char32_t cp) {
  appendCodePoint(out, static_cast<utf8proc_int32_t>(cp));
}

std::string toValidUTF8(std::string_view s) {
  size_t i = 0;
  utf8proc_int32_t cp;
  // Most text is valid: find the first bad byte before copying anything.
  while (i < s.size()) {
    size_t n = decodeAt(s, i, cp);
    if (cp < 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t n = decodeAt(s, i, cp);
    if (cp < 0) {
      // Three bytes for each bad one: a character cut to two bytes grows to six.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string isolateText(std::string_view s) {
  std::string out = "\u2068";
  // Each of the two marks takes three bytes; what lies between them never grows.
  out.reserve(s.size() + 6);
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    const size_t n = decodeAt(s, i, cp);
    // An invalid byte has cp -1, fails both tests and is copied. CR LF becomes two blanks, one for
    // each.
    if (cp >= 0x2066 && cp <= 0x2069) {
      // dropped: an isolate mark of the text's own
    } else if (cp == '\n' || cp == '\r' || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
               cp == 0x2029) {
      out += ' ';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\u2069";
  return out;
}

}  // namespace tavrin
