#include "runtime/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/event_hub.h"
#include "net/http_client.h"
#include "platform/tcp_socket.h"
#include "runtime/engine/engine_key.h"
#include "store/settings.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fakehttp.h"
#include "tests/support/proc_status.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class EngineStart : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine_.setHardwareForTest(testHardware());
  }
  int health() {
    HttpRequest req;
    req.url = engine_.baseURL() + "/health";
    req.timeout = 2s;
    auto r = httpClient().send(Context(), req);
    return r ? r->status : 0;
  }
  Engine engine_;
};

TEST_F(EngineStart, ReadyWithPropertiesLogAndOffload) {
  fakeArgs(R"(["--print","load_tensors: offloaded 28/29 layers to GPU","--load-ms","200"])");
  auto events = eventHub().subscribe();
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();

  // The page hears "loading" with the load message, then "ready".
  std::vector<Json> seen;
  while (auto e = events->tryRecv()) {
    auto j = parseJSON((*e)->json());
    if (j && (*j)["kind"] == "engine") seen.push_back((*j)["data"]);
  }
  eventHub().unsubscribe(events);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front()["status"], "loading");
  EXPECT_EQ(seen.front()["message"], "Loading Tavrin Mini into memory (custom)…");
  EXPECT_EQ(seen.back()["status"], "ready");

  Json snap = engine_.snapshot();
  EXPECT_EQ(snap["status"], "ready");
  EXPECT_EQ(snap["message"], "");
  EXPECT_EQ(snap["variant"], "custom");
  EXPECT_EQ(snap["model_id"], "mini");
  EXPECT_EQ(snap["n_ctx"], 32768);
  EXPECT_EQ(snap["vision"], false);
  EXPECT_EQ(snap["build"], "b1-fake");
  EXPECT_EQ(snap["offload"], "28/29 layers on GPU");
  EXPECT_EQ(snap["profile"]["variant"], "custom");
  EXPECT_EQ(snap.size(), 11u);
  EXPECT_EQ(health(), 200);
  EXPECT_TRUE(engine_.baseURL().starts_with("http://127.0.0.1:"));

  std::string log = readText(home_.path("logs/engine.log"));
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(first.starts_with(fakeEngine() + " -m " + modelFile_)) << first;
  EXPECT_NE(first.find("--alias tavrin"), std::string::npos);
  EXPECT_NE(first.find("--slot-save-path"), std::string::npos);
  EXPECT_NE(log.find("offloaded 28/29 layers to GPU"), std::string::npos);
  // A user-supplied server is never recorded as an installed build.
  EXPECT_EQ(getSettings().engine_installed, "");

  int pid = engine_.pidForTest();
  ASSERT_GT(pid, 0);
  engine_.Stop();
  EXPECT_EQ(engine_.status(), "stopped");
  EXPECT_EQ(engine_.baseURL(), "");
  EXPECT_FALSE(alive(pid));
}

// Another account on the PC reaches the server's port too: only /health answers without this
// start's key, and the key is neither on the server's command line nor in a log.
TEST_F(EngineStart, TheServerAnswersOnlyWithThisStartsKey) {
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  const std::string base = engine_.baseURL();
  const std::string key = engineKeyFor(base + "/props");
  ASSERT_EQ(key.size(), 64u);
  auto status = [&](const std::string& method, const std::string& path, const std::string& auth) {
    HttpRequest req{.method = method, .url = base + path, .timeout = 5s};
    if (method == "POST") req.body = R"({"messages":[{"role":"user","content":"hi"}]})";
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    auto got = httpClient().send(Context(), req);
    return got ? got->status : 0;
  };
  EXPECT_EQ(status("GET", "/health", ""), 200);
  EXPECT_EQ(status("GET", "/props", ""), 401);
  EXPECT_EQ(status("GET", "/props", "Bearer " + key.substr(1)), 401);
  EXPECT_EQ(status("POST", "/v1/chat/completions", ""), 401);
  EXPECT_EQ(status("POST", "/slots/0?action=erase", ""), 401);
  EXPECT_EQ(status("GET", "/props", "Bearer " + key), 200);
  // The start read the properties with it.
  EXPECT_EQ(engine_.snapshot()["n_ctx"], 32768);

  // The key goes to this server only.
  EXPECT_EQ(engineKeyFor(base), key);
  EXPECT_EQ(engineKeyFor(base + "0/props"), "");
  EXPECT_EQ(engineKeyFor("http://127.0.0.1:9/props"), "");
  EXPECT_EQ(engineKeyFor("http://example.com/" + base), "");

  const int pid = engine_.pidForTest();
  auto cmdline = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_TRUE(cmdline.has_value());
  EXPECT_EQ(cmdline->find(key), std::string::npos);
  EXPECT_EQ(readText(home_.path("logs/engine.log")).find(key), std::string::npos);
  EXPECT_EQ(logText().find(key), std::string::npos);

  // Each start draws its own; a server's end takes its key along.
  engine_.Stop();
  EXPECT_EQ(engineKeyFor(base), "");
  ASSERT_TRUE(engine_.Start(Context()));
  const std::string next = engineKeyFor(engine_.baseURL());
  EXPECT_EQ(next.size(), 64u);
  EXPECT_NE(next, key);
  engine_.Stop();
}

