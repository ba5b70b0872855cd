/*
 * Moves the engine to a better model in the background and returns to the old one when that fails.
 * brainAutoUpgrade claims the shared Upgrade record, downloads the file if needed and hands over
 * to switchBrain, which waits for quiet, saves the choice, then starts and tests the engine. Stage
 * changes go through setStage, which writes the record under its mutex and broadcasts after
 * letting go of it. Other threads reach a run through that record: cancelBrainUpgrade copies out
 * its cancel function and stopped signal, and RunEnd fires the signal on each way out once the
 * record is claimed.
 */
#include "runtime/upgrade/brain_upgrade.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/env_switches.h"
#include "base/log.h"
#include "base/pace.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "fetch/download.h"
#include "fetch/progress.h"
#include "http/event_hub.h"
#include "http/state_broadcast.h"
#include "net/http_client.h"
#include "runtime/catalog/catalog.h"
#include "runtime/catalog/model_files.h"
#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"
#include "runtime/runtime_hooks.h"
#include "store/data_dir.h"
#include "store/settings_save.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

constexpr const char* kTarget = "spark";
constexpr const char* kPickedYourself = "you picked a brain yourself — keeping it";

// The target, stage and note stay after a run, so a snapshot still tells how the last one ended.
// RunEnd resets just running and cancel.
struct Upgrade {
  std::mutex mu;
  // Guarded by mu:
  std::string target;
  std::string stage;
  std::string note;
  bool running = false;
  std::shared_ptr<Progress> prog;
  CancelFn cancel;                      // empty when no run is under way
  std::shared_ptr<WithCancel> stopped;  // ends when the run has ended
};

Upgrade& upgrade() {
  static auto* u = new Upgrade();  // never freed: a run may outlive static destructors
  return *u;
}

UserTurnsView userTurns() {
  const auto hook = runtimeHooks().userTurns;
  return hook ? hook() : UserTurnsView{};
}

Json snapshotLocked(const Upgrade& u) {
  Json o = Json::object();
  o["note"] = u.note;
  o["running"] = u.running;
  o["stage"] = u.stage;
  o["target"] = u.target;
  // The progress object outlives the download, so the stage decides whether pct is shown. Rounding
  // down keeps 100 back until the last byte: 1999 of 2000 is 99.95 and shows as 99. An unknown
  // total (0) gives no pct, which also avoids dividing by zero.
  if (u.stage == "downloading" && u.prog) {
    const ProgressState p = u.prog->get();
    if (p.total > 0) {
      o["pct"] = static_cast<int64_t>(
          std::floor(static_cast<double>(p.done) / static_cast<double>(p.total) * 100));
    }
  }
  return o;
}

void broadcastUpgrade() { broadcast("brainup", brainUpgradeSnapshot()); }

// Leaving out the note clears the one of the stage before.
void setStage(const std::string& stage, const std::string& note = "") {
  {
    Upgrade& u = upgrade();
    std::lock_guard lock(u.mu);
    u.stage = stage;
    u.note = note;
  }
  // Sent after the block has released the mutex: the broadcast takes a snapshot, which locks the
  // same non-recursive mutex and would deadlock.
  broadcastUpgrade();
}

std::string nameOf(const std::string& id) {
  const ModelSpec* m = modelByID(id);
  return m != nullptr ? m->name : id;
}

// The error member as the failure text shows it: a text as it is, anything else as JSON.
std::string errorText(const std::optional<Json>& error) {
  if (!error) return "null";
  if (error->is_string()) return error->get<std::string>();
  return toJSON(*error);
}

// Releases what the switch holds, in order: brainStarting, then brainLock.
struct SwitchHold {
  // The reverse of the order in takeQuietMoment. With the lock released first, another switch
  // could take it and still find brainStarting at 1.
  ~SwitchHold() {
    brainStarting().store(0);
    brainLock().unlock();
  }
};

