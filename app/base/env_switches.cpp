/*
 * Maps each switch to its environment variable through one constant table and reads the variable
 * on demand. The enum value is the row index, so the table must follow the enum's order. envSwitch
 * does the getenv; envSwitchText folds unset into empty, and envSwitchOn builds on that.
 */
#include "base/env_switches.h"

#include <cstdlib>

namespace tavrin {
namespace {

constexpr EnvSwitchRow kSwitches[] = {
    {EnvSwitch::kHome, "TAVRIN_HOME", "the data directory (default ~/.local/share/tavrin)"},
    {EnvSwitch::kDebug, "TAVRIN_DEBUG", "echo log lines to standard error"},
    {EnvSwitch::kTestPace, "TAVRIN_TEST_PACE", "short delays for tests"},
    {EnvSwitch::kEngineURL, "TAVRIN_ENGINE_URL",
     "the address of a model server already running; none is started"},
    {EnvSwitch::kEngineBin, "TAVRIN_ENGINE_BIN",
     "the model-server executable to run instead of an installed build"},
    {EnvSwitch::kModelPath, "TAVRIN_MODEL_PATH",
     "the model file to load instead of the chosen one"},
    {EnvSwitch::kMmprojPath, "TAVRIN_MMPROJ_PATH", "the vision projector file to load with it"},
    {EnvSwitch::kTestBrainUpgrade, "TAVRIN_TEST_BRAINUP",
     "tests: the model upgrade runs beside TAVRIN_ENGINE_URL"},
    {EnvSwitch::kCloudURL, "TAVRIN_CLOUD_URL", "the own cloud's address, before the setting"},
    {EnvSwitch::kSDURL, "TAVRIN_SD_URL",
     "the address of an image server already running; none is installed or started"},
    {EnvSwitch::kSlowDraw, "TAVRIN_SLOW_DRAW",
     "with TAVRIN_SD_URL: drawing counts as slow (the model server steps aside)"},
    {EnvSwitch::kImageReapSecs, "TAVRIN_IMG_REAP_SECS",
     "seconds an idle image server lives (default by the image pace)"},
    {EnvSwitch::kVideoBrowser, "TAVRIN_VIDEO_BROWSER", "the browser that renders videos"},
    {EnvSwitch::kVideoBrowserArgs, "TAVRIN_VIDEO_BROWSER_ARGS",
     "more arguments for that browser, split at blanks"},
    {EnvSwitch::kVoiceDir, "TAVRIN_VOICE_DIR",
     "a folder holding the voice tools; nothing is downloaded"},
};

// kVoiceDir is 14 and there are 15 rows, so a dropped row fails the build. This checks the count
// alone, not the order, and relies on kVoiceDir being the last enumerator.
static_assert(std::size(kSwitches) == static_cast<size_t>(EnvSwitch::kVoiceDir) + 1);

}  // namespace

std::span<const EnvSwitchRow> envSwitches() { return kSwitches; }

// The index is not range-checked: s must be a declared enumerator.
std::string_view envSwitchName(EnvSwitch s) { return kSwitches[static_cast<size_t>(s)].name; }

std::optional<std::string> envSwitch(EnvSwitch s) {
  // The table's names are literals, so each is terminated.
  const char* v = std::getenv(envSwitchName(s).data());
  // A std::string must not be built from a null pointer, and unset has to stay distinct from set
  // but empty.
  if (v == nullptr) return std::nullopt;
  // Copied because a later setenv may overwrite or invalidate what getenv returned.
  return std::string(v);
}

std::string envSwitchText(EnvSwitch s) { return envSwitch(s).value_or(""); }

// Any non-empty text counts as on, even " " or "0".
bool envSwitchOn(EnvSwitch s) { return !envSwitchText(s).empty(); }

}  // namespace tavrin
