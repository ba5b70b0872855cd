#include "store/settings.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/settings_save.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

constexpr int kSettingsMode = 0600;

// Bounds of the numeric settings, far above anything the page offers, low enough that the
// model server's flags computed from them (seconds of idle time) never overflow.
constexpr int64_t kMaxContextSize = 1LL << 24;  // tokens
constexpr int64_t kMaxIdleUnloadMin = 525'600;  // a year
constexpr int64_t kMaxVoice = 1'000'000;        // speaker ids are small

constexpr std::string_view kSettingsKeys[] = {"setup_done",
                                              "model_id",
                                              "brain_pinned",
                                              "brain_upgrade_failed",
                                              "engine_variant",
                                              "engine_installed",
                                              "vision",
                                              "context_size",
                                              "idle_unload_min",
                                              "cloud_keys",
                                              "cloud_boost",
                                              "cloud_url",
                                              "cloud_token",
                                              "tree_mode",
                                              "auto_tune",
                                              "tuned",
                                              "think_mode",
                                              "gen21",
                                              "gen25",
                                              "user_name",
                                              "custom_instructions",
                                              "workspace",
                                              "internet_tools",
                                              "trust_mode",
                                              "auto_approve",
                                              "import_claude_mcp",
                                              "disabled_mcp",
                                              "adapters",
                                              "theme",
                                              "netlify_token",
                                              "ask_workspace_writes",
                                              "auto_fix",
                                              "edition",
                                              "voice",
                                              "speak_replies",
                                              "no_background",
                                              "no_keep_awake",
                                              "no_autostart"};
// the file holds API keys and tokens

struct Store {
  explicit Store(Settings s) : current(std::move(s)) {}

  // Lock order: fileMu before mu.
  // Held across a whole update (change, encode, write, commit), so updates reach the file in the
  // order they reach the record, and the record only ever holds what the file holds.
  std::mutex fileMu;
  // Guarded by fileMu:
  // The file exists but could not be read at load: it is never written over in this run.
  std::optional<Error> unreadable;
  // The file read but did not decode: a copy is kept before the first write replaces it.
  bool keepBroken = false;
  // The file is a symbolic link: never read nor written through (unreadable says so).
  bool linked = false;

  std::mutex mu;
  // Guarded by mu:
  Settings current;
};

Store& store() {
  static auto* s = new Store(defaultSettings());  // never freed: threads outlive statics
  return *s;
}

std::function<void()>& writeHook() {
  static auto* hook = new std::function<void()>;  // never freed; set by tests only
  return *hook;
}

constexpr std::string_view kLinkedText =
    "settings.json is a symbolic link; Tavrin does not write through links";

// Why settings are not saved in this run. REQUIRES: fileMu held, st.unreadable set.
Error saveRefusal(const Store& st) {
  if (st.linked) return Error::io(std::string(kLinkedText));
  return Error::io("saving settings: not saving over a file that could not be read (" +
                   st.unreadable->message() + ")");
}

// Writes `text` as settings.json. Errors: the file could not be read at load (it is then never
// written over), the copy of a broken file or the write failed. REQUIRES: fileMu held.
Result<void> writeLocked(const std::string& text) {
  Store& st = store();
  std::string path = settingsPath();
  if (st.unreadable) return fail(saveRefusal(st));
  if (st.keepBroken) {
    auto kept = keepBrokenCopy(path);
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) {
      return fail(kept.error().wrap("saving settings"));
    }
    if (kept) logf("[settings] kept the settings file that did not decode as {}", *kept);
    st.keepBroken = false;
  }
  if (auto w = writeFileAtomic(path, text, kSettingsMode); !w) {
    return fail(w.error().wrap("saving settings"));
  }
  return {};
}

void setFileState(std::optional<Error> unreadable, bool keepBroken, bool linked = false) {
  Store& st = store();
  std::lock_guard lock(st.fileMu);
  st.unreadable = std::move(unreadable);
  st.keepBroken = keepBroken;
  st.linked = linked;
}

Error typeError(std::string_view key, std::string_view want) {
  return Error::invalid(fmt::format("settings key {}: want {}", key, want));
}

