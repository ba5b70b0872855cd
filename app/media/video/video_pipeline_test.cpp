#include "media/video/video_pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "platform/guardian.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/video_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RendererAction, DecisionTable) {
  using A = RendererAction;
  struct Case {
    bool process;
    std::optional<std::chrono::seconds> age;
    A want;
  } cases[] = {
      {false, std::nullopt, A::kStart},  // the first check after start-up
      {true, 60s, A::kNothing},          // alive: its page asked a minute ago
      {true, 119s, A::kNothing},         {true, 120s, A::kRestart},  // silent for two minutes:
                                                                     // killed and started anew
      {true, std::nullopt, A::kRestart}, {false, 10s, A::kNothing},  // a page that just ended: no
                                                                     // new start yet
      {false, 14s, A::kNothing},         {false, 15s, A::kStart},   {true, 14s, A::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.process << " " << (c.age ? c.age->count() : -1));
    EXPECT_EQ(rendererAction(c.process, c.age), c.want);
  }
}

class VideoPipeline : public VideoTest {};

TEST_F(VideoPipeline, FilePathTable) {
  const int64_t created = 1773531000;  // 2026-03-14 23:30 UTC
  struct Case {
    const char* zone;
    std::string id;
    std::string project;
    std::string title;
    std::string want;
  } cases[] = {
      {"UTC0", "abcdef0123456789", "shop", "Launch Day!! 50% OFF",
       "/shop/videos/abcdef-2026-03-14-launch-day-50-off.mp4"},
      {"XXX-14", "abcdef0123456789", "shop", "Launch Day!! 50% OFF",
       "/shop/videos/abcdef-2026-03-15-launch-day-50-off.mp4"},
      {"UTC0", "abc", "", "!!!", "/Tavrin Videos/abc-2026-03-14-video.mp4"},
      {"UTC0", "abcdef0123456789", "../../etc", "Über Café",
       "/etc/videos/abcdef-2026-03-14-ber-caf.mp4"},
      {"UTC0", "abcdef0123456789", "..", "x", "/Tavrin Videos/abcdef-2026-03-14-x.mp4"},
      // Cleaned as every project name: a NUL never cuts the path short.
      {"UTC0", "abcdef0123456789", std::string("notes.txt\0x", 11), "x",
       "/notes.txtx/videos/abcdef-2026-03-14-x.mp4"},
      {"UTC0", "abcdef0123456789", "a\tb\n", "x", "/ab/videos/abcdef-2026-03-14-x.mp4"},
      {"UTC0", "abcdef0123456789", " . ", "x", "/Tavrin Videos/abcdef-2026-03-14-x.mp4"},
      // Cut at 40: the "-" the cut leaves at the end stays.
      {"UTC0", "abcdef0123456789", "", std::string(39, 'a') + " bcd",
       "/Tavrin Videos/abcdef-2026-03-14-" + std::string(39, 'a') + "-.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " " + c.zone);
    ScopedTZ tz(c.zone);
    VideoJob j;
    j.id = c.id;
    j.project = c.project;
    j.title = c.title;
    j.created = created;
    EXPECT_EQ(videoFilePath(j), projects() + c.want);
  }
}

TEST_F(VideoPipeline, BrowserArgsAddTheEnvironmentsWordsBeforeThePage) {
  ::setenv("TAVRIN_VIDEO_BROWSER_ARGS", "  --a   --b ", 1);
  std::vector<std::string> args = renderBrowserArgs(18009);
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[0], "--headless=new");
  EXPECT_EQ(args[1], "--user-data-dir=" + home("video-window"));
  EXPECT_EQ(args[9], "--mute-audio");
  EXPECT_EQ(args[10], "--a");
  EXPECT_EQ(args[11], "--b");
  EXPECT_EQ(args[12], "http://127.0.0.1:18009/video/render.html");
}

