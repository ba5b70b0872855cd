/*
 * Turns requests for settings, MCP configuration and folders into calls on the store, the MCP
 * manager and the platform, and answers in JSON. Where something is saved, the save comes first
 * and its effects, such as an MCP reload or a new workspace folder, follow only when it succeeded.
 * A refused body gives 400 and a failed write 500.
 */
#include "program/settings_routes.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "http/frame.h"
#include "platform/open_path.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "store/settings_page.h"
#include "store/settings_save.h"
#include "store/workspace.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {
namespace {

void answerOK(ResponseWriter& w) { writeJSONResp(w, 200, Json{{"ok", true}}); }

// Creates `dir` and its parents; a failure is left for whoever uses the folder to meet.
void makeFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}

void postSettings(Request& req, ResponseWriter& w) {
  auto body = decode(req);
  if (!body) {
    writeJSONError(w, 400, body.error().message());
    return;
  }
  const Settings before = getSettings();
  Result<std::vector<std::string>> applied;
  // The lambda runs inside the save and passes its own verdict out through `applied`. That one is
  // tested first, so a body of the wrong shape is reported as a 400 and not as a failed save.
  auto saved = saveSettings([&](Settings& s) { applied = applySettingsBody(s, *body); });
  if (!applied) {  // the body is not an object: nothing was changed
    writeJSONError(w, 400, applied.error().message());
    return;
  }
  if (!saved) {  // the settings are as they were
    writeJSONError(w, 500, saved.error().message());
    return;
  }
  const Settings& after = *saved;
  for (const std::string& why : *applied) logf("[settings] {}; keeping the stored value", why);
  if (mcpSettingsChanged(before, after)) mcpManager().reloadInBackground();
  const bool engineChanged = engineSettingsChanged(before, after);
  if (!after.workspace.empty()) makeFolder(after.workspace);
  Json answer = Json::object();
  // Stays false until setup is done, even when an engine setting such as context_size has changed.
  answer["restart_needed"] = engineChanged && after.setup_done;
  answer["settings"] = pageSettingsJSON(after);
  writeJSONResp(w, 200, answer);
}

void getMCPConfig(Request&, ResponseWriter& w) {
  Json answer = Json::object();
  answer["json"] = readMCPConfigText();
  answer["path"] = mcpConfigPath();
  writeJSONResp(w, 200, answer);
}

void postMCPConfig(Request& req, ResponseWriter& w) {
  std::string text;
  // A missing body or member leaves `text` empty; the save then refuses it as invalid JSON, so
  // this case ends in a 400 too.
  if (auto body = decode(req)) readString(*body, "JSON", text);
  if (auto saved = saveMCPConfigText(text); !saved) {
    const bool bad = saved.error().is(ErrorCode::kInvalidArgument);
    writeJSONError(w, bad ? 400 : 500, saved.error().message());
    return;
  }
  mcpManager().reloadInBackground();
  answerOK(w);
}

// The answer means that the reload was started, not that the servers are up again.
void postMCPReload(Request&, ResponseWriter& w) {
  mcpManager().stopAll();
  mcpManager().clearServers();
  mcpManager().reloadInBackground();
  answerOK(w);
}

void postOpenFolder(Request& req, ResponseWriter& w) {
  std::string which;
  // Any other name, and a body that cannot be read, falls through to the workspace folder.
  if (auto body = decodeWithLimit(req, kSmallBodyLimit)) readString(*body, "Which", which);
  std::string dir;
  if (which == "data") {
    dir = dataDir();
  } else if (which == "logs") {
    dir = pathIn({"logs"});
  } else if (which == "adapters") {
    dir = pathIn({"adapters"});
  } else {
    dir = workspaceRoot();
  }
  makeFolder(dir);
  openPath(dir);
  answerOK(w);
}

}  // namespace

void settingsRoutes(RouteGroup& routes) { routes.handle("POST /api/settings", postSettings); }

void mcpRoutes(RouteGroup& routes) {
  routes.handle("GET /api/mcp/config", getMCPConfig);
  routes.handle("POST /api/mcp/config", postMCPConfig);
  routes.handle("POST /api/mcp/reload", postMCPReload);
  routes.handle("POST /api/open-folder", postOpenFolder);
}

}  // namespace tavrin
