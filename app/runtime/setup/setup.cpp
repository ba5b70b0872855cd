#include "runtime/setup/setup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/env_switches.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "fetch/download.h"
#include "http/event_hub.h"
#include "http/state_broadcast.h"
#include "runtime/catalog/catalog.h"
#include "runtime/catalog/model_files.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_args.h"
#include "runtime/hardware/hardware.h"
#include "runtime/install/engine_install.h"
#include "runtime/install/variants.h"
#include "runtime/setup_progress.h"
#include "runtime/upgrade/brain_upgrade.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "store/settings_save.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

struct SetupLock {
  std::mutex mu;
  CancelFn cancel;  // guarded by mu; set exactly while a job runs
};

SetupLock& setupLock() {
  static auto* s = new SetupLock();  // never freed: jobs may run during exit
  return *s;
}

std::function<void(std::string_view)>& stageHook() {
  static auto* hook = new std::function<void(std::string_view)>;  // set by tests only
  return *hook;
}

void enterStage(Progress& p, std::string_view stage) {
  if (stageHook()) stageHook()(stage);
  p.set([&](ProgressState& s) { s.stage = stage; });
}

// The record is read and sent under one lock: the ticker's events and the job's leave in the order
// they were read, so the last one a page gets is never older than the one before it.
void broadcastSetup() {
  static auto* mu = new std::mutex();  // never freed: jobs may run during exit
  std::lock_guard lock(*mu);
  broadcast("setup", setupSnapshot());
}

// Installs the build for `variant`, falling back to simpler builds; stores the variant that
// installed. Returns the executable.
Result<std::string> installBuild(const Context& ctx, std::string variant, Progress& p) {
  auto exe = installEngineBuild(ctx, variant, p, false);
  if (!exe && variant != "cpu") {
    p.logf("GPU engine install failed ({}) — trying Vulkan/CPU", exe.error().message());
    const std::vector<std::string> chain = fallbackChain(variant);
    for (size_t i = 1; i < chain.size() && !exe; ++i) {
      // A cancelled job tries nothing more: every further install would fail the same way.
      if (ctx.done()) return fail(*ctx.err());
      exe = installEngineBuild(ctx, chain[i], p, false);
      if (exe) variant = chain[i];
    }
  }
  if (!exe) return fail(exe.error());
  if (auto saved = saveSettings([&](Settings& s) { s.engine_installed = variant; }); !saved) {
    return fail(saved.error());
  }
  std::vector<GPU> devices = listDevices(*exe);
  if (!devices.empty()) {
    p.logf("Engine sees: {} ({} MB)", devices.front().name, devices.front().vram_mb);
  }
  return exe;
}

Result<void> fetchFile(const Context& ctx, const ModelSpec& m, const std::string& file,
                       const std::string& dest, int64_t size, Progress& p,
                       const std::string& label) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
  DownloadOptions opts;
  opts.keepRecord = true;
  return download(ctx, modelFileURL(m, file), dest, size, p, label, opts);
}

// The work of the job: the model server's build, the model and its vision module, then the
// start; an error fails it.
Result<void> setupSteps(const Context& ctx, const std::string& id, Progress& p) {
  const ModelSpec* m = modelByID(id);
  if (!m) return fail(Error::invalid("unknown model " + quoteQ(id)));

  chatEngine().Stop();
  const Hardware hw = detectHardware(true);
  if (!envSwitchOn(EnvSwitch::kEngineBin)) {
    auto exe = installBuild(ctx, pickVariant(hw), p);
    if (!exe) return fail(exe.error());
  }

  enterStage(p, "model");
  p.logf("Downloading {} ({}, {})", m->name, m->base, humanBytes(m->size));
  const bool ownModel = !envSwitchOn(EnvSwitch::kModelPath);
  if (ownModel) {
    auto got = fetchFile(ctx, *m, m->file, pathIn({"models", m->file}), m->size, p, m->name);
    if (!got) return fail(got.error());
  }

  if (getSettings().vision && !m->mmproj.empty() && ownModel) {
    enterStage(p, "vision");
    p.logf("Downloading vision module ({})", humanBytes(m->mmproj_size));
    auto got = fetchFile(ctx, *m, m->mmproj, mmprojPath(*m), m->mmproj_size, p, "Vision");
    if (!got) {
      p.logf("Vision download failed ({}) — continuing without image understanding",
             got.error().message());
    }
  }

  if (auto saved = saveSettings([&](Settings& s) {
        s.model_id = m->id;
        s.setup_done = true;
      });
      !saved) {
    return fail(saved.error());
  }

  enterStage(p, "loading");
  p.set([](ProgressState& s) {
    s.item = "Waking Tavrin up";
    s.speed = 0;
  });
  p.logf("Loading the model into memory…");
  broadcastSetup();
  if (auto started = chatEngine().Start(ctx, &p); !started) return fail(started.error());

  enterStage(p, "done");
  p.set([](ProgressState& s) { s.running = false; });
  p.logf("Tavrin is ready.");
  broadcastSetup();
  broadcastState();
  return {};
}

