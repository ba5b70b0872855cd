/*
 * Tests the image server's life cycle against a real child process, a fake sd-server that appends
 * its command line to a record file and misbehaves as told through environment variables. The
 * fixture writes an install marker that names the fake, shortens the waits and describes a PC
 * without a graphics card. Tests then go through ensureImageServer or launchImageServer and look
 * at the shared imageEngine() record, the recorded launches and the process itself. Since that
 * record and the environment outlive a test, TearDown puts both back. One test starts this same
 * binary again as a helper program, to see what happens to the server when its parent is killed.
 */
#include "images/engine/image_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/request/user_first.h"
#include "base/clock.h"
#include "base/json.h"
#include "platform/process.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/hardware_tree.h"
#include "tests/support/proc_status.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string sdServerExe() { return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_sd_server"; }

// Started with this variable set to the fake's path, the test binary launches the fake through
// launchImageServer, prints its pid and waits to be killed.
constexpr const char* kLaunchHelperEnv = "TAVRIN_IMG_LAUNCH_HELPER";

// Runs during static initialization, before any test. In an ordinary run the variable is unset and
// the lambda returns false at once; in the helper it never returns, so no test runs there.
[[maybe_unused]] const bool kHelperMode = [] {
  const char* fake = std::getenv(kLaunchHelperEnv);
  if (!fake || !*fake) return false;
  auto ok = launchImageServer(Context(), fake, false, imageTier("flash"), Hardware{});
  const int pid = imageEngine().locked([](ImgState& s) { return s.cmd ? s.cmd->pid() : -1; });
  // One line for the parent test: the server's pid, or -1 followed by the error message.
  std::fprintf(stdout, "%d %s\n", ok ? pid : -1, ok ? "" : ok.error().message().c_str());
  // Output to a pipe is buffered and this process never exits by itself, so without the flush the
  // parent would wait for the line in vain.
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}();

bool gone(int pid) { return processGone(pid); }

// Gives each test an installed "flash" tier served by the fake, and checks afterwards that no
// server process is left over.
class ImageServer : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Cleared first, so that values from the developer's shell or an earlier test cannot steer the
    // code under test.
    for (const char* v : kOwnEnv) ::unsetenv(v);
    ImagesPace pace;
    pace.loadPoll = 20ms;
    pace.loadLimit = 20s;
    pace.cleanupDelay = 0ms;
    setImagesPaceForTest(pace);
    // No graphics card and plenty of memory: --mmap, and no swap.
    tree_.probe(1 << 20, {});
    record_ = home_.path("sd-args.jsonl");
    ::setenv("TAVRIN_FAKE_SD_RECORD", record_.c_str(), 1);
    writeMarker(sdServerExe(), "flash");
  }
  void TearDown() override {
    ImgEngine& img = imageEngine();
    // Taken before stop(), which removes the child from the record; 0 means that no server is
    // registered.
    const int pid = serverPid();
    img.stop();
    if (pid > 0) {
      EXPECT_TRUE(waitUntil([&] { return gone(pid); }, 5s)) << "the fake outlived us";
    }
    // Ending a swap can set off a start of the chat engine, so this waits until no start is under
    // way before the record is reset and the engine stopped.
    EXPECT_TRUE(waitUntil([] { return brainStarting().load() == 0; }, 30s));
    img.locked([](ImgState& s) {
      s = ImgState{};
    });
    chatEngine().Stop();
    // Cleared only after stop(): with TAVRIN_ENGINE_URL still set, ending a swap starts no model
    // server.
    for (const char* v : kOwnEnv) ::unsetenv(v);
    setImagesPaceForTest(ImagesPace());
    EngineTest::TearDown();
  }

  // Writes the install marker that ensureImageServer reads. An empty server stands for an install
  // without sd-server.
  void writeMarker(const std::string& server, const std::string& tier,
                   const std::string& cli = "") {
    writeText(imgDir({"installed.json"}),
              toJSON(Json(ImgMarker{.tier = tier, .server = server, .cli = cli})));
  }
  // Takes a JSON list of extra options for the fake, which apply to each launch until the list is
  // replaced.
  static void fakeSdArgs(const std::string& jsonList) {
    ::setenv("TAVRIN_FAKE_SD_ARGS", jsonList.c_str(), 1);
  }
  // The command lines the fake was started with, one per start.
  std::vector<std::vector<std::string>> launches() {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readText(record_));
    for (std::string line; std::getline(in, line);) {
      auto j = parseJSON(line);
      // A line that does not parse is skipped, so polling while the fake is still writing does not
      // count half a record.
      if (j) out.push_back(j->get<std::vector<std::string>>());
    }
    return out;
  }
  static int serverPid() {
    return imageEngine().locked([](ImgState& s) { return s.cmd ? s.cmd->pid() : 0; });
  }
  static std::string status() {
    return imageEngine().locked([](ImgState& s) { return s.status; });
  }

  // A test that sets a further variable must add it here, because SetUp and TearDown clear just
  // this list.
  static constexpr const char* kOwnEnv[] = {"TAVRIN_FAKE_SD_ARGS", "TAVRIN_FAKE_SD_RECORD",
                                            "TAVRIN_SD_URL", "TAVRIN_SLOW_DRAW",
                                            "TAVRIN_IMG_REAP_SECS", "TAVRIN_ENGINE_URL"};
  HardwareTree tree_;
  std::string record_;
};

