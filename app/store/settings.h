// The one settings record of the program and its file, settings.json in the data directory.
// Entry points: initSettings (defaults, at program initialisation), loadSettings (once at
// start-up), getSettings (a private copy for readers), saveSettings and updateSettings (change +
// save). Thread-safe: one mutex guards the record, another runs the updates one at a time; the
// record takes a change only once the file holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// Members are in settings.json order; each is spelled like its JSON key.
struct Settings {
  bool setup_done = false;
  std::string model_id;
  bool brain_pinned = false;         // omitted from the file when false
  std::string brain_upgrade_failed;  // omitted when empty
  std::string engine_variant = "auto";
  std::string engine_installed;
  bool vision = true;
  int64_t context_size = 0;                       // tokens; 0 = fit to memory
  int64_t idle_unload_min = 0;                    // minutes; 0 = never
  std::map<std::string, std::string> cloud_keys;  // provider id -> key; omitted when empty
  std::string cloud_boost;                        // omitted when empty
  std::string cloud_url;                          // omitted when empty
  std::string cloud_token;                        // omitted when empty
  bool tree_mode = false;                         // omitted when false
  bool auto_tune = true;
  // Tune key -> stored tuning result, kept as the JSON object the model runtime wrote (the runtime
  // owns that record's shape). Never null in memory.
  std::map<std::string, Json> tuned;
  std::string think_mode = "auto";
  bool gen21 = true;
  bool gen25 = true;
  std::string user_name;
  std::string custom_instructions;
  std::string workspace;
  bool internet_tools = true;
  bool trust_mode = false;
  std::map<std::string, bool> auto_approve;
  bool import_claude_mcp = true;
  std::map<std::string, bool> disabled_mcp;
  // nullopt while no list was ever set: written as null; an empty list is written as [].
  std::optional<std::vector<std::string>> adapters;
  std::string theme = "dark";
  std::string netlify_token;  // omitted when empty
  bool ask_workspace_writes = false;
  bool auto_fix = true;
  std::string edition;
  int64_t voice = 3;
  bool speak_replies = false;
  bool no_background = false;
  bool no_keep_awake = false;
  bool no_autostart = false;
};

// The table's defaults with `workspace` = defaultWorkspace() and empty maps.
Settings defaultSettings();

// The record as JSON, as the file and the page carry it: members in record order, omitted ones
// left out, map keys ascending.
Json settingsToJSON(const Settings& s);

// settings.json text for `s`: settingsToJSON with a two-space indent, no trailing newline.
std::string encodeSettings(const Settings& s);

// Decodes a settings.json value over `into` (normally defaultSettings()) member by member. Keys
// match without regard to case, unknown keys are ignored, missing keys and null scalars keep their
// value, a null map or list becomes empty (adapters: unset). A member of the wrong type keeps its
// value (in a map or the list, only the wrongly typed entries are left out) and is named in the
// returned list ("settings key voice: want an integer"). Fails with kInvalidArgument when the value
// is neither an object nor null; `into` is then unchanged.
[[nodiscard]] Result<std::vector<std::string>> decodeSettings(const Json& v, Settings& into);

// Every settings.json key, in record order (also those left out of the file when empty).
std::span<const std::string_view> settingsKeys();

// The path of settings.json in the current data directory.
std::string settingsPath();

// Sets the record to defaultSettings() and forgets what loadSettings learnt of the file. Program
// initialisation calls it before anything reads the settings; tests call it to start clean.
void initSettings();

// Reads settings.json and applies the older-version migrations; see the .cpp for the steps.
// A missing file leaves the defaults. A file that exists but cannot be read (also anything but a
// regular file, or one over 4 MiB: see store/stored_file.h) leaves the defaults, is logged, and is
// never written over in this run. A file that reads but does not parse (or is
// not an object) leaves the defaults; the first save keeps it as "settings.json.broken-<unix
// time>" before replacing it. Wrongly typed members keep their defaults; the others load. Writes
// the file (mode 0600) only when a migration requires it. Never fails.
void loadSettings();

// A deep copy of the record; changing it never reaches the store. Does no file access.
Settings getSettings();

// saveSettings (store/settings_save.h) for callers that only log a failure: a failed save is
// logged and the unchanged record returned (the record never holds what the file does not).
// REQUIRES: `change` does not call saveSettings or updateSettings.
Settings updateSettings(const std::function<void(Settings&)>& change);

// Runs `hook` at the start of every settings update, before it waits for the one before it
// (nullptr: none). Tests use it to hold one save back while another overtakes it.
void setSettingsWriteHookForTest(std::function<void()> hook);

}  // namespace tavrin
