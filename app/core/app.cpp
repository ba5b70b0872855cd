#include "core/app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/growth.h"
#include "core/event_hub.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/data_dir.h"
#include "core/desktop.h"
#include "core/flags.h"
#include "core/http_server.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/pace.h"
#include "core/settings.h"
#include "core/updates.h"
#include "images/housekeeping.h"
#include "images/image_engine.h"
#include "media/loops.h"
#include "media/messaging.h"
#include "missions/mission.h"
#include "missions/posts.h"
#include "missions/worker.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "runtime/brain_gate.h"
#include "runtime/catalog.h"
#include "runtime/engine.h"
#include "runtime/engine_seams.h"
#include "sites/shares.h"
#include "tools/knowledge.h"
#include "tools/mcp_manager.h"
#include "tools/tool_table.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Written by start-up before the HTTP server and the tasks start; read from any thread after.
std::atomic<bool> gHeadless{false};

// Closed exactly once by requestQuit; the main thread waits on it.
Channel<int>& quitRequest() {
  static auto* ch = new Channel<int>(1);  // never freed: threads outlive statics
  return *ch;
}
std::once_flag gQuitOnce;

// The background tasks run until the process ends; their context never ends.
const Context kForever = Context::background();

// Runs `fn` in a detached thread of its own. An exception escaping it is logged, not fatal.
void startTask(const char* name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("[task] {}: internal error: {}", name, e.what());
    }
  }).detach();
}

// Runs `fn` once after `delay`.
void startDelayed(const char* name, std::chrono::seconds delay, std::function<void()> fn) {
  startTask(name, [delay, fn = std::move(fn)] {
    if (sleepFor(kForever, delay)) fn();
  });
}

std::string portFilePath() { return pathIn({"tavrin.port"}); }

// The brain-start job: start the model server when setup is done and the model is there (or an
// outside model or server is configured).
void brainStartJob() {
  Settings s = getSettings();
  if (!s.setup_done) return;
  const ModelSpec* model = modelByID(s.model_id);
  if (!model) return;
  auto envSet = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (modelDownloaded(*model) || envSet("TAVRIN_MODEL_PATH") || envSet("TAVRIN_ENGINE_URL")) {
    startBrainWithRetry();
  }
}

// Step 14: every background task, in this order.
void startBackgroundTasks() {
  startTask("knowledge", [] { knowledge(); });
  startTask("missions", [] { missionWorker(kForever); });
  startTask("ceo", [] { ceoLoop(kForever); });
  startTask("video", [] { videoLoop(kForever); });
  startTask("autopost", [] { autopostLoop(kForever); });
  startTask("update", [] { updateLoop(kForever); });
  startTask("growth", [] { growthLoop(kForever); });
  startMessaging();
  startTask("images-idle", [] { imageIdleLoop(kForever); });
  startTask("instance-guard", [] { guardSingleInstance(kForever); });
  startDelayed("copies", 8s, [] { oneTavrin(); });
  startDelayed("brain-upgrade", testPace() ? 2s : 40s, [] { brainAutoUpgrade(); });
  startDelayed("images-housekeeping", 30s, [] {
    fixOldMockups();
    cleanupImageFiles();
    imageAutoUpgrade();
  });
  startTask("mcp", [] { mcpManager().reload(); });
  startTask("brain-start", [] { brainStartJob(); });
}

// Removes the port file unless it names another instance's port by now (one that took our place
// rewrites it, and must not lose it to our shutdown).
void removePortFile() {
  std::string path = portFilePath();
  auto text = readFile(path);
  if (text && *text != std::to_string(listenPort())) return;
  std::remove(path.c_str());
}

void shutdown() {
  logf("shutting down");
  chatEngine().Stop();
  mcpManager().stopAll();
  stopAllShares();
  imageEngine().stop();
  removePortFile();
  shutdownHttpServer(2000ms);
  // What is left of the children that die with the program (the keep-awake inhibitor, and any a
  // stop above missed) goes now, before the process ends.
  killAllChildren();
}

}  // namespace

const std::string& appVersion() {
  static const auto* v = new std::string(TAVRIN_VERSION);
  return *v;
}

bool headlessMode() { return gHeadless.load(std::memory_order_relaxed); }

void requestQuit() {
  std::call_once(gQuitOnce, [] { quitRequest().close(); });
}

bool quitRequested() { return quitRequest().closed(); }

bool hasActiveAutopilot() {
  for (const Mission& m : listMissions()) {
    if (m.autopilot && (m.status == "running" || m.status == "planning")) return true;
  }
  return false;
}

void initProgram() {
  initSettings();
  eventHub();  // created now: its last-left time starts at program start
  startKeepAwakeThread();
  fillEditionPrompts();
  assembleTools();
  startPostFlusher(kForever);
}

int runApp(int argc, char** argv) {
  // 1. The command line.
  std::string program = argc > 0 ? argv[0] : "tavrin";
  FlagParse parsed = parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.error) {
    fmt::print(stderr, "{}\n{}", *parsed.error, flagUsage(program));
    return 2;
  }
  if (parsed.help) {
    fmt::print(stderr, "{}", flagUsage(program));
    return 0;
  }
  const Flags& flags = parsed.flags;
  gHeadless = flags.headless;

  // 2-5. Data directory, log, crash log, settings.
  ensureDirs();
  if (auto ok = checkDataDir(); !ok) {
    fatalBox("Tavrin couldn't use its data folder: " + ok.error().message());
    return 1;
  }
  initLog();
  initCrashLog();
  if (int n = removeStaleTemporaries(); n > 0) {
    logf("removed {} temporary files left by an earlier run", n);
  }
  loadSettings();

  // 6.
  logf("Tavrin {} starting, data dir {}", appVersion(), dataDir());

  // 7. A background start goes on only for an active autopilot that no other instance serves.
  if (flags.background) {
    if (!hasActiveAutopilot() || instanceRunning()) return 0;
    gHeadless = true;
    logf("background start: resuming Zivudirad");
  }

  // 8. Hand over to a running instance, or replace an older one.
  if (!headlessMode() && existingInstance()) return 0;

  // 9-11. Listen, remember the port, write the port file.
  auto fd = listen(flags.port);
  if (!fd) {
    fatalBox("Tavrin couldn't open a local port: " + fd.error().message());
    return 1;
  }
  setListenPort(localPort(*fd));
  (void)writeFileAtomic(portFilePath(), std::to_string(listenPort()));

  // 12-13. Serve.
  startHttpServer(*fd);
  std::string address = fmt::format("http://127.0.0.1:{}/", listenPort());
  logf("listening on {}", address);
  fmt::print(stderr, "Tavrin {} listening on {}\n", appVersion(), address);

  // 14.
  startBackgroundTasks();

  // 15-16.
  if (!headlessMode()) {
    openWindow();
    startTask("presence", [] { watchPresence(kForever); });
  }
  startTask("keep-awake", [] { keepAwakeLoop(kForever); });
  syncAutostart();

  // 17. SIGINT and SIGTERM are blocked in every thread; one waiter takes them and turns them into
  // the same quit request the other paths use.
  startTask("signals", [] {
    waitQuitSignal();
    requestQuit();
  });
  quitRequest().recv();

  shutdown();
  return 0;
}

}  // namespace tavrin