// Compares whole command lines, order included, so a new option in sdArgs has to be added here as
// well.
TEST_F(ImageServer, SdArgsTable) {
  const ImageTier tier = imageTier("standard");
  const std::string models = home_.path("images-engine/models/");
  const std::vector<std::string> common = {
      "--diffusion-model", models + "z_image_turbo-Q4_K.gguf",
      "--vae",             models + "ae.safetensors",
      "--llm",             models + "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
      "--listen-ip",       "127.0.0.1",
      "--listen-port",     "4242",
      "--diffusion-fa",    "--vae-tiling"};
  struct Case {
    std::vector<int64_t> vram;
    bool mmap;
    std::vector<std::string> extra;
  };
  // Pins both edges: 11264 MB needs no offloading and 11263 MB does, while a card of 3499 MB
  // counts as no card and so gets --mmap. With a usable card, --mmap is left out even when asked
  // for.
  const Case cases[] = {
      {{11264}, true, {}},
      {{11263}, true, {"--offload-to-cpu"}},
      {{4096}, false, {"--offload-to-cpu"}},
      {{}, true, {"--mmap"}},
      {{}, false, {}},
      {{3499}, true, {"--mmap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.vram.empty() ? 0 : c.vram[0]) << " MB, mmap "
                                    << c.mmap);
    Hardware hw;
    hw.ram_total_mb = 16384;
    for (int64_t mb : c.vram) hw.gpus.push_back(GPU{.vendor = "amd", .vram_mb = mb});
    std::vector<std::string> want = common;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(sdArgs(tier, hw, 4242, c.mmap), want);
  }
}

TEST_F(ImageServer, MustSwapOnlyWithoutCardAndRoomForBoth) {
  constexpr int64_t GiB = int64_t(1) << 30;
  Hardware hw;
  hw.ram_total_mb = 16384;
  EXPECT_FALSE(mustSwapBytes(hw, 4 * GiB, 7 * GiB)) << "11 is not more than 16 - 5";
  EXPECT_TRUE(mustSwapBytes(hw, 4 * GiB, 7 * GiB + GiB / 2));
  Hardware card = hw;
  // 3500 MB is just enough to count as a card, and then even 80 GiB of models on a 16 GiB PC cause
  // no swap.
  card.gpus.push_back(GPU{.vendor = "amd", .vram_mb = 3500});
  EXPECT_FALSE(mustSwapBytes(card, 40 * GiB, 40 * GiB));
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9", 1);
  EXPECT_FALSE(mustSwapBytes(hw, 40 * GiB, 40 * GiB));
  ::unsetenv("TAVRIN_ENGINE_URL");
  // The chat model's size comes from the catalog row of model_id; an unknown one counts 0.
  hw.ram_total_mb = 5 * 1024;
  ImageTier tiny;
  tiny.diffSize = 1;
  updateSettings([](Settings& s) { s.model_id = "no-such-model"; });
  EXPECT_TRUE(mustSwap(hw, tiny));
  // Now 1 GiB is left over, and the single byte fits.
  hw.ram_total_mb = 6 * 1024;
  EXPECT_FALSE(mustSwap(hw, tiny));
  updateSettings([](Settings& s) { s.model_id = "mini"; });
  // The expected answer is worked out from the catalog's own size, so the test holds when that row
  // changes.
  EXPECT_EQ(mustSwap(hw, tiny), static_cast<double>(modelByID("mini")->size + 1) / GiB > 1.0);
}

TEST_F(ImageServer, IdleTimesFromTheEnvironment) {
  struct Case {
    const char* env;
    int64_t tickS, idleS, swappedS;
  };
  // Text that is not a positive whole number falls back to the pace: empty, zero, negative, with
  // trailing letters, or too long for 64 bits. "7" gives a tick of 3 s, and "1" shows the lower
  // bound of 1 s.
  const Case cases[] = {
      {nullptr, 15, 600, 45}, {"", 15, 600, 45}, {"0", 15, 600, 45},  {"-3", 15, 600, 45},
      {"abc", 15, 600, 45},   {"7", 3, 7, 7},    {"1", 1, 1, 1},      {"7x", 15, 600, 45},
      {"99999999999999999999", 15, 600, 45},
  };
  setImagesPaceForTest(ImagesPace());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    const IdleTimes t = idleTimes(c.env);
    EXPECT_EQ(t.tick, std::chrono::seconds(c.tickS));
    EXPECT_EQ(t.idle, std::chrono::seconds(c.idleS));
    EXPECT_EQ(t.idleSwapped, std::chrono::seconds(c.swappedS));
  }
}