// Each reader: absent member -> keep; null -> keep (scalars) or empty (maps, list); wrong type ->
// keep, and an error naming the member. Integers must be whole numbers within range.
Result<void> field(const Json& v, std::string_view key, bool& out) {
  const Json* m = member(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_boolean()) return fail(typeError(key, "a boolean"));
  out = m->get<bool>();
  return {};
}

Result<void> field(const Json& v, std::string_view key, std::string& out) {
  const Json* m = member(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return fail(typeError(key, "a string"));
  out = m->get<std::string>();
  return {};
}

Result<void> field(const Json& v, std::string_view key, int64_t& out) {
  const Json* m = member(v, key);
  if (!m || m->is_null()) return {};
  if (m->is_number_unsigned()) {
    if (m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(typeError(key, "an integer in range"));
    }
    out = static_cast<int64_t>(m->get<uint64_t>());
    return {};
  }
  // A number written with a fraction or an exponent ("3.0", "1e3") is not an integer.
  if (!m->is_number_integer()) return fail(typeError(key, "an integer"));
  out = m->get<int64_t>();
  return {};
}

// An integer member that other code multiplies or hands to programs: a value outside [lo, hi]
// keeps the old one, like a wrong type.
Result<void> field(const Json& v, std::string_view key, int64_t& out, int64_t lo, int64_t hi) {
  int64_t n = out;
  if (auto r = field(v, key, n); !r) return r;
  if (n < lo || n > hi)
    return fail(typeError(key, fmt::format("an integer from {} to {}", lo, hi)));
  out = n;
  return {};
}

// A map member: entries of the wrong type are left out (the others load) and the first of them is
// reported.
template <typename V, typename Check>
Result<void> mapField(const Json& v, std::string_view key, std::map<std::string, V>& out,
                      Check check, std::string_view want) {
  const Json* m = member(v, key);
  if (!m) return {};
  if (m->is_null()) {
    out.clear();
    return {};
  }
  if (!m->is_object()) return fail(typeError(key, "an object"));
  std::map<std::string, V> result;
  Result<void> firstBad;
  for (auto it = m->begin(); it != m->end(); ++it) {
    const Json& e = it.value();
    if (e.is_null()) {
      result[it.key()] = V{};
    } else if (check(e)) {
      result[it.key()] = e.template get<V>();
    } else if (firstBad) {
      firstBad = fail(typeError(fmt::format("{}.{}", key, it.key()), want));
    }
  }
  out = std::move(result);
  return firstBad;
}

// The adapters list: elements that are not strings are left out and reported.
Result<void> adaptersField(const Json& v, std::optional<std::vector<std::string>>& out) {
  const Json* m = member(v, "adapters");
  if (!m) return {};
  if (m->is_null()) {
    out.reset();
    return {};
  }
  if (!m->is_array()) return fail(typeError("adapters", "a list"));
  std::vector<std::string> list;
  Result<void> firstBad;
  for (const Json& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else if (firstBad) {
      firstBad = fail(typeError("adapters", "a list of strings"));
    }
  }
  out = std::move(list);
  return firstBad;
}

}  // namespace

Settings defaultSettings() {
  Settings s;
  s.workspace = defaultWorkspace();
  return s;
}

std::span<const std::string_view> settingsKeys() { return kSettingsKeys; }

std::string settingsPath() { return pathIn({"settings.json"}); }

std::string encodeSettings(const Settings& s) { return toJSONIndent(settingsToJSON(s)); }

