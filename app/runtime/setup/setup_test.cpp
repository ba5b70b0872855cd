/*
 * Runs setup jobs against a fake engine and local HTTP servers, then checks what they leave
 * behind: progress, log, settings, files and events. Environment variables choose the path: with
 * an engine and a model given, the job skips install and download; with one unset, it runs that
 * step. SlowHub serves the downloads, slowly enough to be interrupted. A stage hook lets a test
 * record, hold or crash the job at a chosen stage. Hooks point into the test or its fixture, so a
 * job must end before these go away.
 */
#include "runtime/setup/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/thread_start.h"
#include "http/event_hub.h"
#include "http/state_broadcast.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/engine.h"
#include "runtime/setup_progress.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/fakehttp.h"
#include "tests/support/unresolvable_host.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A model hub that serves any file under /hf/ with byte ranges, the same bytes for every name,
// slowly while `slow` is set.
class SlowHub {
 public:
  // The bytes repeat with period 251 (0, 131, 11, ...), which does not divide the 32 KiB piece
  // size: 32768 % 251 is 138. A piece written at the wrong piece offset therefore shows up when a
  // test compares the file with content().
  explicit SlowHub(int64_t size) : content_(static_cast<size_t>(size), '\0') {
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 131 % 251);
    fake.route("*", "/hf/*", [this](const FakeRequest& r) { return answer(r); });
    EXPECT_TRUE(fake.start());
  }
  // Stopped here, before the members go: content_ is declared after `fake` and so is destroyed
  // first, while the route handler still reads it through `this`.
  ~SlowHub() { fake.stop(); }

  std::string base() const { return fake.baseURL() + "/hf"; }
  const std::string& content() const { return content_; }
  // The first byte each data request asked for (the range probe of byte 0 left out).
  std::vector<int64_t> rangeStarts() const {
    // Parsing starts after the six characters of "bytes=" and stops at the dash, so "bytes=65536-"
    // yields 65536. Requests without a Range header are left out.
    std::vector<int64_t> out;
    for (const FakeRequest& r : fake.requests()) {
      std::string range = r.header("Range");
      if (r.method != "GET" || range == "bytes=0-0" || !range.starts_with("bytes=")) continue;
      int64_t a = 0;
      std::from_chars(range.data() + 6, range.data() + range.size(), a);
      out.push_back(a);
    }
    return out;
  }

  // Atomic because the test changes it while the server may be answering. It is read as a reply is
  // built, so a change does not speed up a reply already under way.
  std::atomic<bool> slow{true};
  FakeHttp fake;

 private:
  FakeReply answer(const FakeRequest& r) {
    const auto size = static_cast<int64_t>(content_.size());
    FakeReply rep;
    rep.contentType = "application/octet-stream";
    // A HEAD request learns the size from this header and gets no pieces.
    if (r.method == "HEAD") {
      rep.headers.emplace_back("X-Linked-Size", std::to_string(size));
      return rep;
    }
    // Both ends are inclusive, as in the Range header. Without a range they cover the whole
    // content, and the status stays at the reply's default.
    int64_t a = 0, b = size - 1;
    if (std::string range = r.header("Range"); range.starts_with("bytes=")) {
      size_t dash = range.find('-');
      std::from_chars(range.data() + 6, range.data() + dash, a);
      // An open range such as "bytes=100-" has nothing after the dash, so b stays at the last
      // byte.
      if (dash + 1 < range.size())
        std::from_chars(range.data() + dash + 1, range.data() + range.size(), b);
      rep.status = 206;
      rep.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
    }
    rep.chunked = true;  // sent as built: the server library would apply the range itself
    // The one-byte probe goes out without delay, so that slowness falls on the data itself.
    const bool probe = a == 0 && b == 0;
    for (int64_t at = a; at <= b; at += kPiece) {
      // The + 1 is there because b is inclusive, and the last piece may be shorter: bytes 0 to
      // 49999 go out as 32768 and then 17232.
      int64_t n = std::min(kPiece, b + 1 - at);
      // In slow mode a full 2 MiB reply is 64 pieces of 40 ms, about 2.6 seconds, which leaves
      // time for the one-second ticker and for a cancel.
      rep.pieces.push_back({slow && !probe ? 40ms : 0ms,
                            content_.substr(static_cast<size_t>(at), static_cast<size_t>(n))});
    }
    return rep;
  }

  static constexpr int64_t kPiece = 32 * 1024;
  std::string content_;
};

class SetupTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    updateSettings([](Settings& s) {
      s.setup_done = false;
      s.model_id.clear();
    });
    // Counts how often the app state is asked for. The lambda holds `this`, so TearDown must take
    // it out before the fixture dies.
    setStateSource([this] {
      ++states_;
      return Json::object();
    });
  }
  // The job has to end before the hook and the state source are removed: it reads the hook without
  // a lock, and both may point into the fixture.
  void TearDown() override {
    cancelSetup();
    ASSERT_TRUE(waitUntil([] { return !setupJobActive(); }));
    setSetupStageHookForTest(nullptr);
    setStateSource(nullptr);
    chatEngine().Stop();
    ::unsetenv("TAVRIN_HF_BASE");
    EngineTest::TearDown();
  }

  // Runs the job in a task of its own, as the routes do; join() waits for its end.
  void start(const std::string& id) {
    // The id is captured by value, because the caller's string may be a temporary that is gone
    // before the thread reads it.
    job_ = startThread([id] { runSetup(id); });
  }
  void join() {
    if (job_.joinable()) job_.join();
  }

  // Records every stage the job enters.
  void recordStages() {
    // The hook runs on the job's thread, hence the lock. The stage is stored as a string of its
    // own, since the view need not outlive the call.
    setSetupStageHookForTest([this](std::string_view stage) {
      std::lock_guard lock(mu_);
      stages_.emplace_back(stage);
    });
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mu_);
    return stages_;
  }

  static ProgressState progress() { return setupProgress().get(); }
  // Searches every line the progress log holds, so a match may come from an earlier run in the
  // same test.
  static bool logged(const std::string& text) {
    for (const std::string& line : progress().log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::thread job_;
  std::atomic<int> states_{0};
  std::mutex mu_;
  std::vector<std::string> stages_;
};

// With both the server and the model given from outside, the "model" stage is still entered but
// fetches nothing, and "vision" is skipped even if the setting is on.
TEST_F(SetupTest, GivenServerAndModelGoesStraightToDone) {
  recordStages();
  runSetup("mini");
  ProgressState p = progress();
  EXPECT_EQ(p.stage, "done");
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(stages(), (std::vector<std::string>{"engine", "model", "loading", "done"}));
  // The line is logged before the job checks whether the model was given, so it appears without a
  // download.
  EXPECT_TRUE(logged("Downloading Tavrin Mini (Qwen3.5-2B, 1.2 GB)"));
  EXPECT_TRUE(logged("Tavrin is ready."));
  Settings s = getSettings();
  EXPECT_TRUE(s.setup_done);
  EXPECT_EQ(s.model_id, "mini");
  EXPECT_EQ(s.engine_installed, "");  // an outside server is no installed build
  EXPECT_EQ(chatEngine().status(), "ready");
  // The job broadcasts the app state once, on success; a failed job sends just the setup event.
  EXPECT_EQ(states_.load(), 1);
  EXPECT_FALSE(setupJobActive());
}

// The id is looked up before anything else, so the stage is still the "engine" that runSetup set
// at the start. The quote inside the id comes out escaped in the message.
TEST_F(SetupTest, UnknownModelFailsTheJob) {
  runSetup("x\"y");
  ProgressState p = progress();
  EXPECT_EQ(p.error, "unknown model \"x\\\"y\"");
  EXPECT_EQ(p.stage, "engine");
  EXPECT_FALSE(p.running);
  EXPECT_TRUE(logged("Stopped: unknown model"));
  EXPECT_FALSE(getSettings().setup_done);
}

// What the page's Retry starts again: the model of the job that failed.
TEST_F(SetupTest, SnapshotNamesTheModelOfTheLastJob) {
  runSetup("mini");
  EXPECT_EQ(setupSnapshot()["model_id"], "mini");
  // The id is recorded before it is looked up, so even an unknown one appears in the snapshot.
  runSetup("nosuch");
  Json snap = setupSnapshot();
  EXPECT_EQ(snap["model_id"], "nosuch");
  EXPECT_EQ(snap["error"], "unknown model \"nosuch\"");
}

// The hook holds the first job inside "engine" until `release` is set, which makes the overlap
// certain instead of a matter of timing.
TEST_F(SetupTest, SecondRunWhileOneRunsDoesNothing) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> engineStages{0};
  setSetupStageHookForTest([&](std::string_view stage) {
    if (stage != "engine") return;
    ++engineStages;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  start("mini");
  // The job stores its cancel function before it calls the hook, so a count of 1 means the setup
  // lock is already taken.
  ASSERT_TRUE(waitUntil([&] { return engineStages == 1; }));
  runSetup("mini");  // returns at once: the first job holds the setup lock
  EXPECT_TRUE(setupJobActive());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The hook refers to locals of this test, so the job must be over before they go out of scope.
  join();
  ASSERT_TRUE(waitUntil([] { return !setupJobActive(); }));
  // Had the second run been let in, it would have raised this to 2 and then blocked in the hook,
  // with nobody left to release it.
  EXPECT_EQ(engineStages.load(), 1);
  EXPECT_EQ(progress().stage, "done");
}

// The exception leaves setupSteps and is caught in runSetup, which then stops the ticker and
// clears the cancel function as after a normal end. Without that clean-up the second run would
// return at once.
TEST_F(SetupTest, CrashInsideTheJobIsCaughtAndTheNextRunWorks) {
  setSetupStageHookForTest([](std::string_view stage) {
    if (stage == "model") throw std::runtime_error("boom");
  });
  runSetup("mini");
  EXPECT_EQ(progress().error, "internal error: boom");
  EXPECT_FALSE(progress().running);
  EXPECT_FALSE(setupJobActive());
  EXPECT_EQ(logCount("[setup] PANIC: boom"), 1);
  setSetupStageHookForTest(nullptr);
  runSetup("mini");
  EXPECT_EQ(progress().stage, "done");
  EXPECT_EQ(progress().error, "");
}

// The first install fails for "vulkan", then the fallback chain is tried from its second entry, as
// the first is the variant that just failed. The setting must name the build that installed, not
// the one asked for.
TEST_F(SetupTest, FailedGpuInstallFallsBackAndStoresTheBuildThatInstalled) {
  ::unsetenv("TAVRIN_ENGINE_BIN");
  updateSettings([](Settings& s) { s.engine_variant = "vulkan"; });
  marker("cpu", fakeEngine());  // vulkan has no build and none can be fetched here
  runSetup("mini");
  EXPECT_EQ(progress().error, "");
  EXPECT_EQ(progress().stage, "done");
  EXPECT_TRUE(logged("GPU engine install failed ("));
  EXPECT_EQ(getSettings().engine_installed, "cpu");
}

// No marker is set here, so the fallbacks fail as well. The job returns the last error before it
// saves anything, which leaves engine_installed empty.
TEST_F(SetupTest, EveryInstallFailingFailsWithTheLastError) {
  ::unsetenv("TAVRIN_ENGINE_BIN");
  updateSettings([](Settings& s) { s.engine_variant = "vulkan"; });
  runSetup("mini");
  ProgressState p = progress();
  EXPECT_FALSE(p.error.empty());
  EXPECT_EQ(p.stage, "engine");
  EXPECT_TRUE(logged("GPU engine install failed ("));
  EXPECT_TRUE(logged("Stopped: "));
  EXPECT_EQ(getSettings().engine_installed, "");
  EXPECT_FALSE(getSettings().setup_done);
}

// A download site that cannot be reached (a PC offline: its names do not resolve, or nothing takes
// the connection) stops the job with the owner's words; the wire text, with the address, goes to
// the log. A site that answers with an error status is not said to be out of reach.
TEST_F(SetupTest, UnreachableDownloadSiteAsksWhetherThePCIsOnline) {
  // This server can be reached but answers with an error, the contrast to the addresses that give
  // no answer.
  FakeHttp busy;
  busy.setFallback([](const FakeRequest&) { return FakeReply::text(503, "try later"); });
  ASSERT_TRUE(busy.start());
  const std::string unresolvable = "http://" + kUnresolvableHost;
  const std::string offline = "Couldn't reach the download site — is this PC online?";
  const std::string file = modelByID("mini")->file;
  // The text itself begins with "can't reach", yet it must be shown unchanged: the choice of
  // wording goes by the error code, not by the message.
  const std::string answered = "can't reach 127.0.0.1:" + std::to_string(busy.port()) + ": " +
                               busy.baseURL() + "/" + file + ": HTTP 503";
  struct Case {
    std::string name;
    std::string stage;
    std::string base;  // of the engine's download sites, or of the model hub
    std::string shown;
    std::string logged;
  } cases[] = {
      {"engine site refuses", "engine", "http://127.0.0.1:9", offline,
       "Stopped: can't reach 127.0.0.1:9: HEAD http://127.0.0.1:9/"},
      {"engine site's name does not resolve", "engine", unresolvable, offline,
       "Stopped: can't reach " + kUnresolvableHost + ": HEAD " + unresolvable +
           "/ggml-org/llama.cpp/releases/download/"},
      {"model hub refuses", "model", "http://127.0.0.1:9", offline,
       "Stopped: can't reach 127.0.0.1:9: HEAD http://127.0.0.1:9/" + file + ": "},
      {"model hub's name does not resolve", "model", unresolvable, offline,
       "Stopped: can't reach " + kUnresolvableHost + ": HEAD " + unresolvable + "/" + file +
           ": could not resolve host: " + kUnresolvableHost},
      {"model hub answers 503", "model", busy.baseURL(), answered, "Stopped: " + answered},
  };
  // The environment carries over from one round to the next, so each branch sets what its stage
  // needs. The model cases put the fake engine back, which skips the install, and unset the model
  // path, which turns the download on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stage == "engine") {
      ::unsetenv("TAVRIN_ENGINE_BIN");
      ::setenv("TAVRIN_GITHUB_API_BASE", c.base.c_str(), 1);
      ::setenv("TAVRIN_GITHUB_DL_BASE", c.base.c_str(), 1);
    } else {
      ::setenv("TAVRIN_ENGINE_BIN", fakeEngine().c_str(), 1);
      ::unsetenv("TAVRIN_MODEL_PATH");
      ::setenv("TAVRIN_HF_BASE", c.base.c_str(), 1);
    }
    runSetup("mini");
    ProgressState p = progress();
    EXPECT_EQ(p.stage, c.stage);
    EXPECT_FALSE(p.running);
    EXPECT_EQ(p.error, c.shown);
    // The job's last line (the log keeps the lines of earlier runs).
    ASSERT_FALSE(p.log.empty());
    EXPECT_NE(p.log.back().find(c.logged), std::string::npos) << p.log.back();
    // setup_done is stored after the downloads, so a job stopped in either stage leaves it false.
    EXPECT_FALSE(getSettings().setup_done);
  }
}