// Waits for a quiet moment and takes brainLock and brainStarting. Errors: the context's.
Result<void> takeQuietMoment(const Context& ctx) {
  for (;;) {
    const EnginePace pace = enginePace();
    // Two different waits: this one while something is going on, switchLockRetry when it looked
    // quiet but the lock or the flag couldn't be had.
    std::chrono::milliseconds wait = pace.switchNotQuiet;
    if (quietForSwitch()) {
      wait = pace.switchLockRetry;
      if (brainLock().tryLock()) {
        // Set to 0 anew on each try, because a failed compare_exchange_strong overwrites it with
        // the value it found.
        int idle = 0;
        // Checks for quiet again under the lock, since a turn or a drawing may have begun between
        // the first check and tryLock.
        if (quietForSwitch() && brainStarting().compare_exchange_strong(idle, 1)) return {};
        // Gives the lock back before sleeping, so a waiting upgrade doesn't block others that need
        // it.
        brainLock().unlock();
      }
    }
    if (!sleepFor(ctx, wait)) return std::unexpected(*ctx.err());
  }
}

// Starts the engine on the stored model and runs the smoke test, within the switch's own limit.
Result<void> startAndTest() {
  // Built on the background context, not the run's, so cancelling the run doesn't break off a
  // start halfway. The start and the test share the one limit: with 20 minutes, a start that takes
  // 15 leaves at most 5 for the test.
  auto limit = withTimeout(Context::background(), enginePace().switchStartLimit);
  auto started = chatEngine().Start(limit.ctx);
  if (started) started = brainSmokeTest(limit.ctx, chatEngine().baseURL());
  limit.cancel();
  return started;
}

// The run's end: not running, the stopped signal closed, the context cancelled, "brainup" sent.
struct RunEnd {
  CancelFn cancel;
  std::shared_ptr<WithCancel> stopped;
  ~RunEnd() {
    {
      Upgrade& u = upgrade();
      std::lock_guard lock(u.mu);
      // Cleared before the stopped signal fires, so a caller woken in cancelBrainUpgrade finds
      // brainSwitching false, and the last broadcast shows running as false.
      u.running = false;
      u.cancel = nullptr;
    }
    stopped->cancel();
    cancel();
    broadcastUpgrade();
  }
};

// Broadcasts "brainup" every tick until the returned scope ends.
class Ticker {
 public:
  Ticker() : stop_(withCancel(Context::background())) {
    // The thread gets its own copy of the context and so never touches the Ticker object.
    Context ctx = stop_.ctx;
    thread_ = startThread([ctx] {
      while (sleepFor(ctx, enginePace().upgradeTick)) broadcastUpgrade();
    });
  }
  ~Ticker() {
    // The cancel must come before the join: it makes sleepFor return false, which is the loop's
    // way out.
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  WithCancel stop_;
  std::thread thread_;
};

}  // namespace

void pinBrainChoice(const std::string& id) {
  // The probe runs before the settings lock is taken: no other work under that lock.
  const bool pinned = id != recommend(detectHardware(false)).id;
  updateSettings([&](Settings& s) { s.brain_pinned = pinned; });
}

void cancelBrainUpgrade() {
  CancelFn cancel;
  std::shared_ptr<WithCancel> stopped;
  {
    Upgrade& u = upgrade();
    std::lock_guard lock(u.mu);
    // Copied out so that the cancel and the wait happen without the mutex. RunEnd needs that mutex
    // before it can signal stopped, so waiting with it held would use up the whole limit.
    cancel = u.cancel;
    stopped = u.stopped;
  }
  // After a run, stopped still holds the old signal; the emptied cancel is what tells that nothing
  // is running.
  if (!cancel || !stopped) return;
  cancel();
  (void)stopped->ctx.waitUntil(std::chrono::steady_clock::now() + enginePace().upgradeCancelWait);
}

bool brainSwitching() {
  Upgrade& u = upgrade();
  std::lock_guard lock(u.mu);
  // The stage alone isn't enough: a run cancelled during a switch that then fails leaves
  // "switching" behind as its last stage.
  return u.running && u.stage == "switching";
}