TEST_F(ImageServer, LogTailDropsNoiseAndKeepsTheLastLines) {
  const std::string log = home_.path("logs/images.log");
  // The log does not exist yet, which reads as empty text and not as an error.
  EXPECT_EQ(imgLogTail(12), "");
  writeText(log,
            "\x1b[32m[INFO ]\x1b[0m loading\n|#####     | 5/10 - 1.2s/it\n\n  second  \n"
            "third |##| done\nerror: unknown argument: --mmap\n");
  // The line with only a bar disappears, "third" loses everything from its bar on, and blank lines
  // are not counted.
  EXPECT_EQ(imgLogTail(12), "[INFO ] loading | second | third | error: unknown argument: --mmap");
  EXPECT_EQ(imgLogTail(2), "third | error: unknown argument: --mmap");

  // Hours of bars, colour codes and broken bytes: only the last MiB is read, the answer is cut.
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    // Each of these lines consists of a colour code and a bar with its tail, so the removal leaves
    // nothing of it, provided the broken bytes do not end the match early. Only the last line's
    // 700 letters remain.
    const std::string chunk = "\x1b[1;33m|#####     | 5/10\xff\xfe broken \xc3 line of text\n";
    for (size_t n = 0; n < (50u << 20) / chunk.size(); ++n) out << chunk;
    out << std::string(700, 'w') << "\n";
  }
  const std::string tail = imgLogTail(12);
  ASSERT_GT(tail.size(), 500u);
  EXPECT_EQ(tail.substr(0, 500), std::string(500, 'w'));
  // 700 letters less the 500 kept make the 200 named in the note.
  EXPECT_EQ(tail.substr(500), "\n…[truncated 200 chars]");
}

