// One start attempt of the model server: spawn, output reader and exit watcher, /health poll.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "base/thread_start.h"
#include "net/http_client.h"
#include "platform/store_io.h"
#include "platform/tcp_socket.h"
#include "runtime/catalog/editions.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_args.h"
#include "runtime/engine/engine_internal.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/engine_output.h"
#include "runtime/engine/engine_pace.h"
#include "store/data_dir.h"
#include "store/settings.h"

namespace tavrin {

namespace {

using std::chrono::steady_clock;

// The first kMaxKeptLineBytes bytes of `line`, not ending inside a UTF-8 sequence.
std::string_view keptPart(std::string_view line) {
  if (line.size() <= Engine::kMaxKeptLineBytes) return line;
  size_t n = Engine::kMaxKeptLineBytes;
  while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  return line.substr(0, n);
}

std::string joinArgs(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = exe;
  for (const auto& a : args) line += " " + a;
  return line;
}

}  // namespace

Result<void> Engine::startOnce(const Context& callerCtx, const std::string& exe,
                               const std::string& variant, const ModelSpec& row, bool vision,
                               const EngineProfile* profile) {
  return runStart(callerCtx, [&](const Context& ctx) {
    return startOnceLocked(ctx, exe, variant, row, vision, profile);
  });
}

Result<void> Engine::startOnceLocked(const Context& ctx, const std::string& exe,
                                     const std::string& variant, const ModelSpec& row, bool vision,
                                     const EngineProfile* profile) {
  joinFinishedSupervisors(false);
  std::vector<std::string> adapters = allAdapters();
  Hardware hw = hardware();
  Settings settings = getSettings();
  EngineProfile used = profile ? *profile : plainProfile(variant);
  {
    std::lock_guard lock(mu_);
    loraList_ = adapters;
    profile_ = used;
  }
  // A port handed out by freePort can be taken by someone else before the server binds it; such a
  // failure says nothing about the build, so it gets one more try on a fresh port.
  for (int tryNo = 0;; ++tryNo) {
    int port = pickPort();
    std::vector<std::string> args =
        engineArgs(row, variant, port, vision, !compactCacheOff(), adapters, settings, hw);
    if (profile) {
      auto extra = profileArgs(engineHelp(exe), row, *profile, settings, hw);
      args.insert(args.end(), extra.begin(), extra.end());
    }
    bool portTaken = false;
    auto r = launch(ctx, exe, variant, row, vision, port, args, portTaken);
    if (r || !portTaken || tryNo > 0 || ctx.done()) return r;
    logf("[engine] port {} was taken meanwhile — trying another port", port);
  }
}

Result<void> Engine::launch(const Context& ctx, const std::string& exe, const std::string& variant,
                            const ModelSpec& row, bool vision, int port,
                            const std::vector<std::string>& args, bool& portTaken) {
  const EnginePace pace = enginePace();

  std::unique_ptr<std::FILE, EngineAttempt::CloseFile> log;
  {
    std::error_code ec;
    std::filesystem::create_directories(pathIn({"logs"}), ec);
    // The server still starts when its log cannot be opened; only its log file is missing.
    if (auto f = openLogFile(pathIn({"logs", "engine.log"}), LogStart::kEmpty)) {
      log.reset(*f);
      std::string first = joinArgs(exe, args) + '\n';
      std::fwrite(first.data(), 1, first.size(), log.get());
      std::fflush(log.get());
    } else {
      logf("[engine] {}", f.error().message());
    }
  }

  SpawnOptions opts;
  opts.argv.push_back(exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = std::filesystem::path(exe).parent_path().string();
  opts.output = SpawnOptions::Output::kPipe;
  opts.mergeOutput = true;
  opts.killWithParent = true;
  // A new key per start, given through the environment: every account can read a command line
  // (/proc/<pid>/cmdline), only ours the environment. Key files from our own environment would add
  // keys we did not choose.
  const std::string key = newEngineKey();
  opts.env.emplace_back("LLAMA_API_KEY", key);
  opts.unsetEnv.push_back("LLAMA_ARG_API_KEY_FILE");
  auto child = spawnProcess(opts);
  if (!child) return fail(child.error());

  auto a = std::make_shared<EngineAttempt>();
  a->child = std::move(*child);
  a->port = port;
  a->key = key;
  a->log = std::move(log);
  bool abandoned = false;
  {
    std::lock_guard lock(mu_);
    // A Stop that came during the spawn has already looked for a process to end.
    abandoned = ctx.done();
    if (!abandoned) {
      cmd_ = a;
      port_ = port;
      logs_.clear();
      variant_ = variant;
      modelID_ = row.id;
      vision_ = vision;
      offload_.clear();
    }
  }
  if (abandoned) {
    a->child->kill();
    a->child->wait();
    return fail(*ctx.err());
  }
  rememberEngineKey(port, key);
  {
    std::lock_guard lock(supMu_);
    supervisors_.emplace_back(a, startJThread([this, a](std::stop_token) { supervise(a); }));
  }

  // Readiness: poll /health until ready, the process ends, ctx ends or the deadline passes.
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const auto deadline = steady_clock::now() + pace.loadDeadline;
  for (;;) {
    auto wake = std::min(steady_clock::now() + pace.healthPoll, deadline);
    if (a->exited.waitUntil(ctx, wake)) {
      portTaken = loopbackPortInUse(port);
      return fail(ErrorCode::kUnavailable, "engine exited: " + lastLine(lastLines(12)));
    }
    if (ctx.done()) {
      a->child->kill();
      return fail(*ctx.err());
    }
    if (steady_clock::now() >= deadline) break;
    HttpRequest req;
    req.url = base + "/health";
    req.timeout = pace.healthRequestLimit;
    req.connectTimeout = pace.healthRequestLimit;
    req.headerTimeout = pace.healthRequestLimit;
    auto r = httpClient().send(ctx, req);
    if (!r) continue;  // not listening yet
    if (r->status == 200) {
      readProps(base);
      return {};
    }
    if (auto line = a->fatal.tryRecv()) {
      sleepFor(ctx, pace.fatalGrace);
      if (a->exited.fired()) return fail(ErrorCode::kUnavailable, "engine failed: " + *line);
    }
  }
  a->child->kill();
  return fail(ErrorCode::kDeadlineExceeded, "engine took too long to load the model");
}

void Engine::appendLine(const std::shared_ptr<EngineAttempt>& a, std::string_view line) {
  if (a->log) {
    std::fwrite(line.data(), 1, line.size(), a->log.get());
    std::fputc('\n', a->log.get());
    std::fflush(a->log.get());
  }
  auto offload = offloadText(line);
  const bool fatal = isFatalLine(line);
  line = keptPart(line);
  {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
    while (logs_.size() > kMaxLogLines) logs_.pop_front();
    if (offload) offload_ = *offload;
  }
  if (fatal) a->fatal.trySend(std::string(line));
}

// Output reader and exit watcher in one: the pipe is drained until its end (or until the process
// has ended and nothing more comes, should a grandchild keep the pipe open), then the exit is
// recorded. The server is never reaped before its group is killed: while it is unreaped its group
// id cannot be reused, so the kill reaches whatever it left running and nothing else, and a later
// Stop or the kill at exit never meets a group that outlived its leader.
void Engine::supervise(std::shared_ptr<EngineAttempt> a) {
  using namespace std::chrono_literals;
  LineSplitter lines([&](std::string_view l) { appendLine(a, l); });
  for (;;) {
    std::string chunk;
    bool more = a->child->readSome(chunk, 250ms);
    if (!chunk.empty()) lines.feed(chunk);
    if (!more) break;
    if (chunk.empty() && a->child->hasExited()) {
      for (int i = 0; i < 64; ++i) {
        std::string rest;
        bool open = a->child->readSome(rest, 20ms);
        if (!rest.empty()) lines.feed(rest);
        if (!open || rest.empty()) break;
      }
      break;
    }
  }
  lines.finish();
  (void)a->child->hasExited(std::chrono::milliseconds(-1));
  a->child->kill();
  a->child->wait();
  a->log.reset();
  forgetEngineKey(a->port, a->key);
  a->exited.fire();

  // Still the record's process means nobody asked for the stop. Before Start marks it live its
  // end is the attempt's failure (or, past /health, markReady's crash report).
  bool crash = false;
  {
    std::lock_guard lock(mu_);
    if (cmd_ == a) {
      cmd_.reset();
      crash = a->live;
    }
  }
  if (crash) crashed(lastLine(lastLines(5)));
  a->finished.store(true);
}

}  // namespace tavrin