Json brainUpgradeSnapshot() {
  Upgrade& u = upgrade();
  std::lock_guard lock(u.mu);
  return snapshotLocked(u);
}

std::string brainUpgradeTarget(const Settings& s, const Hardware& hw) {
  if (!s.setup_done || s.brain_pinned || s.model_id != "mini" ||
      s.brain_upgrade_failed == kTarget) {
    return "";
  }
  const std::string rec = recommend(hw).id;
  if (rec == kTarget || (rec == "lite" && !bestGPU(hw))) return kTarget;
  return "";
}

bool quietForSwitch() {
  const UserTurnsView turns = userTurns();
  if (turns.active > 0) return false;
  // A lastStarted of 0 skips the check. Otherwise whole seconds are compared: with a quiet time of
  // 120 s and a turn begun at 1000, a switch is refused at 1119 and allowed at 1120.
  if (turns.lastStarted > 0) {
    const auto quiet = testPace() ? std::chrono::milliseconds(2000) : enginePace().switchQuiet;
    const auto since = std::chrono::seconds(std::time(nullptr) - turns.lastStarted);
    if (since < quiet) return false;
  }
  ImgEngine& img = imageEngine();
  const ImgEngine::SwapView view = img.swapView();
  if (view.swapped || view.busy > 0 || img.installing() || img.swapping.load()) return false;
  if (brainStarting().load() != 0 || setupRunning() || tuningActive()) return false;
  const std::string status = chatEngine().status();
  return status == "ready" || status == "error" || status == "stopped";
}

Result<void> switchBrain(const Context& ctx, const std::string& from, const std::string& to) {
  // Looked up before the wait, so an unknown id fails at once and not after a long wait for quiet.
  const ModelSpec* target = modelByID(to);
  if (target == nullptr) return std::unexpected(Error::invalid("unknown brain"));
  if (auto held = takeQuietMoment(ctx); !held) return held;
  SwitchHold hold;

  // Read only now, because the wait can be long and the user may have chosen a model meanwhile.
  // The caller's earlier copy of the settings would miss that.
  const Settings now = getSettings();
  if (now.model_id != from || now.brain_pinned) {
    return std::unexpected(Error::conflict(kPickedYourself));
  }
  // From here brainSwitching is true, and it comes after the check above, so a run that gives way
  // to the user's choice never shows as switching.
  setStage("switching", "Loading " + target->name + "…");
  logf("[brain] switching to {}", target->name);
  // Not switched unless the choice is saved: a restart would bring the old brain back.
  if (auto saved = saveSettings([&](Settings& s) { s.model_id = to; }); !saved) {
    logf("[brain] not switching: {}", saved.error().message());
    return std::unexpected(saved.error());
  }

  auto started = startAndTest();
  if (started) {
    logf("[brain] now thinking with {} ({})", target->name, target->base);
    broadcastState();
    return {};
  }
  logf("[brain] {} didn't work on this PC ({}) — going back to {}", target->name,
       started.error().message(), nameOf(from));
  // Both values change in one update. The recorded id makes brainUpgradeTarget return empty from
  // then on, so a model that failed here isn't tried at each start.
  updateSettings([&](Settings& s) {
    s.model_id = from;
    s.brain_upgrade_failed = to;
  });
  // A fresh limit, since the failed try may have used up its own and its context is cancelled by
  // now.
  auto limit = withTimeout(Context::background(), enginePace().switchStartLimit);
  if (auto back = chatEngine().Start(limit.ctx); !back) {
    logf("[brain] {} didn't come back either: {}", nameOf(from), back.error().message());
  }
  limit.cancel();
  broadcastState();
  // An error even when the old model came back well; brainAutoUpgrade shows this text as the note
  // of stage "failed".
  return std::unexpected(Error::conflict(
      fmt::format("{} didn't work on this PC — staying with {}", target->name, nameOf(from))));
}

