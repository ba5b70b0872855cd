/*
 * Fills the "${...}" marks of a text in one pass from left to right, leaving marks it does not
 * know as they stand. fillPlaceholders looks up each name, userConfigText turns a user setting
 * into text, and plainNumber spells its numbers. Inserted values are not searched again, so a
 * setting that holds "${HOME}" comes out unchanged.
 */
#include "tools/mcp/placeholders.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tavrin {
namespace {

std::string userConfigText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return plainNumber(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Lists, objects and null: their JSON text.
  return toJSON(v);
}

}  // namespace

std::string plainNumber(const Json& number) {
  // Integers skip the double below, which holds whole numbers exactly only up to 2^53.
  if (number.is_number_integer()) return toJSON(number);
  const double d = number.get<double>();
  std::string s = fmt::format("{}", d);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 21) return s;
  // The shortest digits written out without an exponent.
  std::string sign = s[0] == '-' ? "-" : "";
  std::string digits;
  for (char c : std::string_view(s).substr(sign.size(), e - sign.size())) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // The point falls at or after the last digit, so zeros fill the gap: 1.5e+16 has digits "15" and
  // n = 2, and 16 - 1 = 15 zeros follow.
  if (exp >= n - 1) return sign + digits + std::string(static_cast<size_t>(exp - (n - 1)), '0');
  return sign + digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
         digits.substr(static_cast<size_t>(exp + 1));
}

std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("${", pos);
    size_t close = open == std::string_view::npos ? open : text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no complete placeholder is left
    out.append(text.substr(pos, open - pos));
    if (close == open + 2) {  // "${}" holds no name: its "$" stays, the search goes on after it
      out += '$';
      pos = open + 1;
      continue;
    }
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    const std::string_view whole = text.substr(open, close + 1 - open);
    constexpr std::string_view kUserConfig = "user_config.";
    if (inner == "__dirname") {
      out += values.dirname;
    } else if (inner == "HOME") {
      out += values.home;
    } else if (inner.starts_with(kUserConfig) && values.userConfig.is_object() &&
               values.userConfig.contains(inner.substr(kUserConfig.size()))) {
      // at() throws for a missing key; the contains() test above prevents that and sends unknown
      // settings to the branch that copies the mark.
      out += userConfigText(values.userConfig.at(std::string(inner.substr(kUserConfig.size()))));
    } else {
      out += whole;
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tavrin