// Cancelling in the middle of the model download keeps the part file; the next run resumes it.
TEST_F(SetupTest, CancelDuringDownloadKeepsThePartAndTheNextRunResumes) {
  ::unsetenv("TAVRIN_MODEL_PATH");
  // With vision off the model is the one file fetched, so the range starts checked below belong to
  // it.
  updateSettings([](Settings& s) { s.vision = false; });
  SlowHub hub(2 << 20);
  ::setenv("TAVRIN_HF_BASE", hub.base().c_str(), 1);
  auto events = eventHub().subscribe();
  const std::string model = home_.path("models/Qwen3.5-2B-UD-Q4_K_XL.gguf");

  start("mini");
  // Waiting for done > 0 makes sure some bytes have arrived, so the next run has something to
  // resume from.
  ASSERT_TRUE(waitUntil([] { return progress().stage == "model" && progress().done > 0; }));
  // The ticker reports the download while it lasts.
  ASSERT_TRUE(waitUntil([&] {
    // Each poll empties the queue and drops what does not match. During the download nothing but
    // the ticker sends setup events, so a match with stage "model" shows that it runs.
    while (auto e = events->tryRecv()) {
      if ((*e)->json().find("\"kind\":\"setup\"") != std::string::npos &&
          (*e)->json().find("\"stage\":\"model\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  cancelSetup();
  // After the join the failure has been written to the progress record, so the checks below read
  // its final state.
  join();
  eventHub().unsubscribe(events);
  ProgressState p = progress();
  // A cancel is not a connection error, so its own text is shown instead of the offline message.
  EXPECT_EQ(p.error, "context canceled");
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.stage, "model");
  EXPECT_TRUE(fs::exists(model + ".part"));
  EXPECT_FALSE(fs::exists(model));
  EXPECT_FALSE(getSettings().setup_done);

  hub.slow = false;
  // Clears the first run's requests; otherwise rangeStarts() would begin with that run's download
  // from byte 0.
  hub.fake.clearRecord();
  runSetup("mini");
  EXPECT_EQ(progress().stage, "done") << progress().error;
  auto starts = hub.rangeStarts();
  ASSERT_FALSE(starts.empty());
  EXPECT_GT(starts.front(), 0);  // picked up where the cancelled run stopped
  // Comparing the whole content also checks the seam between the kept part and the resumed rest.
  EXPECT_EQ(readText(model), hub.content());
  EXPECT_FALSE(fs::exists(model + ".part"));
  EXPECT_TRUE(getSettings().setup_done);
}

// The base is given with a trailing slash, and the exact paths below show that it does not become
// a double slash. Both files arrive from the same base.
TEST_F(SetupTest, ModelAndProjectorComeFromTheGivenBase) {
  ::unsetenv("TAVRIN_MODEL_PATH");
  updateSettings([](Settings& s) { s.vision = true; });
  SlowHub hub(64 * 1024);
  hub.slow = false;
  ::setenv("TAVRIN_HF_BASE", (hub.base() + "/").c_str(), 1);
  recordStages();
  runSetup("mini");
  EXPECT_EQ(progress().stage, "done") << progress().error;
  EXPECT_EQ(stages(), (std::vector<std::string>{"engine", "model", "vision", "loading", "done"}));
  // A set, because one file can take several requests, such as a HEAD, a probe and the data.
  std::set<std::string> paths;
  for (const FakeRequest& r : hub.fake.requests()) paths.insert(r.path);
  EXPECT_EQ(paths,
            (std::set<std::string>{"/hf/Qwen3.5-2B-UD-Q4_K_XL.gguf", "/hf/mmproj-F16.gguf"}));
  // The projector is stored under the model's name, not under the "mmproj-F16.gguf" it has on the
  // hub.
  EXPECT_EQ(readText(home_.path("models/Qwen3.5-2B-UD-Q4_K_XL.mmproj.gguf")), hub.content());
}

// The cases run in order and build on each other's settings. A blank name keeps "Bo"; the third
// body has no name and a vision value that is not a boolean, so "Ana" and true remain from the
// second.
TEST_F(SetupTest, StartStoresTrimmedNameAndVisionOnlyWhenGiven) {
  updateSettings([](Settings& s) {
    s.user_name = "Bo";
    s.vision = false;
  });
  struct Case {
    std::string body;
    std::string name;
    bool vision;
  };
  const Case cases[] = {
      {R"({"model_id":"mini","user_name":"   "})", "Bo", false},
      {R"({"model_id":"mini","user_name":"  Ana  ","vision":true})", "Ana", true},
      {R"({"Model_ID":"mini","vision":"yes"})", "Ana", true},
  };
  recordStages();
  // Reads stages_ without locking, so the caller must hold mu_. Calling stages() there instead
  // would lock the same mutex twice.
  auto runs = [this] { return std::count(stages_.begin(), stages_.end(), "done"); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    startSetup(setupRequestFrom(parseJSON(c.body).value()));
    // Each start runs one whole job: wait for its end before the next.
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mu_);
      // The recorded stages add up over the cases, so after case i there must be i + 1 entries of
      // "done".
      return static_cast<size_t>(runs()) == i + 1;
    }));
    // "done" is recorded before the job has cleaned up. A start in that gap would change the
    // settings but run no job, and the next wait would not see its count.
    ASSERT_TRUE(waitUntil([] { return !setupJobActive(); }));
    EXPECT_EQ(getSettings().user_name, c.name);
    EXPECT_EQ(getSettings().vision, c.vision);
  }
}

}  // namespace
}  // namespace tavrin
