#include "program/app.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_hooks.h"
#include "agent/loop/plan_tool.h"
#include "agent/request/chat_toolset.h"
#include "agent/request/owner_text.h"
#include "agent/request/prompts.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn_registry.h"
#include "agent/upkeep/activity.h"
#include "agent/upkeep/growth.h"
#include "agent/upkeep/watchdog.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/env_switches.h"
#include "base/log.h"
#include "base/pace.h"
#include "base/process_state.h"
#include "base/thread_start.h"
#include "http/event_hub.h"
#include "http/server.h"
#include "http/state_broadcast.h"
#include "images/engine/housekeeping.h"
#include "images/engine/image_server.h"
#include "images/print/image_tools.h"
#include "images/print/mockup_repair.h"
#include "images/print/print_art.h"
#include "images/routes.h"
#include "instance/instance.h"
#include "launch/brand.h"
#include "launch/edit_site.h"
#include "launch/growth.h"
#include "launch/launch.h"
#include "media/phone/messaging.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "media/social/autopost_loop.h"
#include "media/video/make_videos.h"
#include "media/video/video_loop.h"
#include "missions/agent_roles.h"
#include "missions/business/business_tools.h"
#include "missions/business/owner_letter.h"
#include "missions/mission.h"
#include "missions/phone.h"
#include "missions/posts.h"
#include "missions/worker.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/open_path.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/tcp_socket.h"
#include "program/desktop.h"
#include "program/flags.h"
#include "program/routes.h"
#include "program/turn_hooks.h"
#include "program/upcalls.h"
#include "runtime/catalog/catalog.h"
#include "runtime/cloud/own_cloud.h"
#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/prompt_cache.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"
#include "runtime/install/leftovers.h"
#include "runtime/setup/setup.h"
#include "runtime/setup/state_snapshot.h"
#include "runtime/setup/usage.h"
#include "runtime/upgrade/brain_upgrade.h"
#include "sites/build_website.h"
#include "sites/netlify.h"
#include "sites/shares.h"
#include "sites/site_render.h"
#include "sites/site_spec.h"
#include "sites/site_template.h"
#include "store/data_dir.h"
#include "store/log_files.h"
#include "store/settings.h"
#include "store/stored_file.h"
#include "store/workspace_temps.h"
#include "tools/mcp/mcp_manager.h"
#include "tools/table/tool_table.h"
#include "updates/copies.h"
#include "updates/updates.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The background tasks run until the process ends; their context never ends.
const Context kForever = Context::background();

// Ends as shutdown begins, for the tasks that must not start anything past that point.
const WithCancel& quitScope() {
  static auto* q = new WithCancel(withCancel(Context()));  // never freed: threads outlive statics
  return *q;
}

