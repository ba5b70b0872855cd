/*
 * Picks an engine build, profile and vision setting for the chosen model and tries combinations
 * until a server starts, then tracks, reports and stops it. Start and runExclusive both go through
 * runStart, which queues on startMu_ and passes a cancellable context to the body; startWalk does
 * the trying, and runExclusive lends the slot to a caller that starts servers itself. Stop does
 * not queue: it raises stopGen_, cancels the current start and then takes the process. The state
 * fields are guarded by mu_, which is released before broadcasts, hooks and waits. Where both
 * locks are needed, startMu_ is taken first.
 */
#include "runtime/engine/engine.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/env_switches.h"
#include "base/log.h"
#include "http/event_hub.h"
#include "net/http_client.h"
#include "platform/tcp_socket.h"
#include "runtime/catalog/model_files.h"
#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine_args.h"
#include "runtime/engine/engine_internal.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/engine_output.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/engine/prompt_cache.h"
#include "runtime/image_swap.h"
#include "runtime/install/engine_install.h"
#include "runtime/install/engine_variants.h"
#include "runtime/install/variants.h"
#include "store/settings.h"

namespace tavrin {
namespace {

bool fileExists(const std::string& path) {
  // The error_code overload does not throw: a missing or unreadable path, like a directory, counts
  // as no file.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string variantLabel(const std::string& id) {
  const VariantSpec* v = findVariant(id);
  return v && !v->label.empty() ? v->label : id;
}

// An empty or "auto" setting accepts whatever value is offered; a fixed one accepts only itself,
// so "cpu" turns down "vulkan".
bool autoOr(const std::string& setting, const std::string& value) {
  return setting.empty() || setting == "auto" || setting == value;
}

// The stored tuning winner for `key` when it may be used with `variant` (see Start).
std::optional<EngineProfile> tunedBest(const Settings& s, const std::string& key,
                                       const std::string& variant) {
  auto it = s.tuned.find(key);
  if (it == s.tuned.end()) return std::nullopt;
  // A stored entry without a usable `best` counts as no tuning, so the start goes on with the
  // usual profiles.
  const Json* best = member(it->second, "best");
  if (!best || !best->is_object()) return std::nullopt;
  EngineProfile p;
  from_json(*best, p);
  if (p.variant.empty()) return std::nullopt;
  // Custom binaries and installable builds do not mix. A "custom" winner is dropped for "cpu", but
  // a "vulkan" winner passes for "cpu", since neither is custom; the winner may thus name another
  // variant than the one picked.
  if ((p.variant == "custom") != (variant == "custom")) return std::nullopt;
  if (!autoOr(s.engine_variant, p.variant)) return std::nullopt;
  return p;
}

}  // namespace

Engine::Engine() = default;

Engine::~Engine() {
  // The process is ended first; then true makes the join include supervisors that have not
  // finished, so none outlives the engine's members.
  Stop();
  joinFinishedSupervisors(true);
}

// Created on first use and not deleted, so ~Engine does not run for it at exit and late users
// still find it. Ending the server at shutdown is therefore up to close() or Stop().
Engine& chatEngine() {
  static auto* e = new Engine();
  return *e;
}

uint64_t Engine::stopGeneration() const {
  std::lock_guard lock(mu_);
  return stopGen_;
}

// On success returns holding startMu_ with `cancel` registered, and the caller owes an endStart;
// on failure nothing is held. If gen was read as 4 and a Stop raises stopGen_ to 5, a queued start
// notices at its next wake-up and fails as cancelled.
Result<void> Engine::beginStart(const Context& ctx, uint64_t gen, const CancelFn& cancel) {
  auto givenUp = [&]() -> std::optional<Error> {  // REQUIRES: mu_ held
    // Comes first because close() also raises the generation, and the caller should learn of the
    // shutdown rather than of a plain cancel.
    if (closed_) return Error(ErrorCode::kCanceled, "shutting down");
    if (stopGen_ != gen) return Error::canceled();
    return ctx.err();
  };
  {
    std::lock_guard lock(mu_);
    ++queuedStarts_;
  }
  bool locked = false;
  while (!locked) {
    // Short timed tries instead of one blocking lock, so that a queued start can notice a Stop, a
    // close or the end of its context while another start holds the mutex.
    locked = startMu_.try_lock_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu_);
    if (!locked && givenUp()) break;
  }
  std::optional<Error> why;
  {
    std::lock_guard lock(mu_);
    --queuedStarts_;
    why = givenUp();
    // Registered in the same section that checks the generation: a Stop either came before (and
    // is seen here) or comes after and finds the cancel function.
    if (!why) {
      startCancel_ = cancel;
      startGen_ = gen;
    }
  }
  if (!why) return {};
  // The lock may have been won just as the start was given up, so it has to be handed back here.
  if (locked) startMu_.unlock();
  return fail(*why);
}

