/*
 * Lets instances on one machine find each other and hand over: one handler reports the running
 * version, one opens a window, one quits. Handlers reply themselves and leave the quit and the
 * older-program handling to named tasks in instanceTasks, so the reply does not wait for that
 * work. The two registration functions bind them to method and path; localOnly wraps only the quit
 * route.
 */
#include "instance/routes.h"

#include "base/json.h"
#include "base/process_state.h"
#include "http/frame.h"
#include "instance/instance.h"
#include "updates/copies.h"

namespace tavrin {
namespace {

void getPing(Request&, ResponseWriter& w) {
  Json ping = Json::object();
  ping["app"] = std::string(kPingApp);
  ping["generation"] = "2.5";
  ping["version"] = appVersion();
  writeJSONResp(w, 200, ping);
}

void postOpenWindow(Request& req, ResponseWriter& w) {
  // The count must be exactly one, so a request that repeats the header is refused even if one
  // copy has the right value.
  if (req.headers.count(kOpenWindowHeader) != 1 ||
      req.headers.get(kOpenWindowHeader) != kOpenWindowValue || !isLocalHost(req)) {
    writeText(w, 403, "forbidden");
    return;
  }
  openWindowAsync();
  writeJSONResp(w, 200, Json{{"ok", true}});
}

std::string trimmed(std::string s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

void postQuit(Request& req, ResponseWriter& w) {
  // Another program (the page always sends one of these): an older or unknown version is
  // refused, and this instance takes its place.
  bool fromProgram = !req.headers.has("Origin") && !req.headers.has("Sec-Fetch-Site") &&
                     !req.headers.has("Referer");
  if (fromProgram) {
    std::string theirs = trimmed(req.headers.get(kVersionHeader));
    // An equal version is not less, so a second program of the same version falls through and this
    // instance quits.
    if (theirs.empty() || versionLess(theirs, appVersion())) {
      Json refused = Json::object();
      refused["ok"] = false;
      refused["error"] = "a newer Tavrin is already running";
      refused["version"] = appVersion();
      writeJSONResp(w, 409, refused);
      // Port and version are captured by value because the task can outlive the request.
      instanceTasks().start("older-quit", [port = req.remotePort, theirs](const Context&) {
        handleOlderQuit(port, theirs);
      });
      return;
    }
  }
  // The page, or a program of the same or a newer version: this instance quits.
  writeJSONResp(w, 200, Json{{"ok", true}});
  instanceTasks().start("quit", [](const Context& ctx) {
    // The wait gives the 200 reply time to reach the caller before the process starts to go.
    sleepFor(ctx, instancePace().quitDelay);
    requestQuit();
  });
}

}  // namespace

void pingRoute(Router& router) { router.handle("GET /api/ping", getPing); }

void windowAndQuitRoutes(Router& router) {
  router.handle("POST /api/open-window", postOpenWindow);
  router.handle("POST /api/quit", localOnly(postQuit));
}

}  // namespace tavrin
