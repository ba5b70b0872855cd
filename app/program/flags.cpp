/*
 * Turns command-line arguments into flag values or the message to print. parseFlags walks the
 * arguments from left to right, splits each into name and value, and hands the value to parseInt
 * or parseBool. A repeated flag overwrites the earlier one, while the first error, or a help flag,
 * ends the walk at once. Any 64-bit integer is accepted as a port here.
 */
#include "program/flags.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace tavrin {
namespace {

enum class ParseErr { kNone, kSyntax, kRange };

// Integer syntax of the flag package: optional sign, then a base prefix 0x, 0o, 0b or a leading 0
// (octal), digits, and "_" between digits when a prefix is present.
ParseErr parseInt(std::string_view s, int64_t& out) {
  std::string_view orig = s;
  if (s.empty()) return ParseErr::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B work too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, prefixed = true, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, prefixed = true, s.remove_prefix(2);
    else
      base = 8, prefixed = true, s.remove_prefix(1);
  }
  // A lone "0" has lost its only digit as the octal prefix and still counts as zero; "0x", "0o"
  // and "0b" with nothing after them are errors.
  if (s.empty() && !(base == 8 && prefixed && orig.back() == '0')) return ParseErr::kSyntax;
  // Underscores: only with a prefix, each between digits (or right after the prefix).
  bool sawDigit = prefixed;
  // With sawDigit true from the start after a prefix, "0x_1" passes; this flag refuses doubled and
  // trailing underscores.
  bool lastUnderscore = false;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || !sawDigit || lastUnderscore) return ParseErr::kSyntax;
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return ParseErr::kSyntax;
    // Also refuses "08", since a leading 0 means octal.
    if (d >= base) return ParseErr::kSyntax;
    sawDigit = true;
    lastUnderscore = false;
    // Tested before multiplying, so v never wraps. The loop goes on after an overflow, so a bad
    // character further along still gives a syntax error, not a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base)
      overflow = true;
    else
      v = v * base + d;
  }
  if (lastUnderscore) return ParseErr::kSyntax;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without the sign is out of range.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                       : uint64_t(std::numeric_limits<int64_t>::max());
  if (overflow || v > limit) return ParseErr::kRange;
  // Negating while unsigned avoids signed overflow at the lowest value.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return ParseErr::kNone;
}

bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

std::string errText(ParseErr e) {
  return e == ParseErr::kRange ? "value out of range" : "parse error";
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  // No step in the loop header: "-port 9001" uses up two arguments, "-port=9000" one.
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.error = "bad flag syntax: " + s;
      return r;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so a value may contain more of them.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "headless" || name == "background") {
      bool& target = name == "headless" ? r.flags.headless : r.flags.background;
      // A bare boolean never takes the next argument: in "-headless false" the word "false" ends
      // the flags and headless stays true.
      if (!hasValue) {
        target = true;
      } else if (!parseBool(value, target)) {
        r.error = fmt::format("invalid boolean value {} for -{}: parse error", quoteQ(value), name);
        return r;
      }
      continue;
    }
    if (name == "port") {
      if (!hasValue) {
        if (i >= args.size()) {
          r.error = "flag needs an argument: -port";
          return r;
        }
        // Taken whatever it looks like, so "-port -5" gives -5 and not an unknown flag.
        value = args[i++];
      }
      if (ParseErr e = parseInt(value, r.flags.port); e != ParseErr::kNone) {
        r.error = fmt::format("invalid value {} for flag -port: {}", quoteQ(value), errText(e));
        return r;
      }
      continue;
    }
    if (name == "help" || name == "h") {
      r.help = true;
      return r;
    }
    r.error = "flag provided but not defined: -" + name;
    return r;
  }
  return r;
}

std::string flagUsage(std::string_view program) {
  // The default port is spelled out in this text; a change to Flags::port must be repeated here.
  return fmt::format(
      "Usage of {}:\n"
      "  -background\n"
      "    \tstart quietly (used at Linux sign-in) to resume Zivudirad\n"
      "  -headless\n"
      "    \tdon't open a window; keep serving until killed\n"
      "  -port int\n"
      "    \tlocal port for the Tavrin UI/API (falls back to a free port) (default 8009)\n",
      program);
}

}  // namespace tavrin
