#include "instance/instance.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/process_state.h"
#include "http/listen_port.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/other_process.h"
#include "platform/socket_owner.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "updates/copies.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Ping answers are a few dozen bytes; a larger one is read no further.
constexpr int64_t kAnswerCap = 64 << 10;

struct Shared {
  std::mutex mu;
  // Guarded by mu:
  InstancePace pace;
  std::function<void()> openWindow;
  int foreignLogged = 0;  // the last port logged as not ours (logged once)
};

Shared& shared() {
  static auto* s = new Shared;  // never freed: tasks may outlive statics
  return *s;
}

// What another instance answered; nullopt when nobody did.
struct Answer {
  int status = 0;
  std::string body;
};

std::optional<Answer> call(std::string method, int port, std::string_view path,
                           HttpHeaders headers = {}, std::string body = {}) {
  HttpRequest req{.method = std::move(method),
                  .url = fmt::format("http://127.0.0.1:{}{}", port, path),
                  .headers = std::move(headers),
                  .body = std::move(body),
                  .followRedirects = false,
                  .timeout = 2s,
                  .connectTimeout = 2s,
                  .headerTimeout = 2s,
                  .maxBodyBytes = kAnswerCap,
                  .direct = true};
  auto resp = httpClient().send(Context::background(), req);
  if (!resp) return std::nullopt;
  return Answer{.status = resp->status, .body = std::move(resp->body)};
}

// Whether what listens on `port` is this account's. A stale port file may name a port that a
// program of another account took since: whatever it answers, our start is never handed to it
// (nor our quit taken from it), as nobody there.
bool listenerIsOurs(int port) {
  // The guard asks every few seconds: one line per port.
  auto firstTime = [port] {
    std::lock_guard lock(shared().mu);
    return std::exchange(shared().foreignLogged, port) != port;
  };
  auto uids = loopbackListenerUids(port);
  if (!uids) {
    if (firstTime()) logf("[instance] {}; taking port {} for nobody", uids.error().message(), port);
    return false;
  }
  if (uids->empty()) return false;  // nobody listens (any more)
  for (uint32_t uid : *uids) {
    if (uid == ownUid()) continue;
    if (firstTime()) {
      logf(
          "[instance] port {} of the port file is another account's (uid {}); not taken for an "
          "instance of ours",
          port, uid);
    }
    return false;
  }
  return true;
}

// The ping answer of an instance of this program: another local service that happens to hold a
// port named by a stale port file answers too, and must be taken for nobody (never sent a quit).
// nullopt when nothing of ours listens there, nothing answers, or the answer is not a JSON object
// whose "app" is ours.
std::optional<Answer> ping(int port) {
  if (!listenerIsOurs(port)) return std::nullopt;
  auto answer = call("GET", port, "/api/ping");
  if (!answer) return std::nullopt;
  auto j = parseJSON(answer->body);
  std::string app;
  if (!j || !j->is_object() || !readString(*j, "app", app) || app != kPingApp) return std::nullopt;
  return answer;
}

// The "version" of a ping answer; empty when it has none.
std::string versionOf(const Answer& a) {
  std::string v;
  if (auto j = parseJSON(a.body); j && j->is_object()) readString(*j, "version", v);
  return v;
}

void postQuit(int port) {
  call("POST", port, "/api/quit",
       {{"Content-Type", "application/json"}, {std::string(kVersionHeader), appVersion()}}, "{}");
}

// A failed write is dropped: the file still names the instance that is gone, so the guard's next
// tick writes it again.
void writePortFile() { (void)writeFileAtomic(portFilePath(), std::to_string(listenPort())); }

void pause(std::chrono::milliseconds d) { sleepFor(Context::background(), d); }

}  // namespace

TaskGroup& instanceTasks() {
  static auto* tasks = new TaskGroup();  // never freed: closed at shutdown
  return *tasks;
}

InstancePace instancePace() {
  std::lock_guard lock(shared().mu);
  return shared().pace;
}

void setInstancePaceForTest(const InstancePace& pace) {
  std::lock_guard lock(shared().mu);
  shared().pace = pace;
}