TEST_F(ImageServer, RetriesWithoutMmapWhenTheBuildRejectsIt) {
  // The fake refuses --mmap, which the first launch passes because the fixture's PC has no card.
  fakeSdArgs(R"(["--reject", "--mmap"])");
  ASSERT_TRUE(ensureImageServer(Context()));
  EXPECT_EQ(status(), "running");
  EXPECT_FALSE(imageEngine().base().empty());
  const auto runs = launches();
  ASSERT_EQ(runs.size(), 2u);
  // sdArgs appends --mmap last, so dropping the final element gives the command line expected of
  // the second launch.
  EXPECT_EQ(runs[0].back(), "--mmap");
  std::vector<std::string> first(runs[0].begin(), runs[0].end() - 1);
  // Same options but the port, without --mmap.
  auto withoutPort = [](std::vector<std::string> v) {
    // Each launch picks its own free port, so the two values are blanked before the comparison.
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      if (v[i] == "--listen-port") v[i + 1] = "N";
    }
    return v;
  };
  EXPECT_EQ(withoutPort(runs[1]), withoutPort(first));
  EXPECT_EQ(logCount("[images] this engine build is older — starting it without newer options"),
            1);
  EXPECT_EQ(currentTier().id, "flash");
}

TEST_F(ImageServer, NoThirdLaunchWhenAnotherOptionIsRejected) {
  // Both launches fail here, the second one over --diffusion-fa, which is passed with or without
  // mmap. This shows that the retry happens once and is not a loop.
  fakeSdArgs(R"(["--reject", "--mmap", "--reject", "--diffusion-fa"])");
  auto r = ensureImageServer(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the image engine exited while loading — see logs/images.log");
  EXPECT_EQ(launches().size(), 2u);
  // The log was emptied for the second launch, so this message comes from that one.
  EXPECT_NE(imgLogTail(12).find("unknown argument: --diffusion-fa"), std::string::npos);
  EXPECT_EQ(imageEngine().base(), "");
}

TEST_F(ImageServer, AServerThatEndsWhileLoading) {
  // Covers a server that is gone at once and one that dies after some 400 ms of loading, when
  // polling has already begun.
  for (const char* args : {R"(["--exit-at-once"])", R"(["--exit-while-loading", "--load-ms", "400"])"}) {
    SCOPED_TRACE(args);
    fakeSdArgs(args);
    auto r = ensureImageServer(Context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the image engine exited while loading — see logs/images.log");
    // Needs no waiting: the waiter clears the child and sets "ready" under one lock, and the
    // launch reports the exit only after it has seen the child cleared.
    EXPECT_EQ(status(), "ready");
    EXPECT_EQ(imageEngine().base(), "");
    EXPECT_FALSE(imgLogTail(12).empty());
  }
  // The record file collects both rounds, so 2 means one launch for each.
  EXPECT_EQ(launches().size(), 2u) << "no retry without an unknown argument";
}

TEST_F(ImageServer, AServerThatNeverAnswersIsStoppedAtTheLimitAndTheSwapEnds) {
  ImagesPace pace = imagesPace();
  pace.loadLimit = 600ms;
  setImagesPaceForTest(pace);
  // The server listens but answers 500, which counts as not ready, so only the 600 ms limit ends
  // the wait.
  fakeSdArgs(R"(["--models-status", "500"])");
  // The model server is outside: bringing it back starts nothing.
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9", 1);
  imageEngine().markSwapped();
  int pid = 0;
  // The launch call blocks and the child is out of the record once it fails, so a second thread
  // has to catch the pid meanwhile. It is read here only after the join.
  std::thread watch([&] { waitUntil([&] { return (pid = serverPid()) > 0; }, 10s); });
  auto r =
      launchImageServer(Context(), sdServerExe(), true, imageTier("flash"), detectHardware(false));
  watch.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image engine took too long to load");
  // stop() took the child out before the waiter could match it, so the status is not set to
  // "ready".
  EXPECT_EQ(status(), "loading");
  EXPECT_FALSE(imageEngine().isSwapped());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitUntil([&] { return gone(pid); }, 5s));
}

TEST_F(ImageServer, ACancelledWaitStopsTheServer) {
  // Loading takes longer than the fixture's limit of 20 s, so the server cannot become ready
  // before the cancel arrives.
  fakeSdArgs(R"(["--load-ms", "60000"])");
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the recorded launch makes the cancel fall into the readiness wait and not before
    // the start.
    waitUntil([&] { return launches().size() == 1; }, 10s);  // the fake is loading
    cancel();
  });
  int pid = 0;
  std::thread watch([&] { waitUntil([&] { return (pid = serverPid()) > 0; }, 10s); });
  auto r = ensureImageServer(ctx);
  canceller.join();
  watch.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kCanceled);
  EXPECT_EQ(imageEngine().base(), "");
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(waitUntil([&] { return gone(pid); }, 5s));
}