TEST_F(VideoPipeline, APassVoicesKeepsNumberGapsAndStartsTheBrowser) {
  install();
  ::setenv("TAVRIN_VIDEO_BROWSER_ARGS", "--a --b", 1);
  VideoJob j = putJob("queued", 100);
  updateVideoJob(j.id, [](VideoJob& v) {
    v.script.lines[1].say = "  ";
    v.script.lines[1].show = "Shown only";
    return true;
  });
  videoPass(Context());
  EXPECT_EQ(job(j.id).status.text(), "ready");
  EXPECT_EQ(job(j.id).stage, "");
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(videoVoiceDir(j.id))) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"0.wav", "2.wav", "3.wav"}));
  EXPECT_EQ(events("videos"), (std::vector<Json>{Json{{"changed", j.id}}}));

  ASSERT_TRUE(waitUntil([&] { return browserRuns().size() == 1; }));
  std::vector<std::string> argv = browserRuns()[0];
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(argv[10], "--a");
  EXPECT_EQ(argv[11], "--b");
  EXPECT_TRUE(argv[12].starts_with("http://127.0.0.1:"));
  // Its output goes to the window log; the fake exits at once and the record clears.
  ASSERT_TRUE(waitUntil([&] {
    return readText(home("logs/video-window.log")).find("started") != std::string::npos;
  }));
  ASSERT_TRUE(waitUntil([] { return renderBrowserPidForTest() == 0; }));
}

TEST_F(VideoPipeline, WithoutVoiceOrWithNoVoiceAJobGoesStraightToReady) {
  VideoJob a = putJob("queued", 100);
  videoPass(Context());
  EXPECT_EQ(job(a.id).status.text(), "ready");
  EXPECT_FALSE(fs::exists(videoVoiceDir(a.id)));
  install();
  VideoJob b = putJob("queued", 101);
  updateVideoJob(b.id, [](VideoJob& v) { return v.no_voice = true; });
  videoPass(Context());
  EXPECT_EQ(job(b.id).status.text(), "ready");
  EXPECT_FALSE(fs::exists(videoVoiceDir(b.id)));
}

TEST_F(VideoPipeline, AStalledRenderIsRequeuedTwiceThenFails) {
  ::setenv("TAVRIN_VIDEO_BROWSER", "", 1);
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  VideoJob j = putJob("rendering", 100);
  clock.advance(720s);
  videoPass(Context());
  EXPECT_EQ(job(j.id).status.text(), "rendering");  // not more than 720 s yet
  clock.advance(1s);
  videoPass(Context());
  EXPECT_EQ(job(j.id).status.text(), "ready");
  EXPECT_EQ(job(j.id).tries, 1);
  for (int round = 2; round <= 3; ++round) {
    updateVideoJob(j.id, [](VideoJob& v) {
      v.status = VideoStatus::kRendering;
      return true;
    });
    clock.advance(721s);
    videoPass(Context());
  }
  VideoJob done = job(j.id);
  EXPECT_EQ(done.status.text(), "failed");
  EXPECT_EQ(done.tries, 3);
  EXPECT_EQ(done.error, "rendering stalled");
  EXPECT_TRUE(events("videos").empty());  // no event for a reset
}

TEST_F(VideoPipeline, VoicingJobsAreQueuedAgainAfterARestart) {
  VideoJob v = putJob("voicing", 100);
  updateVideoJob(v.id, [](VideoJob& j) { return !(j.stage = "voice").empty(); });
  VideoJob r = putJob("rendering", 100);
  requeueVoicing();
  EXPECT_EQ(job(v.id).status.text(), "queued");
  EXPECT_EQ(job(v.id).stage, "");
  EXPECT_EQ(job(r.id).status.text(), "rendering");
}

TEST_F(VideoPipeline, EnsureRendererFollowsTheHeartbeat) {
  ::setenv("TAVRIN_FAKE_BROWSER_MODE", "sleep", 1);
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  ensureRenderer();  // nothing recorded, no heartbeat yet: starts
  ASSERT_TRUE(waitUntil([&] { return browserRuns().size() == 1; }));
  const int first = renderBrowserPidForTest();
  ASSERT_NE(first, 0);

  clock.advance(60s);
  stampRendererHeartbeat();
  clock.advance(60s);
  ensureRenderer();  // its page asked 60 s ago
  EXPECT_EQ(renderBrowserPidForTest(), first);

  clock.advance(61s);  // 121 s without a heartbeat: killed, group and all, and started anew
  ensureRenderer();
  const int second = renderBrowserPidForTest();
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0);
  EXPECT_TRUE(waitUntil([&] { return !processGroupAlive(first); }));
  ASSERT_TRUE(waitUntil([&] { return browserRuns().size() == 2; }));
}

