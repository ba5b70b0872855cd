// The argument check of the tools that write files: a key the call left out. (Cut-off arguments
// never reach a tool: the tool executor refuses them for every tool that changes anything.)
// Included only from app/tools/files. Pure function.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tools/args.h"

namespace tavrin {

// "error: <key> is missing" for the first key of `required` that is absent or null; nullopt when
// all are there.
inline std::optional<std::string> missingArgument(
    const Args& args, std::initializer_list<std::string_view> required) {
  for (std::string_view key : required) {
    auto it = args.json().find(key);
    if (it == args.json().end() || it->is_null()) return "error: " + std::string(key) + " is missing";
  }
  return std::nullopt;
}

}  // namespace tavrin