void brainAutoUpgrade() {
  if (envSwitchOn(EnvSwitch::kModelPath)) return;
  if (envSwitchOn(EnvSwitch::kEngineURL) && !envSwitchOn(EnvSwitch::kTestBrainUpgrade)) return;
  const Settings s = getSettings();
  const std::string to = brainUpgradeTarget(s, detectHardware(false));
  if (to.empty()) return;
  const ModelSpec* target = modelByID(to);
  if (target == nullptr) return;
  const std::string from = s.model_id;

  auto run = withCancel(Context::background());
  // This context does no work; its cancellation is the signal that the run has ended. It is shared
  // because a canceller may still be waiting on it after this function has returned.
  auto stopped = std::make_shared<WithCancel>(withCancel(Context::background()));
  std::shared_ptr<Progress> prog = std::make_shared<Progress>();
  {
    Upgrade& u = upgrade();
    std::lock_guard lock(u.mu);
    // The check and the claim happen under one lock, so of two calls at the same time just one
    // goes on. The other leaves before RunEnd exists and so doesn't reset the record of the run
    // under way.
    if (u.running) {
      run.cancel();
      return;
    }
    u.target = to;
    u.running = true;
    u.cancel = run.cancel;
    u.stopped = stopped;
    u.prog = prog;
  }
  RunEnd end{run.cancel, stopped};
  const Context& ctx = run.ctx;

  if (!modelDownloaded(*target)) {
    logf("[brain] upgrading {} → {} ({}): much smarter at almost the same size", nameOf(from),
         target->name, target->base);
    setStage("downloading");
    Result<void> got;
    {
      // The download itself only updates prog, so the ticker is what sends the percentage out. The
      // block ends it, joined, before the next stage is set.
      Ticker ticker;
      DownloadOptions opts;
      opts.keepRecord = true;
      got = download(ctx, modelFileURL(*target, target->file), pathIn({"models", target->file}),
                     target->size, *prog, target->name, opts);
    }
    if (!got) {
      if (!ctx.done()) {
        logf("[brain] {} download didn't finish: {} (it resumes on the next start)", target->name,
             got.error().message());
        setStage("failed", "Download paused — it continues next time Tavrin starts.");
      }
      return;
    }
  }
  setStage("waiting", "Switches over at the next quiet moment.");
  if (auto switched = switchBrain(ctx, from, to); !switched) {
    // A cancelled run keeps quiet here, so the user's own model change isn't followed by a failure
    // message.
    if (!ctx.done()) setStage("failed", switched.error().message());
    return;
  }
  setStage("done");
  broadcast("toast",
            Json{{"text", "🧠 Tavrin now thinks with " + target->name + " (" + target->base +
                              ") — smarter, same speed class. Your old brain stays as "
                              "a backup."}});
}

// Checks from the outside in, so the first error names the most basic cause. An error member fails
// the test even with status 200, and a status of 500 without one reads "HTTP 500: null".
Result<void> checkToolTest(int status, const ToolTestReply& reply) {
  if (status != 200 || reply.error) {
    return std::unexpected(Error::unavailable(
        fmt::format("tool test failed (HTTP {}: {})", status, errorText(reply.error))));
  }
  if (reply.choices == 0) return std::unexpected(Error::unavailable("tool test: empty reply"));
  if (!reply.hasToolCall) {
    const std::string_view text = reply.content;
    return std::unexpected(Error::unavailable(
        "tool test: no tool call came back (the engine may not know this model's format): " +
        quoteQ(text.substr(0, prefixBytes(text, 120)))));
  }
  // The arguments are JSON text inside a string and need a parse of their own.
  // {"expression":"21*2"} passes; [] parses but isn't an object, so it counts as malformed.
  auto args = parseJSON(reply.arguments);
  if (reply.name != tool_name::kCalculate || !args || !args->is_object()) {
    return std::unexpected(Error::unavailable(
        fmt::format("tool test: malformed tool call {}({})", reply.name, reply.arguments)));
  }
  // Just a non-blank text is asked for: " " fails, while another expression than 21*2 passes, as
  // the test is about the call's form and not the sum.
  const Json* expr = member(*args, "expression");
  if (expr == nullptr || !expr->is_string() ||
      trimSpace(expr->get_ref<const std::string&>()).empty()) {
    return std::unexpected(
        Error::unavailable("tool test: tool call without its argument: " + reply.arguments));
  }
  return {};
}