// What the wizard shows for a failed job. A download site that could not be reached (a name that
// does not resolve, a refused or timed-out connection: offline, or the site is down) or that
// dropped the connection is said in the owner's words; the wire text (curl's, with the address)
// stays in the log. An answer with an error status keeps its own text. Only the download stages
// map it: a refused connection while loading is the local model server's.
std::string shownError(const Error& e, std::string_view stage) {
  const bool notReached = e.is(ErrorCode::kUnreachable) || e.is(ErrorCode::kPeerDown);
  if (notReached && (stage == "engine" || stage == "model")) {
    return "Couldn't reach the download site — is this PC online?";
  }
  return e.message();
}

void failJob(Progress& p, const Error& error) {
  std::string shown;
  p.set([&](ProgressState& s) {
    shown = shownError(error, s.stage);
    s.error = shown;
    s.running = false;
  });
  p.logf("Stopped: {}", error.message());
  broadcastSetup();
}

void crashed(Progress& p, const std::string& what) {
  logf("[setup] PANIC: {}", what);
  p.set([&](ProgressState& s) {
    s.error = "internal error: " + what;
    s.running = false;
  });
  broadcastSetup();
}

}  // namespace

void runSetup(const std::string& id, const Context& parent) {
  auto [ctx, cancel] = withCancel(parent);
  {
    SetupLock& l = setupLock();
    std::lock_guard lock(l.mu);
    if (l.cancel) return;  // a job is running
    l.cancel = cancel;
  }
  Progress& p = setupProgress();
  setSetupModel(id);
  p.set([](ProgressState& s) {
    s.stage = "engine";
    s.running = true;
    s.item.clear();
    s.done = 0;
    s.total = 0;
    s.speed = 0;
    s.eta = 0;
    s.error.clear();
  });

  auto [tick, stopTicking] = withCancel(Context());
  std::thread ticker;
  try {
    ticker = startThread([tick = tick] {
      while (sleepFor(tick, 1s)) broadcastSetup();
    });
    if (stageHook()) stageHook()("engine");
    if (auto r = setupSteps(ctx, id, p); !r) failJob(p, r.error());
  } catch (const std::exception& e) {
    crashed(p, e.what());
  } catch (...) {
    crashed(p, "unknown exception");
  }
  stopTicking();
  if (ticker.joinable()) ticker.join();
  {
    SetupLock& l = setupLock();
    std::lock_guard lock(l.mu);
    l.cancel = nullptr;
  }
  cancel();
}

SetupRequest setupRequestFrom(const Json& body) {
  SetupRequest r;
  readString(body, "model_id", r.model_id);
  bool vision = false;
  if (readBool(body, "vision", vision)) r.vision = vision;
  readString(body, "user_name", r.user_name);
  return r;
}

void startSetup(const SetupRequest& req) {
  std::string id = req.model_id;
  if (id.empty()) id = recommend(detectHardware(false)).id;
  if (modelByID(id)) pinBrainChoice(id);
  const std::string name(trimSpace(req.user_name));
  updateSettings([&](Settings& s) {
    if (req.vision) s.vision = *req.vision;
    if (!name.empty()) s.user_name = name;
  });
  startSetupJob(id);
}

void startSetupJob(const std::string& id) {
  setupTasks().start("setup", [id](const Context& ctx) { runSetup(id, ctx); });
}

TaskGroup& setupTasks() {
  static auto* tasks = new TaskGroup();  // never freed: closed at shutdown
  return *tasks;
}

void cancelSetup() {
  SetupLock& l = setupLock();
  std::lock_guard lock(l.mu);
  // The cancel function only marks the context; it takes no lock of ours.
  if (l.cancel) l.cancel();
}

bool setupJobActive() {
  SetupLock& l = setupLock();
  std::lock_guard lock(l.mu);
  return static_cast<bool>(l.cancel);
}

void setSetupStageHookForTest(std::function<void(std::string_view)> hook) {
  stageHook() = std::move(hook);
}

}  // namespace tavrin