TEST_F(EngineStart, RefusesWithoutModel) {
  updateSettings([](Settings& s) { s.model_id = ""; });
  auto r = engine_.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no model selected");

  updateSettings([](Settings& s) { s.model_id = "mini"; });
  std::string missing = home_.path("nowhere.gguf");
  ::setenv("TAVRIN_MODEL_PATH", missing.c_str(), 1);
  r = engine_.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model file missing: " + missing);
  EXPECT_EQ(engine_.status(), "stopped");
  EXPECT_EQ(engine_.snapshot()["message"], "");
}

TEST_F(EngineStart, ServerThatPrintsCudaErrorAndExits) {
  std::atomic<int> crashes{0};
  engine_.setCrashHook([&] { ++crashes; });
  fakeArgs(R"(["--load-ms","100","--fail-load","ggml_cuda: CUDA error: out of memory"])");
  auto r = engine_.Start(Context());
  ASSERT_FALSE(r);
  // The server answers 503 while it loads, then prints the line and exits: the walk sees either
  // the exit first or the fatal line beside a 503, depending on which comes before the next poll.
  const std::string why = r.error().message();
  EXPECT_TRUE(why == "engine exited: ggml_cuda: CUDA error: out of memory" ||
              why == "engine failed: ggml_cuda: CUDA error: out of memory")
      << why;
  EXPECT_EQ(engine_.status(), "error");
  EXPECT_EQ(engine_.snapshot()["message"], "Couldn't start the engine: " + why);
  // The smart profile and the plain one, vision off only.
  EXPECT_EQ(logCount("[engine] starting mini variant=custom vision=false"), 2);
  EXPECT_EQ(logCount("[engine] starting"), 2);
  // A server that never got ready did not crash: the walk reports it.
  EXPECT_EQ(crashes.load(), 0);
}

TEST_F(EngineStart, ServerThatNeverBecomesHealthy) {
  EnginePace pace = enginePace();
  pace.loadDeadline = 800ms;
  setEnginePace(pace);
  std::string exe = script("slow.sh", "exec '" + fakeEngine() + "' \"$@\" --never-healthy");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  auto r = engine_.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "engine took too long to load the model");
  auto started = pids(exe);
  ASSERT_EQ(started.size(), 2u);
  for (int pid : started) EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, 5s)) << pid;
}

TEST_F(EngineStart, ServerThatDiesAfterReady) {
  std::atomic<int> watchdog{0};
  engine_.setCrashHook([&] { ++watchdog; });
  fakeArgs(R"(["--exit-on","/crash","--print-on-exit","GGML_ASSERT(n > 0) failed"])");
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  HttpRequest crash;
  crash.url = engine_.baseURL() + "/crash";
  crash.timeout = 5s;
  (void)httpClient().send(Context(), crash);  // the server ends without an answer
  EXPECT_TRUE(waitUntil([&] { return engine_.status() == "error"; }));
  EXPECT_EQ(engine_.snapshot()["message"],
            "The engine stopped unexpectedly. GGML_ASSERT(n > 0) failed");
  EXPECT_TRUE(waitUntil([&] { return watchdog.load() == 1; }));
  EXPECT_EQ(engine_.baseURL(), "");
  // Stop leaves an error as it is.
  engine_.Stop();
  EXPECT_EQ(engine_.status(), "error");
  EXPECT_EQ(engine_.snapshot()["message"],
            "The engine stopped unexpectedly. GGML_ASSERT(n > 0) failed");
}