TEST_F(VideoPipeline, ARecentHeartbeatWithoutAProcessStartsNothing) {
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  stampRendererHeartbeat();
  clock.advance(10s);
  ensureRenderer();
  EXPECT_EQ(renderBrowserPidForTest(), 0);
  clock.advance(5s);
  ensureRenderer();
  EXPECT_TRUE(waitUntil([&] { return browserRuns().size() == 1; }));
}

TEST_F(VideoPipeline, NoBrowserOrARefusedStartLeavesNothingRecorded) {
  ::setenv("TAVRIN_VIDEO_BROWSER", "", 1);
  putJob("ready", 100);
  videoPass(Context());
  EXPECT_EQ(renderBrowserPidForTest(), 0);
  ::setenv("TAVRIN_VIDEO_BROWSER", outside("no-such-browser").c_str(), 1);
  videoPass(Context());
  EXPECT_EQ(renderBrowserPidForTest(), 0);
  EXPECT_TRUE(browserRuns().empty());
}

TEST_F(VideoPipeline, TheBrowserRunsInAGroupOfItsOwnWithOurEnvironment) {
  ::setenv("TAVRIN_FAKE_BROWSER_MODE", "sleep", 1);
  ensureRenderer();
  ASSERT_TRUE(waitUntil([&] { return browserRuns().size() == 1; }));
  // A process group of its own (what a kill ends), and our environment passed on.
  const int pid = renderBrowserPidForTest();
  ASSERT_NE(pid, 0);
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = stat.rfind(')');
  ASSERT_NE(close, std::string::npos);
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  int ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, pid);
  std::string env = readText(browserLog_ + ".env");
  EXPECT_NE(env.find("TAVRIN_FAKE_BROWSER_MODE=sleep"), std::string::npos);
}

// A program that is killed runs no shutdown: the render browser, and the helpers it started,
// still end with it, rather than rendering on for minutes.
TEST_F(VideoPipeline, TheBrowserAndItsHelpersEndWithAKilledProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A duration of this run's own, so processes of another run never count. The death test's
  // child runs this test again in a new process: it takes the tag from the environment.
  const char* given = std::getenv("TAVRIN_VIDEO_KILL_TEST_TAG");
  const std::string tag = given ? given : std::to_string(std::random_device{}() % 1000000000);
  if (!given) ::setenv("TAVRIN_VIDEO_KILL_TEST_TAG", tag.c_str(), 1);
  const std::string seconds = "300." + tag;
  const std::string sleeper = "sleep" + std::string(1, '\0') + seconds + '\0';
  ::setenv("TAVRIN_FAKE_BROWSER_MODE", "family", 1);
  ::setenv("TAVRIN_FAKE_BROWSER_SECONDS", seconds.c_str(), 1);
  // Runs in the death test's child, a fresh copy of this program, started as main starts it.
  auto startAndDie = [&] {
    if (!startGuardian()) ::_exit(3);
    ensureRenderer();
    if (renderBrowserPidForTest() == 0) ::_exit(4);
    if (!waitUntil([&] { return processesRunning(sleeper) == 2; })) ::_exit(5);
    ::raise(SIGKILL);
  };
  EXPECT_EXIT(startAndDie(), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_TRUE(waitUntil([&] { return processesRunning(sleeper) == 0; }))
      << "the render browser or its helper outlived the killed program";
  for (const auto& pid : pidsWhoseCommandLine([&](const std::string& c) { return c == sleeper; })) {
    ::kill(std::stoi(pid), SIGKILL);
  }
}

}  // namespace
}  // namespace tavrin
