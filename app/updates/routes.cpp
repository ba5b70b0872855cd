/*
 * Answers the /api/team requests by calling the update functions and turning their results into
 * JSON; the handlers keep no state, and updateRoutes ties each one to its method and path.
 */
#include "updates/routes.h"

#include "base/json.h"
#include "http/frame.h"
#include "updates/updates.h"

namespace tavrin {
namespace {

void getTeam(Request&, ResponseWriter& w) { writeJSONResp(w, 200, teamJSON()); }

void postCheck(Request& req, ResponseWriter& w) {
  // A failed check still answers 200, with "error" added and "installed" empty, and the news check
  // runs either way.
  auto installed = checkForUpdate(req.ctx);
  checkNews(req.ctx);
  Json o = Json::object();
  if (!installed) o["error"] = installed.error().message();
  o["installed"] = installed.value_or("");
  writeJSONResp(w, 200, o);
}

void postRestart(Request&, ResponseWriter& w) {
  if (auto r = restartTavrin(); !r) {
    writeJSONError(w, 500, r.error().message());
    return;
  }
  writeJSONResp(w, 200, Json{{"ok", true}});
}

void postFile(Request& req, ResponseWriter& w) {
  std::string news, fid;
  // A body that can't be decoded is not refused here: both names stay empty and saveNewsFile
  // decides.
  if (auto body = decodeWithLimit(req, kSmallBodyLimit)) {
    readString(*body, "News", news);
    readString(*body, "FID", fid);
  }
  auto saved = saveNewsFile(req.ctx, news, fid);
  if (!saved) {
    const Error& e = saved.error();
    // Errors other than kNotFound and kIO are answered as a bad request.
    writeJSONError(w,
                   e.is(ErrorCode::kNotFound) ? 404
                   : e.is(ErrorCode::kIO)     ? 500
                                              : 400,
                   e.message());
    return;
  }
  writeJSONResp(w, 200, Json{{"saved", *saved}});
}

}  // namespace

void updateRoutes(RouteGroup& routes) {
  routes.handle("GET /api/team", getTeam);
  routes.handle("POST /api/team/check", postCheck);
  routes.handle("POST /api/team/restart", postRestart);
  routes.handle("POST /api/team/file", postFile);
}

}  // namespace tavrin