// A process left running by a server that crashed goes with it: the group is killed before the
// server is reaped, while its group id is still the server's.
TEST_F(EngineStart, WhatACrashedServerLeftRunningIsKilled) {
  const std::string helperPid = home_.path("helper.pid");
  std::string exe = script("parent.sh", "sleep 600 >/dev/null 2>&1 &\necho $! > '" + helperPid +
                                            ".part'\nmv '" + helperPid + ".part' '" + helperPid +
                                            "'\nexec '" + fakeEngine() + "' \"$@\"");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  std::atomic<int> crashes{0};
  engine_.setCrashHook([&] { ++crashes; });
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  const int helper = std::atoi(readText(helperPid).c_str());
  ASSERT_GT(helper, 0);
  // Running, and not a zombie waiting for a parent to reap it.
  auto running = [](int pid) { return !processGone(pid); };
  ASSERT_TRUE(running(helper));
  killNow(engine_.pidForTest());
  EXPECT_TRUE(waitUntil([&] { return crashes.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return !running(helper); })) << "the helper outlived the server";
  ::kill(helper, SIGKILL);  // no stray process, whatever the outcome
}

TEST_F(EngineStart, ServerThatDiesBetweenHealthAndReadyIsACrash) {
  // The supervised process only prints; /health and /props come from a listener in the test, so
  // the process can end after /health answered and before the start marks it ready: while the
  // engine reads /props, which is answered once the exit watcher has dealt with the exit.
  std::string exe =
      script("brief.sh", "echo 'srv  update_slots: all slots are idle'\nexec sleep 60");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  FakeHttp server;
  server.route("GET", "/health", [](const FakeRequest&) {
    return FakeReply::json(200, {{"status", "ok"}});
  });
  server.route("GET", "/props", [&](const FakeRequest&) {
    for (int pid : pids(exe)) killNow(pid);
    EXPECT_TRUE(waitUntil([&] { return engine_.pidForTest() == 0; }));
    return FakeReply::json(200, {{"default_generation_settings", {{"n_ctx", 4096}}}});
  });
  auto port = server.start();
  ASSERT_TRUE(port);
  engine_.setPortPickerForTest([&] { return *port; });
  std::atomic<int> crashes{0};
  engine_.setCrashHook([&] { ++crashes; });

  auto r = engine_.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "engine exited: srv  update_slots: all slots are idle");
  EXPECT_TRUE(waitUntil([&] { return engine_.status() == "error"; }, 5s)) << engine_.status();
  EXPECT_EQ(engine_.snapshot()["message"],
            "The engine stopped unexpectedly. srv  update_slots: all slots are idle");
  EXPECT_EQ(engine_.baseURL(), "");
  EXPECT_TRUE(waitUntil([&] { return crashes.load() == 1; }, 5s));
  // Reported once, and no other attempt was made after it.
  EXPECT_EQ(pids(exe).size(), 1u);
  EXPECT_EQ(crashes.load(), 1);
}

