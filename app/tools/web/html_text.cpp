#include "tools/web/html_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "base/decoding.h"
#include "base/unicode_text.h"
#include "tools/web/html_entities_internal.h"

namespace tavrin {
namespace {

// Longest name in the table, ";" included.
constexpr size_t kLongestEntity = 32;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The character a numeric reference stands for, by the standard's replacement rules.
uint32_t numericReference(uint32_t v) {
  // Windows-1252 for 0x80-0x9F; zero where it has no character (the value is kept).
  static constexpr uint16_t kWindows1252[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  if (v >= 0x80 && v <= 0x9F && kWindows1252[v - 0x80] != 0) return kWindows1252[v - 0x80];
  return v;
}

// Decodes "&#..." at text[i]. Returns the bytes consumed; 0 when no digit follows.
size_t decodeNumeric(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 2;
  bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  size_t digits = j;
  uint32_t v = 0;
  for (; j < text.size(); ++j) {
    int d = hex ? hexDigitValue(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
    if (d < 0) break;
    v = std::min<uint32_t>(v * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
  }
  if (j == digits) return 0;
  if (j < text.size() && text[j] == ';') ++j;
  appendUTF8(out, numericReference(v));
  return j - i;
}

// The entry with the longest name that `text` begins with; null when none. The table is sorted, so
// the names sharing a prefix form one range, with the name equal to the prefix (if any) first; each
// further character narrows the range by two binary searches on that character alone.
const HtmlEntity* longestEntity(std::string_view text, size_t& len) {
  const HtmlEntity* lo = kHtmlEntities;
  const HtmlEntity* hi = kHtmlEntities + kHtmlEntityCount;
  const HtmlEntity* best = nullptr;
  for (size_t at = 0; at < text.size() && lo != hi; ++at) {
    auto charAt = [at](const HtmlEntity& e) {
      return e.name.size() > at ? static_cast<int>(static_cast<unsigned char>(e.name[at])) : -1;
    };
    int c = static_cast<unsigned char>(text[at]);
    lo = std::partition_point(lo, hi, [&](const HtmlEntity& e) { return charAt(e) < c; });
    hi = std::partition_point(lo, hi, [&](const HtmlEntity& e) { return charAt(e) <= c; });
    if (lo != hi && lo->name.size() == at + 1) {
      best = lo;
      len = at + 1;
    }
  }
  return best;
}

// Decodes "&name" at text[i] by the longest name of the table. Returns the bytes consumed; 0 when
// no name matches (or an attribute keeps it).
size_t decodeNamed(std::string_view text, size_t i, bool inAttribute, std::string& out) {
  size_t run = 0;
  while (run < kLongestEntity && i + 1 + run < text.size() && isAlnum(text[i + 1 + run])) ++run;
  if (run == 0) return 0;
  if (run < kLongestEntity && i + 1 + run < text.size() && text[i + 1 + run] == ';') ++run;
  size_t len = 0;
  const HtmlEntity* e = longestEntity(text.substr(i + 1, run), len);
  if (!e) return 0;
  if (inAttribute && e->name.back() != ';' && i + 1 + len < text.size()) {
    char next = text[i + 1 + len];
    if (next == '=' || isAlnum(next)) return 0;
  }
  out += e->value;
  return 1 + len;
}

// RE2 in Latin-1 mode matches byte by byte, so "." and "[^>]" also take bytes that are not UTF-8
// (a page in another encoding) and every byte keeps its value.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

std::string htmlUnescape(std::string_view text, bool inAttribute) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp;
    size_t used = i + 1 < text.size() && text[i + 1] == '#'
                      ? decodeNumeric(text, i, out)
                      : decodeNamed(text, i, inAttribute, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i += used;
  }
  return out;
}

std::string htmlToText(std::string_view html) {
  static const RE2* hidden = new RE2(
      R"((?is)<(script|style|noscript|svg|head)[^>]*>.*?</(script|style|noscript|svg|head)>)",
      byteOptions());
  static const RE2* blocks = new RE2(
      R"((?i)</?(p|div|br|li|h[1-6]|tr|section|article|pre|blockquote)[^>]*>)", byteOptions());
  static const RE2* tags = new RE2(R"((?s)<[^>]+>)", byteOptions());
  static const RE2* blanks = new RE2(R"([ \t\r\f\v]+)", byteOptions());
  static const RE2* gaps = new RE2(R"(\n\s*\n+)", byteOptions());

  std::string s(html);
  RE2::GlobalReplace(&s, *hidden, " ");
  RE2::GlobalReplace(&s, *blocks, "\n");
  RE2::GlobalReplace(&s, *tags, " ");
  s = htmlUnescape(s);
  RE2::GlobalReplace(&s, *blanks, " ");
  RE2::GlobalReplace(&s, *gaps, "\n\n");
  return std::string(trimSpace(s));
}

}  // namespace tavrin