Json settingsToJSON(const Settings& s) {
  Json j = Json::object();
  j["setup_done"] = s.setup_done;
  j["model_id"] = s.model_id;
  if (s.brain_pinned) j["brain_pinned"] = true;
  if (!s.brain_upgrade_failed.empty()) j["brain_upgrade_failed"] = s.brain_upgrade_failed;
  j["engine_variant"] = s.engine_variant;
  j["engine_installed"] = s.engine_installed;
  j["vision"] = s.vision;
  j["context_size"] = s.context_size;
  j["idle_unload_min"] = s.idle_unload_min;
  if (!s.cloud_keys.empty()) j["cloud_keys"] = mapToJSON(s.cloud_keys);
  if (!s.cloud_boost.empty()) j["cloud_boost"] = s.cloud_boost;
  if (!s.cloud_url.empty()) j["cloud_url"] = s.cloud_url;
  if (!s.cloud_token.empty()) j["cloud_token"] = s.cloud_token;
  if (s.tree_mode) j["tree_mode"] = true;
  j["auto_tune"] = s.auto_tune;
  j["tuned"] = mapToJSON(s.tuned);
  j["think_mode"] = s.think_mode;
  j["gen21"] = s.gen21;
  j["gen25"] = s.gen25;
  j["user_name"] = s.user_name;
  j["custom_instructions"] = s.custom_instructions;
  j["workspace"] = s.workspace;
  j["internet_tools"] = s.internet_tools;
  j["trust_mode"] = s.trust_mode;
  j["auto_approve"] = mapToJSON(s.auto_approve);
  j["import_claude_mcp"] = s.import_claude_mcp;
  j["disabled_mcp"] = mapToJSON(s.disabled_mcp);
  j["adapters"] = s.adapters ? Json(*s.adapters) : Json(nullptr);
  j["theme"] = s.theme;
  if (!s.netlify_token.empty()) j["netlify_token"] = s.netlify_token;
  j["ask_workspace_writes"] = s.ask_workspace_writes;
  j["auto_fix"] = s.auto_fix;
  j["edition"] = s.edition;
  j["voice"] = s.voice;
  j["speak_replies"] = s.speak_replies;
  j["no_background"] = s.no_background;
  j["no_keep_awake"] = s.no_keep_awake;
  j["no_autostart"] = s.no_autostart;
  return j;
}

Result<std::vector<std::string>> decodeSettings(const Json& v, Settings& s) {
  std::vector<std::string> skipped;
  if (v.is_null()) return skipped;  // a file holding just null decodes to the record unchanged
  if (!v.is_object()) return fail(Error::invalid("settings: want a JSON object"));
  auto isString = [](const Json& e) { return e.is_string(); };
  auto isBool = [](const Json& e) { return e.is_boolean(); };
  auto isObject = [](const Json& e) { return e.is_object(); };
  Result<void> steps[] = {
      field(v, "setup_done", s.setup_done),
      field(v, "model_id", s.model_id),
      field(v, "brain_pinned", s.brain_pinned),
      field(v, "brain_upgrade_failed", s.brain_upgrade_failed),
      field(v, "engine_variant", s.engine_variant),
      field(v, "engine_installed", s.engine_installed),
      field(v, "vision", s.vision),
      field(v, "context_size", s.context_size, 0, kMaxContextSize),
      field(v, "idle_unload_min", s.idle_unload_min, 0, kMaxIdleUnloadMin),
      mapField(v, "cloud_keys", s.cloud_keys, isString, "a string"),
      field(v, "cloud_boost", s.cloud_boost),
      field(v, "cloud_url", s.cloud_url),
      field(v, "cloud_token", s.cloud_token),
      field(v, "tree_mode", s.tree_mode),
      field(v, "auto_tune", s.auto_tune),
      mapField(v, "tuned", s.tuned, isObject, "an object"),
      field(v, "think_mode", s.think_mode),
      field(v, "gen21", s.gen21),
      field(v, "gen25", s.gen25),
      field(v, "user_name", s.user_name),
      field(v, "custom_instructions", s.custom_instructions),
      field(v, "workspace", s.workspace),
      field(v, "internet_tools", s.internet_tools),
      field(v, "trust_mode", s.trust_mode),
      mapField(v, "auto_approve", s.auto_approve, isBool, "a boolean"),
      field(v, "import_claude_mcp", s.import_claude_mcp),
      mapField(v, "disabled_mcp", s.disabled_mcp, isBool, "a boolean"),
      adaptersField(v, s.adapters),
      field(v, "theme", s.theme),
      field(v, "netlify_token", s.netlify_token),
      field(v, "ask_workspace_writes", s.ask_workspace_writes),
      field(v, "auto_fix", s.auto_fix),
      field(v, "edition", s.edition),
      field(v, "voice", s.voice, 0, kMaxVoice),
      field(v, "speak_replies", s.speak_replies),
      field(v, "no_background", s.no_background),
      field(v, "no_keep_awake", s.no_keep_awake),
      field(v, "no_autostart", s.no_autostart),
  };
  for (auto& r : steps) {
    if (!r) skipped.push_back(r.error().message());
  }
  return skipped;
}

