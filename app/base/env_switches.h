// The TAVRIN_* environment switches: every one the program reads, in one table, and the only
// reads of them. The outside services' addresses (TAVRIN_<SERVICE>_BASE) have their own table in
// net/service_url.h, and the cloud providers' TAVRIN_CLOUD_BASE_<ID> in runtime/cloud/.
// A switch is read when it is asked for (tests point switches at fakes between cases); nothing
// caches a value. Thread-safe as long as nothing changes the environment at the same time.
//
//   if (envSwitchOn(EnvSwitch::kEngineURL)) ...;            // set and not empty
//   std::string dir = envSwitchText(EnvSwitch::kVoiceDir);  // "" when unset
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

enum class EnvSwitch {
  kHome,
  kDebug,
  kTestPace,
  kEngineURL,
  kEngineBin,
  kModelPath,
  kMmprojPath,
  kTestBrainUpgrade,
  kCloudURL,
  kSDURL,
  kSlowDraw,
  kImageReapSecs,
  kVideoBrowser,
  kVideoBrowserArgs,
  kVoiceDir,
};

struct EnvSwitchRow {
  EnvSwitch id;
  std::string_view name;     // "TAVRIN_HOME"
  std::string_view meaning;  // one line for the README and the tests
};

// Every switch, in the order of EnvSwitch.
std::span<const EnvSwitchRow> envSwitches();

// The switch's variable name.
std::string_view envSwitchName(EnvSwitch s);

// The value as set (it may be blank); nullopt when the variable is unset.
std::optional<std::string> envSwitch(EnvSwitch s);
// The value, "" when unset.
std::string envSwitchText(EnvSwitch s);
// Whether the variable is set and not empty.
bool envSwitchOn(EnvSwitch s);

}  // namespace tavrin