TEST_F(ImageServer, StopKeepsTheStatusAndEndsTheProcess) {
  ASSERT_TRUE(ensureImageServer(Context()));
  const int pid = serverPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(status(), "running");
  ASSERT_TRUE(ensureImageServer(Context())) << "a running server is reused";
  EXPECT_EQ(launches().size(), 1u);
  imageEngine().stop();
  // The status text alone does not tell whether a server runs; base() does.
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(imageEngine().base(), "");
  EXPECT_TRUE(waitUntil([&] { return gone(pid); }, 2s));
}

TEST_F(ImageServer, KilledFromOutsideWhileSwappedBringsTheChatEngineBack) {
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(ensureImageServer(Context()));
  imageEngine().markSwapped();
  // The pair leaves busy at 0, which the idle tick requires before it ends a swap.
  imageEngine().begin();
  imageEngine().end();
  const int pid = serverPid();
  killNow(pid);
  ASSERT_TRUE(waitUntil([] { return status() == "ready"; }, 5s));
  EXPECT_EQ(imageEngine().base(), "");
  const IdleTimes times = idleTimes(nullptr);
  // One tick is enough, since the idle limits play no part once the server is gone.
  imageIdleTick(times);
  EXPECT_FALSE(imageEngine().isSwapped());
}

TEST_F(ImageServer, AnOutsideServerIsUsedAsItIs) {
  // The text is handed on unparsed, spaces included, and ensureImageServer reports success without
  // trying to reach it.
  for (const char* url : {"http://127.0.0.1:7860", "not a url at all", " x "}) {
    ::setenv("TAVRIN_SD_URL", url, 1);
    EXPECT_EQ(imageEngine().base(), url);
    ASSERT_TRUE(ensureImageServer(Context()));
  }
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(imageEngine().isSwapped());
}