void initSettings() {
  Store& st = store();
  {
    std::lock_guard lock(st.mu);
    st.current = defaultSettings();
  }
  setFileState(std::nullopt, false);
}

void setSettingsWriteHookForTest(std::function<void()> hook) { writeHook() = std::move(hook); }

// Reads settings.json: when missing, the defaults stay. When unreadable, the defaults stay and
// the file is never written over in this run (it may hold keys and tokens we could not see); a
// symbolic link is unreadable too, and named: saves answer "settings.json is a symbolic link;
// Tavrin does not write through links". Text that is not JSON, or neither an object nor null,
// leaves the defaults, and a copy of the file is kept before the first save replaces it. Then:
//  - each member is decoded over fresh defaults: a wrongly typed member keeps its default;
//  - an empty workspace becomes the default one (null maps were already made empty);
//  - gen21 false: set it, think_mode "auto", and drop a "-1.1" suffix from the edition;
//  - gen25 missing, null or false: set it, think_mode "auto", edition "tavrin" unless it begins
//    with "business"; the file must then be rewritten.
// The record is stored, and the file written when the gen25 change was made.
void loadSettings() {
  Store& st = store();
  const std::string path = settingsPath();
  // A link (as dotfile managers make) is neither read nor written through: saves are refused
  // and say why, and the page shows it (settingsWarning).
  std::error_code linkEc;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, linkEc))) {
    logf("[settings] {}; using the defaults, and settings changes are not saved", kLinkedText);
    setFileState(Error::io(std::string(kLinkedText)), false, true);
    return;
  }
  auto data = readStoredFile(path, kSmallFileLimit);
  if (!data) {
    if (data.error().is(ErrorCode::kNotFound)) {
      setFileState(std::nullopt, false);
    } else {
      logf("[settings] {}; using the defaults and leaving the file alone", data.error().message());
      setFileState(data.error(), false);
    }
    return;
  }
  auto v = parseJSON(*data);
  Settings s = defaultSettings();
  Result<std::vector<std::string>> decoded =
      v ? decodeSettings(*v, s) : Result<std::vector<std::string>>(std::unexpected(v.error()));
  if (!decoded) {
    logf("[settings] {} does not decode ({}); using the defaults", path, decoded.error().message());
    setFileState(std::nullopt, true);
    return;
  }
  setFileState(std::nullopt, false);
  for (const auto& why : *decoded) logf("[settings] {}; keeping the default", why);
  if (s.workspace.empty()) s.workspace = defaultWorkspace();
  if (!s.gen21) {
    s.gen21 = true;
    s.think_mode = "auto";
    if (s.edition.ends_with("-1.1")) s.edition.resize(s.edition.size() - 4);
  }
  const Json* g = member(*v, "gen25");
  bool migrate = !g || g->is_null() || (g->is_boolean() && !g->get<bool>());
  if (migrate) {
    s.gen25 = true;
    s.think_mode = "auto";
    if (!s.edition.starts_with("business")) s.edition = "tavrin";
  }
  std::lock_guard fileLock(st.fileMu);
  if (migrate) {
    // The migrated record is what the file decodes to from now on, saved or not.
    if (auto w = writeLocked(encodeSettings(s)); !w) logf("[settings] {}", w.error().message());
  }
  std::lock_guard lock(st.mu);
  st.current = std::move(s);
}

std::string settingsWarning() {
  Store& st = store();
  std::lock_guard lock(st.fileMu);
  return st.unreadable ? saveRefusal(st).message() : "";
}

Settings getSettings() {
  Store& st = store();
  std::lock_guard lock(st.mu);
  return st.current;
}

Result<Settings> saveSettings(const std::function<void(Settings&)>& change) {
  if (writeHook()) writeHook()();
  Store& st = store();
  std::lock_guard fileLock(st.fileMu);
  Settings next;
  {
    std::lock_guard lock(st.mu);
    next = st.current;
  }
  change(next);
  if (auto w = writeLocked(encodeSettings(next)); !w) return fail(w.error());
  std::lock_guard lock(st.mu);
  st.current = next;
  return next;
}

Settings updateSettings(const std::function<void(Settings&)>& change) {
  auto saved = saveSettings(change);
  if (saved) return std::move(*saved);
  logf("[settings] {}", saved.error().message());
  return getSettings();
}

}  // namespace tavrin