TEST_F(EngineStart, QueuedStartFollowedByStopStartsNothing) {
  std::string exe = script("slow.sh", "exec '" + fakeEngine() + "' \"$@\" --load-ms 20000");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  std::optional<Result<void>> first, queued;
  std::thread a([&] { first = engine_.Start(Context()); });
  ASSERT_TRUE(waitUntil([&] { return pids(exe).size() == 1; }));
  std::thread b([&] { queued = engine_.Start(Context()); });
  ASSERT_TRUE(waitUntil([&] { return engine_.queuedStartsForTest() == 1; }));
  engine_.Stop();
  a.join();
  b.join();
  ASSERT_TRUE(first && queued);
  ASSERT_FALSE(*first);
  ASSERT_FALSE(*queued);
  EXPECT_TRUE(queued->error().is(ErrorCode::kCanceled)) << queued->error().message();
  EXPECT_EQ(pids(exe).size(), 1u);
  EXPECT_EQ(engine_.pidForTest(), 0);
  EXPECT_EQ(engine_.status(), "stopped");

  // A Start called after the Stop runs as usual.
  ::setenv("TAVRIN_ENGINE_BIN", fakeEngine().c_str(), 1);
  auto again = engine_.Start(Context());
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(EngineStart, ClosedEngineStartsNothing) {
  std::string exe = script("fake.sh", "exec '" + fakeEngine() + "' \"$@\"");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  int pid = engine_.pidForTest();
  engine_.close();
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(engine_.status(), "stopped");

  r = engine_.Start(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shutting down");
  const ModelSpec* row = modelByID("mini");
  ASSERT_NE(row, nullptr);
  r = engine_.startOnce(Context(), exe, "custom", *row, false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shutting down");
  EXPECT_EQ(pids(exe).size(), 1u);
  EXPECT_EQ(engine_.status(), "stopped");
}

TEST_F(EngineStart, KeptOutputLinesAreCutTheLogFileKeepsThemWhole) {
  // "x" and then 5000 two-byte characters: the cut falls inside one and backs off to its start.
  std::string exe =
      script("wide.sh", "printf x; yes é | head -n 5000 | tr -d '\\n'; echo\necho after\nexec '" +
                            fakeEngine() + "' \"$@\"");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  std::string eAcute = "\xc3\xa9";
  std::string whole = "x";
  for (int i = 0; i < 5000; ++i) whole += eAcute;
  std::string kept = whole.substr(0, Engine::kMaxKeptLineBytes - 1);
  // The output is read on a thread of its own: on a busy machine it may not have come to the
  // script's last line when the server answers.
  ASSERT_TRUE(waitUntil([&] {
    return engine_.tail(400).find("\nafter\n") != std::string::npos &&
           readText(home_.path("logs/engine.log")).find("\nafter\n") != std::string::npos;
  }));
  std::string t = engine_.tail(400);
  EXPECT_NE(t.find(kept + "\nafter\n"), std::string::npos);
  EXPECT_EQ(t.find(kept + eAcute), std::string::npos);
  EXPECT_NE(readText(home_.path("logs/engine.log")).find(whole + "\nafter\n"), std::string::npos);
}

TEST_F(EngineStart, DrainsHugeOutputLinesAndKeepsTheLastLines) {
  // 2 MiB without a newline, then 401 numbered lines: a reader that stalled on the long line would
  // leave the script blocked on a full pipe and the server never listening.
  std::string exe =
      script("chatty.sh", "head -c 2097152 /dev/zero | tr '\\0' x\necho\nseq 1 401\nexec '" +
                              fakeEngine() + "' \"$@\"");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  // Lines 2..401 of the numbers at least; the server's own lines come after them (read on the
  // output's own thread, which a busy machine may not have run that far yet).
  ASSERT_TRUE(waitUntil([&] {
    return engine_.tail(400).find("\n401\n") != std::string::npos &&
           readText(home_.path("logs/engine.log")).find("\n401\n") != std::string::npos;
  }));
  std::string all = engine_.tail(400);
  EXPECT_EQ(all.find('x'), std::string::npos);
  EXPECT_EQ(all.rfind("\n1\n"), std::string::npos);
  std::string log = readText(home_.path("logs/engine.log"));
  EXPECT_NE(log.find(std::string(1 << 20, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(log.find(std::string((1 << 20) + 1, 'x')), std::string::npos);
}

TEST_F(EngineStart, TailKeepsTheLast400Lines) {
  std::string exe = script("lines.sh", "seq 1 401\nsleep 30");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  EnginePace pace = enginePace();
  pace.loadDeadline = 1500ms;
  setEnginePace(pace);
  std::thread starter([&] { (void)engine_.Start(Context()); });
  ASSERT_TRUE(waitUntil([&] { return engine_.tail(1) == "401"; }));
  std::string t = engine_.tail(400);
  EXPECT_TRUE(t.starts_with("2\n3\n")) << t.substr(0, 20);
  EXPECT_TRUE(t.ends_with("\n400\n401"));
  EXPECT_EQ(engine_.tail(2), "400\n401");
  engine_.Stop();
  starter.join();
}

TEST_F(EngineStart, GarbageProjectorFallsBackToVisionOff) {
  updateSettings([](Settings& s) { s.vision = true; });
  std::string mmproj = home_.path("garbage.mmproj.gguf");
  writeText(mmproj, "not a projector");
  ::setenv("TAVRIN_MMPROJ_PATH", mmproj.c_str(), 1);
  // Like the real server: a projector that cannot be read ends the process.
  std::string exe = script("vision.sh",
                           "case \" $* \" in *\" --mmproj \"*) echo 'clip_model_loader: failed to "
                           "load model: bad magic'; exit 1;; esac\nexec '" +
                               fakeEngine() + "' \"$@\"");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(engine_.snapshot()["vision"], false);
  EXPECT_EQ(logCount("[engine] starting mini variant=custom vision=true profile=Fast"), 1);
  EXPECT_EQ(logCount("[engine] custom vision=true profile=Fast failed: engine exited: "
                     "clip_model_loader: failed to load model: bad magic"),
            1);
  EXPECT_EQ(logCount("[engine] starting mini variant=custom vision=false profile=Fast"), 1);
  EXPECT_EQ(logCount("[engine] starting"), 2);
}

TEST_F(EngineStart, VisionSkippedOnSmallCpuOnlyPc) {
  updateSettings([](Settings& s) { s.vision = true; });
  std::string mmproj = home_.path("v.mmproj.gguf");
  writeText(mmproj, "x");
  ::setenv("TAVRIN_MMPROJ_PATH", mmproj.c_str(), 1);
  Hardware hw = testHardware();
  hw.ram_total_mb = 8192;
  engine_.setHardwareForTest(hw);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logCount("[engine] vision skipped: CPU-only with 8192 MB RAM"), 1);
  EXPECT_EQ(logCount("vision=true"), 0);
}

TEST_F(EngineStart, WalksVariantsAndRemembersTheOneThatRan) {
  ::unsetenv("TAVRIN_ENGINE_BIN");
  updateSettings([](Settings& s) { s.engine_variant = "vulkan"; });
  std::string bad = script("bad.sh", "echo 'ggml_vulkan: vk::Device::createBuffer failed'; exit 1");
  std::string good = script("good.sh", "exec '" + fakeEngine() + "' \"$@\"");
  marker("vulkan", bad);
  marker("cpu", good);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(engine_.snapshot()["variant"], "cpu");
  EXPECT_EQ(getSettings().engine_installed, "cpu");
  // Two profiles on the failing build, the first profile on the good one.
  EXPECT_EQ(pids(bad).size(), 2u);
  EXPECT_EQ(pids(good).size(), 1u);
  EXPECT_EQ(logCount("[engine] starting mini variant=vulkan"), 2);
  EXPECT_EQ(logCount("[engine] ready on port"), 1);
}

TEST_F(EngineStart, TunedWinnerIsTriedFirst) {
  ::unsetenv("TAVRIN_ENGINE_BIN");
  std::string good = script("good.sh", "exec '" + fakeEngine() + "' \"$@\"");
  marker("vulkan", good);
  marker("cpu", good);
  // engine_installed "cpu" with engine_variant "auto": the chain is just "cpu", but the tuned
  // winner names "vulkan" and goes in front of it.
  updateSettings([&](Settings& s) {
    s.engine_installed = "cpu";
    s.tuned[""] = Json::object();  // an unrelated entry
  });
  const ModelSpec* row = modelByID("mini");
  ASSERT_NE(row, nullptr);
  std::string key = "v2|mini|Test CPU|4|4|32GB|";
  updateSettings([&](Settings& s) {
    s.tuned[key] = Json{{"best", {{"name", "Tuned"}, {"variant", "vulkan"}, {"threads", 3}}}};
  });
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logCount("[engine] starting mini variant=vulkan vision=false profile=Tuned"), 1);
  EXPECT_EQ(engine_.snapshot()["profile"]["name"], "Tuned");
  EXPECT_EQ(getSettings().engine_installed, "vulkan");
}

TEST_F(EngineStart, CompactCacheRetryOnCpu) {
  ::unsetenv("TAVRIN_ENGINE_BIN");
  updateSettings([](Settings& s) { s.model_id = "spark"; });
  Hardware hw = testHardware();
  hw.ram_total_mb = 16384;  // below 24 GB the CPU command line asks for the compact cache
  engine_.setHardwareForTest(hw);
  // Fails whenever the 8-bit key/value cache is asked for.
  std::string exe = script("kv.sh",
                           "case \" $* \" in *\" -ctk \"*) echo 'failed to allocate kv cache'; "
                           "exit 1;; esac\nexec '" +
                               fakeEngine() + "' \"$@\"");
  marker("cpu", exe);
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(compactCacheOff());
  EXPECT_EQ(logCount("[engine] spark didn't start with the compact memory cache"), 1);
  EXPECT_EQ(logCount("[engine] starting spark variant=cpu"), 2);  // smart, then plain
  EXPECT_EQ(pids(exe).size(), 3u);                                // plus the retry
}

TEST_F(EngineStart, UpdatesAnOldBuildForANewerModelAndFallsBackToIt) {
  ::unsetenv("TAVRIN_ENGINE_BIN");
  const ModelSpec* row = nullptr;
  for (const auto& m : modelCatalog()) {
    if (m.min_build > 0) row = &m;
  }
  if (!row) GTEST_SKIP() << "no catalog row needs a minimum build";
  updateSettings([&](Settings& s) { s.model_id = row->id; });
  std::string good = script("good.sh", "exec '" + fakeEngine() + "' \"$@\"");
  marker("cpu", good, "b" + std::to_string(row->min_build - 1));
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logCount("needs llama.cpp b" + std::to_string(row->min_build)), 1);
  EXPECT_EQ(logCount("[engine] engine update failed:"), 1);
  EXPECT_EQ(engine_.status(), "ready");
}

TEST_F(EngineStart, StopDuringStartAbortsWithoutTryingOtherBuilds) {
  ::unsetenv("TAVRIN_ENGINE_BIN");
  updateSettings([](Settings& s) { s.engine_variant = "vulkan"; });
  std::string slow = script("slow.sh", "exec '" + fakeEngine() + "' \"$@\" --load-ms 20000");
  std::string good = script("good.sh", "exec '" + fakeEngine() + "' \"$@\"");
  marker("vulkan", slow);
  marker("cpu", good);
  std::optional<Result<void>> result;
  std::thread starter([&] { result = engine_.Start(Context()); });
  ASSERT_TRUE(waitUntil([&] { return pids(slow).size() == 1; }));
  engine_.Stop();
  starter.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(ErrorCode::kCanceled)) << result->error().message();
  EXPECT_EQ(engine_.status(), "stopped");
  EXPECT_EQ(pids(slow).size(), 1u);
  EXPECT_TRUE(pids(good).empty());
  EXPECT_EQ(getSettings().engine_installed, "");
}

TEST_F(EngineStart, ConcurrentStartsLeaveOneServer) {
  std::string exe = script("fake.sh", "exec '" + fakeEngine() + "' \"$@\" --load-ms 300");
  ::setenv("TAVRIN_ENGINE_BIN", exe.c_str(), 1);
  std::optional<Result<void>> a, b;
  std::thread t1([&] { a = engine_.Start(Context()); });
  std::thread t2([&] { b = engine_.Start(Context()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message() : "");
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
  auto started = pids(exe);
  ASSERT_EQ(started.size(), 2u);
  int live = 0;
  for (int pid : started) live += alive(pid) ? 1 : 0;
  EXPECT_EQ(live, 1);
  EXPECT_EQ(engine_.pidForTest(), started.back());
  EXPECT_EQ(health(), 200);
}

TEST_F(EngineStart, PortTakenMeanwhileIsRetriedOnANewPort) {
  // A plain listener (no SO_REUSEPORT) holds the first port handed out.
  auto squatter = listen(0);
  ASSERT_TRUE(squatter);
  auto held = std::optional<int>(localPort(*squatter));
  std::atomic<int> calls{0};
  engine_.setPortPickerForTest([&] { return calls++ == 0 ? *held : freePort(); });
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logCount(fmt::format("[engine] port {} was taken meanwhile", *held)), 1);
  EXPECT_EQ(logCount("[engine] starting"), 1);  // one attempt, two ports
  EXPECT_NE(engine_.baseURL(), fmt::format("http://127.0.0.1:{}", *held));
  EXPECT_EQ(health(), 200);
  closeSocket(*squatter);
}

TEST_F(EngineStart, OutsideServer) {
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9/x", 1);
  updateSettings([](Settings& s) { s.model_id = ""; });
  auto r = engine_.Start(Context());
  ASSERT_TRUE(r) << r.error().message();
  Json snap = engine_.snapshot();
  EXPECT_EQ(snap["status"], "ready");
  EXPECT_EQ(snap["variant"], "external");
  EXPECT_EQ(snap["n_ctx"], 32768);
  EXPECT_EQ(snap["vision"], true);
  EXPECT_EQ(engine_.pidForTest(), 0);
  engine_.setStatus("stopped", "");
  EXPECT_EQ(engine_.baseURL(), "http://127.0.0.1:9/x");
}

TEST_F(EngineStart, ReadPropsGivesUpAfterItsLimit) {
  // A /props that never answers must not hold the start forever.
  FakeHttp fake;
  fake.route("GET", "/props", [](const FakeRequest&) { return FakeReply::noAnswer(); });
  auto port = fake.start();
  ASSERT_TRUE(port);
  EnginePace pace = enginePace();
  pace.propsRequestLimit = 300ms;
  setEnginePace(pace);
  auto t0 = std::chrono::steady_clock::now();
  engine_.readProps(fake.baseURL());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(engine_.snapshot()["n_ctx"], 0);
}

}  // namespace
}  // namespace tavrin
