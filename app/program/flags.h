// The command line, in the standard flag syntax: "-name value", "-name=value", "--name=value",
// bare "-name" for a boolean; "--" or the first non-flag argument ends the flags. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct Flags {
  int64_t port = 8009;      // local port for the UI and API
  bool headless = false;    // no window; serve until killed
  bool background = false;  // quiet start at sign-in; goes on only for an active autopilot
};

struct FlagParse {
  Flags flags;
  // Set on a bad command line: the message to print before the usage, such as
  // "flag provided but not defined: -nope". The program then exits with status 2.
  std::optional<std::string> error;
  // -h or -help: print the usage and exit with status 0.
  bool help = false;
};

// Parses the arguments after the program name.
FlagParse parseFlags(const std::vector<std::string>& args);

// The usage text: "Usage of <program>:" and one entry per flag, in name order.
std::string flagUsage(std::string_view program);

}  // namespace tavrin