void Engine::endStart() {
  {
    // Cleared while startMu_ is still held; after the unlock the next start may have registered
    // its own cancel function, which this would wipe out.
    std::lock_guard lock(mu_);
    startCancel_ = nullptr;
  }
  startMu_.unlock();
}

Result<void> Engine::runStart(const Context& callerCtx,
                              const std::function<Result<void>(const Context&)>& body) {
  // Read before queuing, so a Stop that comes while this start is still waiting ends it too.
  const uint64_t gen = stopGeneration();
  auto [ctx, cancel] = withCancel(callerCtx);
  if (auto ok = beginStart(ctx, gen, cancel); !ok) {
    cancel();
    return ok;
  }
  // Created only after beginStart succeeded; the destructor gives the slot back even if the body
  // throws.
  struct EndStart {
    Engine* e;
    ~EndStart() { e->endStart(); }
  } endStart{this};
  auto r = body(ctx);
  cancel();
  return r;
}

// Stops the running server, then leaves it to the body what to start; nothing is started again
// afterwards.
Result<void> Engine::runExclusive(
    const Context& callerCtx, const std::function<Result<void>(const Context&, Exclusive&)>& body) {
  return runStart(callerCtx, [&](const Context& ctx) -> Result<void> {
    stopProcess();
    Exclusive held(*this);
    auto r = body(ctx, held);
    // An ended context outweighs the body's result, so a run cut short cannot pass as a success.
    if (ctx.done()) return fail(*ctx.err());
    return r;
  });
}

Result<void> Engine::Exclusive::startOnce(const Context& ctx, const std::string& exe,
                                          const std::string& variant, const ModelSpec& row,
                                          bool vision, const EngineProfile* profile) {
  // Needs startMu_, which runExclusive holds while the body runs; the handle must not be used
  // after that.
  return e_.startOnceLocked(ctx, exe, variant, row, vision, profile);
}

// Ends the current server without raising stopGen_, so the run can go on with the next one;
// Engine::Stop would end the run as well.
void Engine::Exclusive::stop() { e_.stopProcess(); }

int Engine::Exclusive::port() const {
  std::lock_guard lock(e_.mu_);
  // port_ keeps its last value after the process is gone, so cmd_ decides whether it still counts.
  return e_.cmd_ ? e_.port_ : 0;
}

Result<void> Engine::Start(const Context& callerCtx, Progress* progress) {
  return runStart(callerCtx, [&](const Context& ctx) -> Result<void> {
    // Checked after the start began: a step-aside that marks the swap later also stops the engine,
    // which ends this start.
    if (imageEngine().isSwapped()) {
      return fail(ErrorCode::kConflict, "the memory is lent to a drawing");
    }
    Progress own;
    return startWalk(ctx, progress ? *progress : own);
  });
}