void setOpenWindowHook(std::function<void()> hook) {
  std::lock_guard lock(shared().mu);
  shared().openWindow = std::move(hook);
}

void openWindowAsync() {
  if (headlessMode()) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(shared().mu);
    hook = shared().openWindow;
  }
  if (hook) instanceTasks().start("window", [hook = std::move(hook)](const Context&) { hook(); });
}

std::string portFilePath() { return pathIn({"tavrin.port"}); }

int parsePortFile(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return port >= 1 && port <= 65535 ? port : 0;
}

int portFromFile() {
  auto text = readStoredFile(portFilePath());
  return text ? parsePortFile(*text) : 0;
}

bool existingInstance() {
  // Nobody there: start normally.
  int port = portFromFile();
  if (port == 0) return false;
  auto answer = ping(port);
  if (!answer) return false;

  // The same or a newer version takes over.
  std::string theirs = versionOf(*answer);
  bool older = theirs != appVersion() && versionLess(theirs, appVersion());
  if (!older) {
    call("POST", port, "/api/open-window",
         {{std::string(kOpenWindowHeader), std::string(kOpenWindowValue)}});
    return true;
  }

  // An older one quits; wait until it has gone.
  logf("replacing running Tavrin {} with {}", theirs, appVersion());
  postQuit(port);
  InstancePace pace = instancePace();
  for (int i = 0; i < pace.quitWaitPolls; ++i) {
    pause(pace.quitWaitPoll);
    if (!ping(port)) break;
  }
  pause(pace.quitSettle);
  return false;
}

bool instanceRunning() {
  int port = portFromFile();
  return port != 0 && ping(port).has_value();
}

std::optional<RunningInstance> runningInstance() {
  int port = portFromFile();
  if (port == 0) return std::nullopt;
  auto answer = ping(port);
  if (!answer) return std::nullopt;
  return RunningInstance{.port = port, .version = versionOf(*answer)};
}

void guardSingleInstance(const Context& ctx) {
  while (sleepFor(ctx, instancePace().guardTick)) {
    // The port file names us, or nobody: nothing to do.
    int port = portFromFile();
    if (port == 0 || port == listenPort()) continue;
    // A file left by an instance that is gone.
    auto answer = ping(port);
    if (!answer) {
      writePortFile();
      continue;
    }
    // An older one started after us: it quits, and we take its place.
    std::string theirs = versionOf(*answer);
    if (versionLess(theirs, appVersion())) {
      logf("[update] older Tavrin {} started on port {} — closing it",
           theirs.empty() ? "older version" : theirs, port);
      postQuit(port);
      writePortFile();
      openWindowAsync();
      instanceTasks().start("copies", [delay = instancePace().copiesDelay](const Context& ctx) {
        if (sleepFor(ctx, delay)) oneTavrin();
      });
      continue;
    }
    // A newer one takes over.
    if (versionLess(appVersion(), theirs)) {
      logf("[update] a newer Tavrin {} is running — handing over", theirs);
      requestQuit();
      return;
    }
    // A headless instance quits beside one of the same version.
    if (headlessMode()) {
      requestQuit();
      return;
    }
  }
}

void handleOlderQuit(int remotePort, const std::string& theirVersion) {
  logf("[update] an older Tavrin ({}) asked to take over — keeping {}",
       theirVersion.empty() ? "older version" : theirVersion, appVersion());
  // The handle comes first, so the process signalled is the one whose file was read.
  if (int pid = pidForLocalPort(remotePort, listenPort()); pid > 0) {
    if (auto process = ProcessRef::open(pid)) {
      std::string exe = exePathOfPID(pid);
      std::optional<std::string> version = exe.empty() ? std::nullopt : exeTavrinVersion(exe);
      if (version && versionLess(*version, appVersion())) {
        killPID(*process);
        pause(instancePace().killSettle);
        upgradeCopy(exe);
      }
    }
  }
  // The window opens here, and other copies of the program are upgraded.
  openWindowAsync();
  oneTavrin();
}

}  // namespace tavrin
