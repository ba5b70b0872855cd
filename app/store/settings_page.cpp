#include "store/settings_page.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

// Keys the program keeps for itself: the page may send them, but they are never written from it.
constexpr std::array<std::string_view, 4> kProtectedKeys = {"setup_done", "engine_installed",
                                                            "tuned", "cloud_token"};

// No list and an empty list name the same adapters.
std::vector<std::string> adapterList(const Settings& s) {
  return s.adapters.value_or(std::vector<std::string>{});
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// The settings key `name` stands for: the exact key first, else the first key equal without
// regard to ASCII case; nullopt when it names none.
std::optional<std::string_view> settingsKeyFor(std::string_view name) {
  const auto& keys = settingsKeys();
  if (std::find(keys.begin(), keys.end(), name) != keys.end()) return name;
  for (std::string_view k : keys) {
    if (equalFoldASCII(k, name)) return k;
  }
  return std::nullopt;
}

bool isProtected(std::string_view key) {
  return std::find(kProtectedKeys.begin(), kProtectedKeys.end(), key) != kProtectedKeys.end();
}

}  // namespace

Settings maskSettings(const Settings& s) {
  Settings m = s;
  if (!m.netlify_token.empty()) m.netlify_token = kSavedSecret;
  m.cloud_token.clear();
  std::map<std::string, std::string> keys;
  for (const auto& [id, key] : s.cloud_keys) {
    if (!isBlank(key)) keys[id] = kSavedSecret;
  }
  m.cloud_keys = std::move(keys);
  return m;
}

Json pageSettingsJSON(const Settings& s) {
  const Json masked = settingsToJSON(maskSettings(s));
  Json page = Json::object();
  for (std::string_view key : settingsKeys()) {
    if (const Json* v = member(masked, key)) {
      page[std::string(key)] = *v;
    } else if (key == "cloud_token") {
      page["cloud_token"] = "";
    }
  }
  return page;
}

Result<std::vector<std::string>> applySettingsBody(Settings& s, const Json& body) {
  if (!body.is_object()) return fail(Error::invalid("settings: want a JSON object"));
  // The members under their settings names. Protected keys and the kept token are dropped only
  // after the names are matched, so no spelling of them gets through. A member spelled exactly
  // like its key wins over other spellings of the same key.
  Json filtered = Json::object();
  for (bool exactPass : {false, true}) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      auto key = settingsKeyFor(it.key());
      if (!key || (*key == it.key()) != exactPass || isProtected(*key)) continue;
      if (*key == "netlify_token" && it.value() == kSavedSecret) continue;
      filtered[std::string(*key)] = it.value();
    }
  }
  const std::map<std::string, std::string> storedKeys = s.cloud_keys;
  auto problems = decodeSettings(filtered, s);
  if (!problems) return fail(problems.error());
  for (auto it = s.cloud_keys.begin(); it != s.cloud_keys.end();) {
    if (it->second == kSavedSecret) {
      auto stored = storedKeys.find(it->first);
      it->second = stored == storedKeys.end() ? "" : stored->second;
    }
    if (isBlank(it->second)) {
      it = s.cloud_keys.erase(it);
    } else {
      ++it;
    }
  }
  return problems;
}

bool engineSettingsChanged(const Settings& before, const Settings& after) {
  return before.vision != after.vision || before.context_size != after.context_size ||
         before.idle_unload_min != after.idle_unload_min ||
         before.engine_variant != after.engine_variant || adapterList(before) != adapterList(after);
}

bool mcpSettingsChanged(const Settings& before, const Settings& after) {
  return before.import_claude_mcp != after.import_claude_mcp ||
         before.disabled_mcp != after.disabled_mcp;
}

}  // namespace tavrin