// Requires startMu_. Goes through the variants, the profiles of each and vision on and off, and
// returns at the first that starts. With vision, one variant with a smart and a plain profile
// gives up to four attempts, in the order smart on, smart off, plain on, plain off.
Result<void> Engine::startWalk(const Context& ctx, Progress& progress) {
  // Whatever runs goes first.
  stopProcess();

  // An outside server: nothing to start.
  Settings s = getSettings();
  if (envSwitchOn(EnvSwitch::kEngineURL)) {
    {
      std::lock_guard lock(mu_);
      // Fixed values, as this path starts no process and does not ask the outside server for its
      // properties.
      nCtx_ = 32768;
      vision_ = true;
      variant_ = "external";
      modelID_ = s.model_id;
    }
    setStatus("ready", "");
    return {};
  }

  // The model and its file.
  const ModelSpec* row = modelByID(s.model_id);
  if (!row) return fail(ErrorCode::kInvalidArgument, "no model selected");
  std::string model = modelPath(*row);
  if (!fileExists(model)) return fail(ErrorCode::kNotFound, "model file missing: " + model);

  // Hardware, variant and the variants to fall back on.
  Hardware hw = hardware();
  const bool custom = envSwitchOn(EnvSwitch::kEngineBin);
  std::string variant;
  if (custom) {
    variant = "custom";
  } else if (!s.engine_installed.empty() && autoOr(s.engine_variant, s.engine_installed)) {
    variant = s.engine_installed;
  } else {
    variant = pickVariant(hw);
  }
  std::vector<std::string> variants =
      custom ? std::vector<std::string>{"custom"} : fallbackChain(variant);

  // Vision.
  bool vision = s.vision && fileExists(mmprojPath(*row));
  // Without a usable graphics card vision needs 12288 MB: 12287 turns it off, 12288 keeps it.
  if (vision && !bestGPU(hw) && hw.ram_total_mb < 12288) {
    vision = false;
    logf("[engine] vision skipped: CPU-only with {} MB RAM", hw.ram_total_mb);
  }

  // The tuned winner goes first.
  const std::string key = tuneKey(*row, hw);
  std::optional<EngineProfile> tuned = tunedBest(s, key, variant);
  if (tuned) {
    // Removed before it is put in front, so the winner's variant is not tried twice: a, b, c with
    // winner b becomes b, a, c.
    std::erase(variants, tuned->variant);
    variants.insert(variants.begin(), tuned->variant);
  }

  // Each variant: update or install, then its profiles, each with vision on and off.
  std::optional<Error> lastErr;
  for (const std::string& v : variants) {
    if (ctx.done()) return fail(*ctx.err());
    const std::string label = variantLabel(v);
    std::optional<std::string> exe = installedEngine(v);
    int have = engineBuildNum(v);
    // A build number of 0 or less does not force an update. With min_build 5000, a build of 4999
    // is updated, while 5000 and 0 are left alone.
    if (exe && row->min_build > 0 && have > 0 && have < row->min_build && !custom) {
      logf("[engine] {} needs llama.cpp b{} or newer (have b{}) — updating the engine", row->name,
           row->min_build, have);
      setStatus("loading", "Updating the " + label + " engine…");
      auto updated = installEngineBuild(ctx, v, progress, true);
      if (updated) {
        exe = *updated;
      } else {
        // Unless the start was cancelled, a failed update is not fatal: `exe` still names the
        // installed engine.
        if (ctx.done()) return fail(*ctx.err());
        logf("[engine] engine update failed: {} — trying the installed one",
             updated.error().message());
      }
    }
    if (!exe) {
      setStatus("loading", "Installing " + label + " engine…");
      auto installed = installEngine(ctx, v, progress);
      if (!installed) {
        // A cancelled start is not a broken build: stop here rather than install the next one.
        if (ctx.done()) return fail(*ctx.err());
        logf("[engine] install {} failed: {}", v, installed.error().message());
        lastErr = installed.error();
        continue;
      }
      exe = *installed;
    }

    std::vector<EngineProfile> profiles;
    // The winner belongs to one variant and goes first there; the other variants get only the
    // smart and the plain profile.
    if (tuned && tuned->variant == v) profiles.push_back(*tuned);
    profiles.push_back(smartProfile(v, hw));
    profiles.push_back(plainProfile(v));
    const std::vector<bool> visions =
        vision ? std::vector<bool>{true, false} : std::vector<bool>{false};
    bool prevPlain = false;
    for (const EngineProfile& p : profiles) {
      // If the smart profile is itself plain, the plain one after it would repeat the same
      // attempt. Only neighbours are compared.
      if (p.plain && prevPlain) continue;
      prevPlain = p.plain;
      for (bool vis : visions) {
        setStatus("loading", fmt::format("Loading {} into memory ({})…", row->name, label));
        logf("[engine] starting {} variant={} vision={} profile={}", row->id, v, vis, p.name);
        auto r = startOnceLocked(ctx, *exe, v, *row, vis, &p);
        // A second chance only for the plain profile on "cpu" with a full_attn model. Turning the
        // compact cache off also makes this condition false for later attempts, so the retry is
        // not repeated.
        if (!r && p.plain && v == "cpu" && row->full_attn && !compactCacheOff() && !ctx.done()) {
          logf("[engine] {} didn't start with the compact memory cache ({}) — retrying without it",
               row->id, r.error().message());
          setCompactCacheOff(true);
          stopProcess();
          r = startOnceLocked(ctx, *exe, v, *row, vis, &p);
        }
        if (r) {
          if (v != "custom") {
            // Recorded only after a start that worked, because later starts prefer this variant.
            // "custom" is no installable build and would mislead them.
            updateSettings([&](Settings& st) { st.engine_installed = v; });
          }
          if (auto ready = markReady(ctx); !ready) {
            // It ended before it was marked ready: a crash.
            if (!ctx.done() && !ready.error().is(ErrorCode::kCanceled)) return ready;
            stopProcess();
            return fail(ctx.err().value_or(ready.error()));
          }
          prewarmAsync();
          int port;
          int64_t nCtx;
          std::string offload;
          {
            std::lock_guard lock(mu_);
            port = port_;
            nCtx = nCtx_;
            offload = offload_;
          }
          logf("[engine] ready on port {} ({}, {}, ctx {}, {})", port, v, p.name, nCtx, offload);
          // Only begins a task. The tuning run itself needs startMu_, still held here, so it
          // cannot stop this server before Start has returned the slot.
          maybeAutoTune(key);
          return {};
        }
        logf("[engine] {} vision={} profile={} failed: {}", v, vis, p.name, r.error().message());
        // Clears away what the failed attempt left before the next one needs the memory.
        stopProcess();
        if (ctx.done()) return fail(*ctx.err());
        lastErr = r.error();
      }
    }
  }

  // Nothing worked.
  Error err = lastErr ? *lastErr : Error(ErrorCode::kUnavailable, "no engine build to try");
  setStatus("error", "Couldn't start the engine: " + err.message());
  return fail(err);
}

