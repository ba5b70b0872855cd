/*
 * Turns requests about state, setup, the engine, models, usage and the cloud account into calls on
 * the runtime and writes the answers. Bodies pass through lenientBody, so a broken one meets the
 * same checks as an empty one. The handlers that choose a model make their refusals first, then
 * pin the choice and cancel a model upgrade, and only then start work. Engine starts go through
 * startJob, so the answer does not wait for them; the engine's status and broadcastState tell the
 * outcome.
 */
#include "runtime/setup/routes.h"

#include <functional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "http/frame.h"
#include "http/state_broadcast.h"
#include "runtime/catalog/catalog.h"
#include "runtime/catalog/model_files.h"
#include "runtime/cloud/own_cloud.h"
#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine.h"
#include "runtime/hardware/hardware.h"
#include "runtime/setup/setup.h"
#include "runtime/setup/state_snapshot.h"
#include "runtime/setup/usage.h"
#include "runtime/setup_progress.h"
#include "runtime/upgrade/brain_upgrade.h"
#include "store/settings.h"
#include "store/settings_save.h"

namespace tavrin {
namespace {

constexpr const char* kSwitchingText =
    "Tavrin is switching to its new brain right now — try again in a minute.";

// These routes read their bodies leniently: a body that cannot be decoded reads as an empty one.
Json lenientBody(Request& req) {
  auto body = decodeWithLimit(req, kSmallBodyLimit);
  return body ? std::move(*body) : Json::object();
}

// The id stays empty when the body holds no usable one; the callers' look-up then refuses it, as
// with {"model_id":42}, which the switch route answers with "unknown brain".
std::string modelIDOf(Request& req) {
  std::string id;
  readString(lenientBody(req), "model_id", id);
  return id;
}

void answerOK(ResponseWriter& w) { writeJSONResp(w, 200, Json{{"ok", true}}); }

// Runs `job` in a detached task of its own; an exception escaping it is logged.
void startJob(const char* name, std::function<void()> job) {
  // The thread outlives this call, so it owns the job by move. `name` is kept as a bare pointer
  // and must stay valid as long as the thread runs, which a string literal does.
  startThread([name, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      logf("[{}] internal error: {}", name, e.what());
    }
  }).detach();
}

void getState(Request& req, ResponseWriter& w) {
  // Only the exact value "1" probes again, and it does so before the snapshot is taken, so this
  // very answer shows the new hardware.
  if (req.queryValue("refresh") == "1") detectHardware(true);
  writeJSONResp(w, 200, stateSnapshot());
}

void postSetupStart(Request& req, ResponseWriter& w) {
  startSetup(setupRequestFrom(lenientBody(req)));
  answerOK(w);
}

void postSetupCancel(Request&, ResponseWriter& w) {
  cancelSetup();
  answerOK(w);
}

void postEngineTune(Request&, ResponseWriter& w) {
  // Claimed before answering, so a second request right after this one gets the 409.
  if (!claimTuning()) {
    writeJSONError(w, 409, "already tuning");
    return;
  }
  // Takes over the claim made above. On false no run was started, so the caller gets a 503 instead
  // of an "ok".
  if (!startClaimedAutoTune()) {
    writeJSONError(w, 503, "shutting down");
    return;
  }
  answerOK(w);
}

void postEngineRestart(Request&, ResponseWriter& w) {
  startJob("engine", [] {
    (void)chatEngine().Start(Context(), &setupProgress());  // the status carries the outcome
    // Sent after Start has returned, so pages learn the final status, whether the start worked or
    // not.
    broadcastState();
  });
  answerOK(w);
}

void getLogs(Request&, ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, from what the log contains.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  w.write(chatEngine().tail(200));
}

void postModel(Request& req, ResponseWriter& w) {
  const std::string id = modelIDOf(req);
  if (!modelByID(id)) {
    writeJSONError(w, 400, "unknown model");
    return;
  }
  if (brainSwitching()) {
    writeJSONError(w, 409, kSwitchingText);
    return;
  }
  // runSetup would start nothing beside a running job: say so rather than "ok".
  if (setupJobActive() || setupProgress().get().running) {
    writeJSONError(w, 409, "setup is already running");
    return;
  }
  // Reached only past the refusals above, so a refused request neither pins a model nor cancels an
  // upgrade.
  pinBrainChoice(id);
  cancelBrainUpgrade();
  startSetupJob(id);
  answerOK(w);
}

void getUsage(Request&, ResponseWriter& w) { writeJSONResp(w, 200, usageReport()); }

// Switches only between models already on disk, unlike postModel, which starts a setup job.
void postModelSwitch(Request& req, ResponseWriter& w) {
  const ModelSpec* model = modelByID(modelIDOf(req));
  if (!model) {
    writeJSONError(w, 400, "unknown brain");
    return;
  }
  if (!modelDownloaded(*model)) {
    // need_download tells this 409 from the one for a switch under way, so a page can offer the
    // download.
    writeJSONResp(w, 409, Json{{"error", "not downloaded"}, {"need_download", true}});
    return;
  }
  if (brainSwitching()) {
    writeJSONError(w, 409, kSwitchingText);
    return;
  }
  pinBrainChoice(model->id);
  cancelBrainUpgrade();
  const std::string id = model->id;
  if (auto saved = saveSettings([&](Settings& s) { s.model_id = id; }); !saved) {
    writeJSONError(w, 500, saved.error().message());
    return;
  }
  // The job is given no model id, so the new choice has to be saved before it starts; after a
  // failed save the engine is left as it is.
  startJob("switch", [] {
    (void)chatEngine().Start(Context(), &setupProgress());  // the status carries the outcome
    broadcastState();
  });
  answerOK(w);
}

void postModelDelete(Request& req, ResponseWriter& w) {
  if (auto r = deleteModel(modelIDOf(req)); !r) {
    writeJSONError(w, 400, r.error().message());
    return;
  }
  answerOK(w);
}

void getCloudMe(Request& req, ResponseWriter& w) {
  Json o = Json::object();
  o["url"] = tavrinCloudURL();
  // A failed account query still answers 200 with "me" null, so the page gets the URL either way.
  auto me = cloudMe(req.ctx);
  o["me"] = me ? std::move(*me) : Json(nullptr);
  writeJSONResp(w, 200, o);
}

void postCloudEcoName(Request& req, ResponseWriter& w) {
  std::string name;
  readString(lenientBody(req), "name", name);
  EcoNameReply r = cloudEcoName(req.ctx, name);
  // The reply's body is already text and goes out unchanged with its own status; the header has to
  // be set before writeHeader.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(r.status);
  w.write(r.body);
}

}  // namespace

void stateRoutes(RouteGroup& routes) { routes.handle("GET /api/state", getState); }

void setupRoutes(RouteGroup& routes) {
  routes.handle("POST /api/setup/start", postSetupStart);
  routes.handle("POST /api/setup/cancel", postSetupCancel);
  routes.handle("POST /api/engine/tune", postEngineTune);
  routes.handle("POST /api/engine/restart", postEngineRestart);
  routes.handle("GET /api/logs", getLogs);
}

void modelRoutes(RouteGroup& routes) {
  routes.handle("POST /api/model", postModel);
  routes.handle("POST /api/model/delete", postModelDelete);
}

void usageRoutes(RouteGroup& routes) {
  routes.handle("GET /api/usage", getUsage);
  routes.handle("POST /api/model/switch", postModelSwitch);
}

void tavrinCloudRoutes(RouteGroup& routes) {
  routes.handle("GET /api/cloud/me", getCloudMe);
  routes.handle("POST /api/cloud/eco-name", postCloudEcoName);
}

}  // namespace tavrin
