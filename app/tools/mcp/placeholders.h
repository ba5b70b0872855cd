// Placeholders in the launch entries of desktop extensions: "${__dirname}", "${HOME}" and
// "${user_config.<key>}". Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tavrin {

// What placeholders of one extension stand for.
struct PlaceholderValues {
  std::string dirname;  // the extension's folder, for ${__dirname}
  std::string home;     // the user's home folder, for ${HOME} (empty when unknown)
  Json userConfig;      // the extension's stored userConfig object, for ${user_config.<key>}
};

// `text` with each "${inner}" (inner: one or more characters up to the first "}") replaced, left to
// right, by its value: __dirname, HOME, or user_config.<key> with the stored value as plain text (a
// string as it is, a number in its shortest form, true/false, and any other value as its compact
// JSON text). An unknown name or an absent key leaves the placeholder as written. Replacements are
// never looked into again.
std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values);

// A JSON number as plain text: integers in decimal; other numbers in their shortest round-trip
// form, with an exponent only below 1e-4 or from 1e21 up ("8080", "0.5", "1e+21", "1e-05").
std::string plainNumber(const Json& number);

}  // namespace tavrin