// Checks and marking share one section under mu_, so neither a Stop nor an exit can slip in
// between. Returns an error when the process is already gone, after reporting the crash.
Result<void> Engine::markReady(const Context& ctx) {
  bool live = false;
  {
    std::lock_guard lock(mu_);
    // Stop cancels ctx before it takes the process, so a process gone with ctx still live ended
    // by itself; the exit watcher saw it before it was marked live and left it to us.
    if (ctx.done()) return fail(*ctx.err());
    // A Stop that has counted but not yet cancelled ctx: this server is about to be ended.
    if (stopGen_ != startGen_) return fail(Error::canceled());
    if (cmd_) {
      cmd_->live = true;
      status_ = "ready";
      message_.clear();
      live = true;
    }
  }
  if (live) {
    broadcast("engine", snapshot());
    return {};
  }
  std::string why = lastLine(lastLines(12));
  crashed(lastLine(lastLines(5)));
  return fail(ErrorCode::kUnavailable, "engine exited: " + why);
}

// Must be called without mu_, which it takes itself. When markReady calls it, startMu_ is held, so
// the hook must not start the engine on the same thread.
void Engine::crashed(const std::string& line) {
  crashes_.fetch_add(1);
  setStatus("error", "The engine stopped unexpectedly. " + line);
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Copied so that it runs outside mu_ and may call engine methods that take that lock.
    hook = crashHook_;
  }
  if (hook) hook();
}

void Engine::Stop() {
  CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    // The order matters: the raised generation catches starts still queued, the cancel keeps the
    // running one from trying its next fallback, and only then does the process go.
    ++stopGen_;
    cancel = startCancel_;
  }
  if (cancel) cancel();
  stopProcess();
}

void Engine::close() {
  {
    std::lock_guard lock(mu_);
    // Set before the Stop, so a start arriving afterwards is refused; nothing here clears it
    // again.
    closed_ = true;
  }
  Stop();
}

void Engine::setCrashHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  crashHook_ = std::move(hook);
}

void Engine::stopProcess() {
  std::shared_ptr<EngineAttempt> a;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock, so of two concurrent callers only one gets the process to kill.
    // The wait for its exit is limited by stopWait and runs without mu_.
    a = std::move(cmd_);
    cmd_.reset();
  }
  if (a) {
    a->child->kill();
    a->exited.waitUntil(Context(), std::chrono::steady_clock::now() + enginePace().stopWait);
  }
  std::lock_guard lock(mu_);
  // An "error" status stays, so clearing up after a failure does not hide it.
  if (status_ != "error") status_ = "stopped";
}