// Runs `fn` in a detached thread of its own. An exception escaping it is logged, not fatal.
void startTask(const char* name, std::function<void()> fn) {
  startThread([name, fn = std::move(fn)] {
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

// The brain-start job: start the model server when setup is done and the model is there (or an
// outside model or server is configured). Gives up when `quit` ends.
void brainStartJob(const Context& quit) {
  Settings s = getSettings();
  if (!s.setup_done) return;
  const ModelSpec* model = modelByID(s.model_id);
  if (!model) return;
  if (modelDownloaded(*model) || envSwitchOn(EnvSwitch::kModelPath) ||
      envSwitchOn(EnvSwitch::kEngineURL)) {
    startBrainWithRetry(quit);
  }
}

// Every background task, in this order. The documentation index is built by its first
// search, not here: it is most of an idle program's memory.
void startBackgroundTasks() {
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
  mcpManager().reloadInBackground();
  startTask("brain-start", [] { brainStartJob(quitScope().ctx); });
}

// The data directory's lock, held from start-up until the process ends: two processes on one
// folder would each run a model server and save settings over each other's changes.
FileLock& dataDirLock() {
  static auto* lock = new FileLock();  // never freed: held until _exit
  return *lock;
}

// How taking the data directory's lock ended.
enum class LockOutcome { kHeld, kOtherServes, kFailed };

// Takes the data directory's lock. While another process holds it, waits (up to 20 s, for an
// older instance told to quit, or one that is still starting) until it is free or an instance of
// the same or a newer version answers at the port file's port; the latter serves this folder, so
// this start ends (with a message unless `quiet`). Anything else is an error, reported here.
LockOutcome takeDataDirLock(bool quiet) {
  const std::string path = pathIn({"tavrin.lock"});
  const auto deadline = std::chrono::steady_clock::now() + (testPace() ? 5s : 20s);
  for (;;) {
    auto lock = FileLock::tryLock(path);
    if (lock) {
      dataDirLock() = std::move(*lock);
      return LockOutcome::kHeld;
    }
    if (!lock.error().is(ErrorCode::kConflict)) {
      fatalBox("Tavrin couldn't lock its data folder: " + lock.error().message());
      return LockOutcome::kFailed;
    }
    if (auto other = runningInstance(); other && !versionLess(other->version, appVersion())) {
      std::string text =
          fmt::format("Tavrin {} is already running for the data folder {} on port {}; this "
                      "start ends",
                      other->version, dataDir(), other->port);
      logf("{}", text);
      if (!quiet) fmt::print(stderr, "{}\n", text);
      return LockOutcome::kOtherServes;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (quiet) return LockOutcome::kOtherServes;
      fatalBox("Tavrin couldn't start: another Tavrin process is using the data folder " +
               dataDir() + " (quit it first)");
      return LockOutcome::kFailed;
    }
    sleepFor(kForever, 100ms);
  }
}

// Removes the port file unless it names another instance's port by now (one that took our place
// rewrites it, and must not lose it to our shutdown).
void removePortFile() {
  std::string path = portFilePath();
  auto text = readStoredFile(path);
  if (text && *text != std::to_string(listenPort())) return;
  std::remove(path.c_str());
}

void shutdown() {
  logf("shutting down");
  quitScope().cancel();
  // Closed for good: the image engine's stop below would otherwise bring a swapped-out model
  // server back.
  chatEngine().close();
  // The runtime's and the instance's background tasks end and are waited for (briefly: a task
  // stuck in a call is left to the exit), so none writes or starts anything past this point.
  cancelSetup();
  for (TaskGroup* tasks : {&setupTasks(), &tuneTasks(), &prefixTasks(), &instanceTasks()}) {
    if (!tasks->close(3000ms)) logf("[task] a background task did not end in time");
  }
  // Every server's process ends, and no start or reload under way outlives this step.
  mcpManager().close();
  stopAllShares();
  imageEngine().stop();
  removePortFile();
  shutdownHttpServer(2000ms);
  stopUsageSaves();
  // What is left of the children that die with the program (the keep-awake inhibitor, and any a
  // stop above missed) goes now, before the process ends.
  killAllChildren();
}

}  // namespace

void assembleProgramTools() {
  ToolRows rows;
  rows.business = businessTools();
  rows.images = imageTools();
  rows.videos = videoTools();
  rows.ceo = ceoTools();
  rows.sites = siteTools();
  rows.launch = launchTools();
  rows.siteEdit = siteEditTools();
  rows.growth = growthTools();
  rows.moreGrowth = moreGrowthTools();
  rows.plan = planTools();
  assembleTools(std::move(rows));
}

Upcalls programUpcalls() {
  return Upcalls{
      .updates = {.cloudURL = tavrinCloudURL,
                  .releasePortFile = removePortFile,
                  .exePath = [] { return ownExePath(); },
                  .upgradeCopies = oneTavrin,
                  .launch = launchDetached,
                  .quitThen = requestQuitThen,
                  .openFolder = openPath},
      .runtime = {.brainActivity = [](const Context& ctx,
                                      const std::string& text) { setActivity(ctx, text); },
                  .runningTurns = runningTurnsJSON,
                  // The prompt-prefix cache reads the chat tool set; the agent loop warms it before
                  // each turn.
                  .prefixToolset =
                      [](const ModelSpec* model, bool lean) {
                        ChatToolset set = chatToolset(model, lean);
                        return PrefixToolset{.system = std::move(set.system),
                                             .tools = std::move(set.tools)};
                      },
                  .userTurns =
                      [] {
                        return UserTurnsView{.active = activeUserTurns(),
                                             .lastStarted = lastUserTurn()};
                      },
                  .brainSwitching = brainSwitching},
      .agent = {.rolePrompt = agentRolePrompt,
                .intentNotes = turnNotes(),
                .missionBriefs =
                    [] {
                      std::vector<MissionBrief> briefs;
                      for (const Mission& m : listMissions()) {
                        briefs.push_back({m.goal, std::string(m.status.text())});
                      }
                      return briefs;
                    },
                .ownerIdea =
                    [](const std::string& chatID, const std::string& text) {
                      auto m = ownerIdea(chatID, text);
                      return m ? std::optional<std::string>(m->name) : std::nullopt;
                    },
                .ownerText = [](std::string text) { notifyAsync(std::move(text)); }},
      .phone = {.notify = [](const std::string& text) { return notify(text); },
                .connected = [] { return loadMsg().connected(); }},
      .images = {.renderSite =
                     [](const Json& site) {
                       if (auto spec = decodeSiteSpec(site)) {
                         // A failed render leaves the site's older files; the repair of
                         // brand.json stands either way.
                         (void)renderSite(currentYear(), std::move(*spec));
                       }
                     },
                 .brandSave =
                     [](const std::string& folder, const BrandChange& change) {
                       if (auto ok = editBrandJSON(folder, change); !ok) {
                         logf("[images] {}", ok.error().message());
                       }
                     }},
  };
}

void initProgram() {
  initSettings();
  // The lower areas' records of upcalls into the higher ones.
  ownExePath();  // found now, before an update could replace the file
  setUpcalls(programUpcalls());
  // A model server that dies after it was ready is the crash watchdog's to handle.
  chatEngine().setCrashHook([] { watchdogRestart(); });
  setStateSource([] { return stateSnapshot(); });
  setOpenWindowHook([] { openWindow(); });
  eventHub();  // created now: its last-left time starts at program start
  startKeepAwakeThread();
  assembleProgramTools();
  printArtPatterns();
  startPostFlusher(kForever);
}

int runApp(int argc, char** argv) {
  // The command line.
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
  setHeadlessMode(flags.headless);
  // A restart after an update starts the new program the same way.
  setStartArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // Connections, stores and children all take descriptors: allow as many as the system lets us.
  raiseOpenFileLimit();

  // Data directory, log, crash log, settings.
  ensureDirs();
  if (auto ok = checkDataDir(); !ok) {
    fatalBox("Tavrin couldn't use its data folder: " + ok.error().message());
    return 1;
  }
  if (auto ok = checkDataDirPrivate(); !ok) {
    fatalBox(ok.error().message());
    return 1;
  }
  initLog();
  initCrashLog();
  // The site page template is part of the program: one that does not parse is a broken build.
  if (auto ok = parseSiteTemplate(); !ok) {
    fatalBox("Tavrin couldn't start: " + ok.error().message());
    return 1;
  }
  loadSettings();
  if (int n = removeStaleWorkspaceTemps(); n > 0) {
    logf("removed {} temporary files left in the workspace by an earlier run", n);
  }

  logf("Tavrin {} starting, data dir {}", appVersion(), dataDir());

  // A background start goes on only for an active autopilot that no other instance serves.
  if (flags.background) {
    if (!hasActiveAutopilot() || instanceRunning()) return 0;
    setHeadlessMode(true);
    logf("background start: resuming Zivudirad");
  }

  // Hand over to a running instance, or replace an older one; then own the data directory.
  if (!headlessMode() && existingInstance()) return 0;
  switch (takeDataDirLock(flags.background)) {
    case LockOutcome::kHeld:
      break;
    case LockOutcome::kOtherServes:
      return 0;
    case LockOutcome::kFailed:
      return 1;
  }
  // Ours alone now: whatever an install, a download or a deploy killed midway left here is no
  // one's. Before the lock these may be the files of the instance that holds it.
  if (int n = removeStaleUpdateFiles(std::chrono::seconds(0)); n > 0) {
    logf("removed {} temporary update files left by an earlier run", n);
  }
  if (int n = removeStaleTemporaries() + removeDownloadLeftovers() + removeDeployLeftovers();
      n > 0) {
    logf("removed {} temporary files left by an earlier run", n);
  }

  // Listen, remember the port, write the port file.
  auto fd = listen(flags.port);
  if (!fd) {
    fatalBox("Tavrin couldn't open a local port: " + fd.error().message());
    return 1;
  }
  setListenPort(localPort(*fd));
  if (auto served = startHttpServer(*fd, routes()); !served) {
    fatalBox("Tavrin couldn't start its local server: " + served.error().message());
    return 1;
  }
  // Without the file a later start finds no running instance to hand over to; the program
  // serves all the same.
  if (auto written = writeFileAtomic(portFilePath(), std::to_string(listenPort())); !written) {
    logf("writing the port file: {}", written.error().message());
  }

  // Serve.
  std::string address = fmt::format("http://127.0.0.1:{}/", listenPort());
  logf("listening on {}", address);
  fmt::print(stderr, "Tavrin {} listening on {}\n", appVersion(), address);

  // The background tasks.
  startBackgroundTasks();

  // The window and its presence watch, the keep-awake loop, the autostart entry.
  if (!headlessMode()) {
    openWindow();
    startTask("presence", [] { watchPresence(kForever); });
  }
  startTask("keep-awake", [] { keepAwakeLoop(kForever); });
  syncAutostart();

  // SIGINT and SIGTERM are blocked in every thread; one waiter takes them and turns them into
  // the same quit request the other paths use.
  startTask("signals", [] {
    waitQuitSignal();
    requestQuit();
  });
  waitForQuit();

  shutdown();
  // Whatever is to follow our end (the restart after an update) finds the data directory free.
  dataDirLock().release();
  runAfterQuit();
  return 0;
}

}  // namespace tavrin
