// The settings as the page sees them and sends them back: maskSettings hides the secrets,
// applySettingsBody merges a posted settings object into the record under the rules that keep the
// values the program owns and the secrets the page only saw masked, and the two comparisons tell
// whether a change needs the model server restarted or the MCP servers reloaded.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/settings.h"

namespace tavrin {

// The value the page shows for a stored secret, and sends back to keep it.
inline constexpr std::string_view kSavedSecret = "saved";

// A copy of `s` fit for the page: a non-empty netlify_token becomes "saved", cloud_token is
// emptied, cloud_keys holds "saved" for each provider whose key is not blank (blank ones are
// left out), and cloud_url shows "saved" in place of its credentials: the password of its user
// part (or the whole user part when it has no password) and the non-empty values of query members
// whose names look like secrets (key, token, secret, pass, pwd, auth, sig, credential, session).
Settings maskSettings(const Settings& s);

// maskSettings(s) as the page reads it: settingsToJSON, except that cloud_token is always there
// (and always empty), so the page never mistakes a missing member for an unknown value.
Json pageSettingsJSON(const Settings& s);

// Merges the page's settings object `body` into `s`:
//  - each member is matched to a settings key, the exact name first, else without regard to ASCII
//    case; members that name no key are ignored;
//  - setup_done, engine_installed, tuned and cloud_token are never written, however spelled;
//  - netlify_token "saved" keeps the stored token;
//  - every other member replaces that setting's whole value (maps and the adapters list become
//    exactly what is given); a member of the wrong type leaves that setting as it was;
//  - in a changed cloud_url, each credential piece that reads "saved" takes back the same piece
//    of the stored address (the password or user part, the query member of the same name);
//  - in the resulting cloud_keys, "saved" takes back the key stored before the call (blank when
//    none) and blank keys are removed.
// Returns the problems with wrongly typed members ("settings key vision: want a boolean").
// Errors: kInvalidArgument when `body` is not a JSON object; `s` is then unchanged.
[[nodiscard]] Result<std::vector<std::string>> applySettingsBody(Settings& s, const Json& body);

// True when the change from `before` to `after` needs the model server restarted: vision,
// context_size, idle_unload_min, engine_variant or the adapters list (content or order) differ.
bool engineSettingsChanged(const Settings& before, const Settings& after);

// True when the change needs the MCP servers reloaded: import_claude_mcp or disabled_mcp differ.
bool mcpSettingsChanged(const Settings& before, const Settings& after);

}  // namespace tavrin