void Engine::setStatus(const std::string& status, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
    message_ = message;
  }
  // After the block has released mu_, because snapshot() locks it again.
  broadcast("engine", snapshot());
}

Json Engine::snapshot() const {
  Json j = Json::object();
  {
    std::lock_guard lock(mu_);
    j["status"] = status_;
    j["message"] = message_;
    j["variant"] = variant_;
    j["model_id"] = modelID_;
    j["n_ctx"] = nCtx_;
    j["vision"] = vision_;
    j["offload"] = offload_;
    j["build"] = build_;
    j["last_tps"] = lastTPS_;
    Json p;
    to_json(p, profile_);
    j["profile"] = std::move(p);
  }
  j["tuning"] = tuningActive();
  return j;
}

std::string Engine::baseURL() const {
  std::string ext = envSwitchText(EnvSwitch::kEngineURL);
  // The outside address applies whatever the status is. For the engine's own server an empty
  // result means that none is ready.
  if (!ext.empty()) return ext;
  std::lock_guard lock(mu_);
  if (status_ != "ready" || port_ <= 0) return "";
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::string Engine::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// A negative n is turned into 0 first, as the cast would make it a huge count and return the whole
// log.
std::string Engine::tail(int n) const { return lastLines(n > 0 ? static_cast<size_t>(n) : 0); }

std::string Engine::lastLines(size_t n) const {
  std::lock_guard lock(mu_);
  // Compared before subtracting, as the sizes are unsigned: 20 lines with n = 12 start at index 8,
  // 5 lines start at 0.
  size_t from = logs_.size() > n ? logs_.size() - n : 0;
  std::string out;
  for (size_t i = from; i < logs_.size(); ++i) {
    if (i > from) out += '\n';
    out += logs_[i];
  }
  return out;
}

std::vector<std::string> Engine::loras() const {
  std::lock_guard lock(mu_);
  return loraList_;
}

void Engine::readProps(const std::string& base) {
  HttpRequest req;
  req.url = base + "/props";
  addEngineKey(req);
  req.timeout = enginePace().propsRequestLimit;
  req.headerTimeout = req.timeout;
  auto r = httpClient().send(Context(), req);
  // Failures leave the earlier values as they are, whereas an answer that lacks a member stores 0,
  // false or an empty text for it.
  if (!r || r->status != 200) return;
  auto j = parseJSON(r->body);
  if (!j || !j->is_object()) return;
  int64_t nCtx = 0;
  bool vision = false;
  std::string build;
  if (const Json* g = member(*j, "default_generation_settings")) readInt(*g, "n_ctx", nCtx);
  if (const Json* m = member(*j, "modalities")) readBool(*m, "vision", vision);
  readString(*j, "build_info", build);
  std::lock_guard lock(mu_);
  nCtx_ = nCtx;
  vision_ = vision;
  build_ = build;
}

void Engine::setLastTPS(double tps) {
  std::lock_guard lock(mu_);
  lastTPS_ = tps;
}

void Engine::setHardwareForTest(std::optional<Hardware> hw) {
  std::lock_guard lock(mu_);
  hwForTest_ = std::move(hw);
}

void Engine::setPortPickerForTest(std::function<int()> pick) {
  std::lock_guard lock(mu_);
  portPickerForTest_ = std::move(pick);
}

int Engine::pid() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->child->pid() : 0;
}

int Engine::pidForTest() const { return pid(); }

int Engine::queuedStartsForTest() const {
  std::lock_guard lock(mu_);
  return queuedStarts_;
}

Hardware Engine::hardware() const {
  {
    std::lock_guard lock(mu_);
    // Hardware set by a test replaces the probe; otherwise the probe runs after mu_ has been
    // released.
    if (hwForTest_) return *hwForTest_;
  }
  return detectHardware(false);
}

int Engine::pickPort() const {
  std::function<int()> pick;
  {
    std::lock_guard lock(mu_);
    pick = portPickerForTest_;
  }
  return pick ? pick() : freePort();
}

void Engine::joinFinishedSupervisors(bool all) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(supMu_);
    for (auto it = supervisors_.begin(); it != supervisors_.end();) {
      if (all || it->first->finished.load()) {
        // Moved out under supMu_ and joined when `done` is destroyed at the end, so a slow thread
        // does not keep the lock from others.
        done.push_back(std::move(it->second));
        it = supervisors_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside supMu_.
}

}  // namespace tavrin