// Stops at the first part that is absent or of the wrong type and returns what it has so far,
// leaving the verdict to checkToolTest. For example {"choices":[]} gives 0 choices and ends there
// as "empty reply".
std::optional<ToolTestReply> toolTestReplyFrom(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  ToolTestReply r;
  // Read before the choices, because an error answer may carry none and would otherwise lose its
  // message.
  if (const Json* e = member(*j, "error")) r.error = *e;
  const Json* choices = member(*j, "choices");
  if (choices == nullptr || !choices->is_array()) return r;
  r.choices = static_cast<int>(choices->size());
  if (choices->empty() || !(*choices)[0].is_object()) return r;
  const Json* msg = member((*choices)[0], "message");
  if (msg == nullptr || !msg->is_object()) return r;
  readString(*msg, "content", r.content);
  const Json* calls = member(*msg, "tool_calls");
  if (calls == nullptr || !calls->is_array() || calls->empty()) return r;
  // Set before the function is read, so a call without a usable function is reported as malformed
  // and not as absent.
  r.hasToolCall = true;
  if (const Json* fn = member((*calls)[0], "function"); fn != nullptr && fn->is_object()) {
    readString(*fn, "name", r.name);
    readString(*fn, "arguments", r.arguments);
  }
  return r;
}

Result<void> brainSmokeTest(const Context& ctx, const std::string& baseURL) {
  if (baseURL.empty()) return std::unexpected(Error::unavailable("the engine isn't ready"));
  const Json tool = {
      {"type", "function"},
      {"function",
       {{"name", tool_name::kCalculate},
        {"description", "Evaluate a math expression exactly."},
        {"parameters",
         {{"type", "object"},
          {"required", Json::array({"expression"})},
          {"properties", {{"expression", {{"type", "string"}, {"description", "e.g. 21*2"}}}}}}}}}};
  Json body = Json::object();
  body["model"] = "tavrin";
  body["max_tokens"] = 200;
  body["reasoning_effort"] = "none";
  body["temperature"] = 0.2;
  body["messages"] =
      Json::array({Json{{"role", "user"}, {"content", "What is 21*2? Use the calculate tool."}}});
  body["tools"] = Json::array({tool});
  // Demands a tool call, so an answer without one points to the engine's handling of the model's
  // format and not to the model's choice.
  body["tool_choice"] = "required";

  HttpRequest req;
  req.method = "POST";
  req.url = baseURL + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = toJSON(body);
  req.timeout = enginePace().smokeTestLimit;
  // The request doesn't ask for streaming, so the headers may come only once the whole answer is
  // made; they get the full limit too.
  req.headerTimeout = req.timeout;
  req.direct = true;
  addEngineKey(req);
  auto res = httpClient().send(ctx, req);
  if (!res) {
    // Keeps the transport error's code and adds to the text only, so callers can still tell the
    // kinds of failure apart.
    return std::unexpected(Error(res.error().code(), "tool test: " + res.error().message()));
  }
  // The body is read before the status is judged, so a JSON error answer keeps its message; an
  // HTML page with status 502 ends as "unreadable reply (HTTP 502)".
  auto reply = toolTestReplyFrom(res->body);
  if (!reply) {
    return std::unexpected(
        Error::unavailable(fmt::format("tool test: unreadable reply (HTTP {})", res->status)));
  }
  return checkToolTest(res->status, *reply);
}

void resetBrainUpgradeForTest() {
  Upgrade& u = upgrade();
  std::lock_guard lock(u.mu);
  u.target.clear();
  u.stage.clear();
  u.note.clear();
  u.prog.reset();
}

}  // namespace tavrin