TEST_F(ImageServer, EnsureWithoutAServerToStart) {
  fs::remove(imgDir({"installed.json"}));
  auto r = ensureImageServer(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not installed");
  // The marker now counts as installed but names only a cli, so the failure comes from the later
  // check for the server.
  writeMarker("", "flash", sdServerExe());
  r = ensureImageServer(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sd-server missing — reinstall image generation in Settings → Images");
  EXPECT_TRUE(launches().empty());
}

TEST_F(ImageServer, AStaleServerStopsWhenItsLastDrawingEnds) {
  ImgEngine& img = imageEngine();
  // An end() too many must not push the count below 0, or the next drawing would look idle while
  // it runs.
  img.end();
  EXPECT_EQ(img.swapView().busy, 0) << "end without begin";
  img.begin();
  ASSERT_TRUE(ensureImageServer(Context()));
  img.setDrawing("step 1/4");
  // With a drawing in flight, retiring only marks the server; the matching end() stops it, without
  // help from the idle loop.
  img.retire();
  EXPECT_FALSE(img.base().empty()) << "a drawing is in flight";
  EXPECT_TRUE(img.locked([](ImgState& s) { return s.stale && s.cleanup; }));
  img.end();
  EXPECT_EQ(img.base(), "");
  EXPECT_EQ(img.locked([](ImgState& s) { return s.drawing; }), "");
}

TEST_F(ImageServer, AnIdleServerUnloadsAfterTheLimitNotAtIt) {
  TestClock clock;
  ScopedTestClock use(clock);
  ASSERT_TRUE(ensureImageServer(Context()));
  imageEngine().begin();
  imageEngine().end();
  // No swap is in force, so the 600 s limit applies and not the 45 s one.
  const IdleTimes times{15s, 600s, 45s};
  // Exactly at the limit the server stays, because the comparison is strict; the extra second
  // below tips it.
  clock.advance(600s);
  imageIdleTick(times);
  EXPECT_FALSE(imageEngine().base().empty());
  clock.advance(1s);
  imageIdleTick(times);
  EXPECT_EQ(imageEngine().base(), "");
  EXPECT_EQ(logCount("[images] idle, unloading"), 1);
}

TEST_F(ImageServer, ABackgroundDrawingWaitsForAQuietMoment) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:9", 1);
  ::setenv("TAVRIN_SLOW_DRAW", "1", 1);
  resetUserFirstForTest();
  // A turn that begins and ends at once: none is active, but the time of the last one is now.
  onUserTurn(true);
  onUserTurn(false);
  // The images clock: 30 s after the last user turn.
  TestClock clock(unixNow() + 30);
  ScopedTestClock use(clock);
  int steps = 0;
  ImagesPace pace = imagesPace();
  // Both values are set alike, so the result does not depend on whether the test pace is switched
  // on.
  pace.quiet = pace.quietTestPaced = 120s;
  // Moves the test clock instead of blocking. It refers to locals of this test, so it must not be
  // called after the test has ended; TearDown replaces the pace.
  pace.sleep = [&](const Context&, std::chrono::milliseconds d) {
    EXPECT_EQ(d, 2s);
    ++steps;
    clock.advance(d);
    return true;
  };
  setImagesPaceForTest(pace);
  ASSERT_TRUE(waitQuietToDraw(Context()));
  EXPECT_EQ(steps, 0) << "a drawing the user asked for does not wait";
  ASSERT_TRUE(waitQuietToDraw(withBgMark(Context())));
  // 120 - 30 leaves 90 s, which makes 45 steps of 2 s; the tolerance covers a second boundary
  // passed during the set-up.
  EXPECT_NEAR(steps, 45, 1) << "about 90 s in 2 s steps";
  ::unsetenv("TAVRIN_SLOW_DRAW");
  steps = 0;
  onUserTurn(true);
  onUserTurn(false);
  // A user turn has only just ended, yet nothing waits, because slowDrawing() is now false.
  ASSERT_TRUE(waitQuietToDraw(withBgMark(Context())));
  EXPECT_EQ(steps, 0) << "drawing does not pause chat here";
  resetUserFirstForTest();
}

TEST_F(ImageServer, TheServerDiesWithTheProgram) {
  // Starts this test binary again, with the variable that turns it into the launch helper.
  auto helper = spawnProcess(SpawnOptions{.argv = {"/proc/self/exe"},
                                          .env = {{kLaunchHelperEnv, sdServerExe()}},
                                          .mergeOutput = false});
  ASSERT_TRUE(helper) << helper.error().message();
  std::string line;
  // One read may bring only part of the line, so reading goes on until the newline, or until a
  // read fails or times out.
  while (line.find('\n') == std::string::npos && (*helper)->readSome(line, 30s)) {
  }
  const int pid = std::atoi(line.c_str());
  // Catches both the helper's -1 and the 0 that atoi gives for an empty line.
  ASSERT_GT(pid, 0) << line;
  ASSERT_FALSE(gone(pid));
  // A killed helper runs no cleanup code of its own, so the server can end only through the
  // killWithParent option.
  killNow((*helper)->pid());
  EXPECT_EQ((*helper)->wait().describe(), "signal: killed");
  EXPECT_TRUE(waitUntil([&] { return gone(pid); }, 2s)) << "the image server outlived the program";
  // Leaves no stray process behind when the expectation above has failed.
  if (!gone(pid)) killNow(pid);
}

}  // namespace
}  // namespace tavrin
