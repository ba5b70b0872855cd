/*
 * Lets a local client read and steer the image engine: a GET returns its status, and a POST picks
 * an action by name, then returns that same status even when the name matched nothing.
 */
#include "images/routes.h"

#include <functional>
#include <string>

#include "base/log.h"
#include "base/thread_start.h"
#include "http/frame.h"
#include "images/engine/image_install.h"
#include "images/print/image_tools.h"
#include "runtime/image_swap.h"

namespace tavrin {

namespace {

// The job must own all it uses, as nobody joins the detached thread. An exception leaving a thread
// function ends the process, hence the catch.
void inBackground(std::function<void()> job) {
  startThread([job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      logf("[images] internal error: {}", e.what());
    }
  }).detach();
}

void getEngine(Request&, ResponseWriter& w) { writeJSONResp(w, 200, imgStatus()); }

void postEngine(Request& req, ResponseWriter& w) {
  // A body that does not decode has no action.
  auto body = decode(req);
  const Json fields = body && body->is_object() ? std::move(*body) : Json::object();
  std::string action, tier;
  bool chosen = false;
  readString(fields, "Action", action);
  readString(fields, "Tier", tier);
  readBool(fields, "Chosen", chosen);
  if (action == "install") {
    // Claimed before the answer, so it already says "installing"; a second one goes nowhere.
    (void)startImageInstall(tier, chosen);
  } else if (action == "generate") {
    inBackground(runTestDrawing);
  } else if (action == "unload") {
    // Stops on the request's own thread, so the status below is read after stop() has returned.
    imageEngine().stop();
  }
  writeJSONResp(w, 200, imgStatus());
}

}  // namespace

void imageRoutes(RouteGroup& routes) {
  routes.handle("GET /api/images-engine", getEngine);
  routes.handle("POST /api/images-engine", postEngine);
}

}  // namespace tavrin
