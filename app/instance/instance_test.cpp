/*
 * Drives the hand-over between instances against fakes listening on loopback ports. A test starts
 * a fake, writes its port into the port file, runs the start-up functions or the guard, then
 * checks which requests the fake received. Start-up is called directly and judged by its return
 * value; the guard runs in a thread of its own, so its tests wait for an effect. Pace, listening
 * port, headless mode and window hook belong to the whole process, so a test that changes one puts
 * it back. The last tests send requests to the instance routes themselves.
 */
#include "instance/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process_state.h"
#include "http/listen_port.h"
#include "instance/routes.h"
#include "platform/fs.h"
#include "tests/support/background_process.h"
#include "tests/support/fakehttp.h"
#include "tests/support/route_server.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The refused texts fail in different places: "80 09" and "8009x" leave characters unread after
// the number, "-1" and "70000" parse but fall outside 1 to 65535, and the long run of nines
// overflows int.
TEST(ParsePortFile, ReadsOnlyAUsablePort) {
  struct Case {
    std::string text;
    int port;
  };
  for (const auto& c : std::vector<Case>{{"8009", 8009},
                                         {" 8009\n", 8009},
                                         {"65535", 65535},
                                         {"", 0},
                                         {"abc", 0},
                                         {"0", 0},
                                         {"-1", 0},
                                         {"70000", 0},
                                         {"80 09", 0},
                                         {"8009x", 0},
                                         {std::string(1 << 20, '9'), 0}}) {
    // Cut to 20 characters because the last case is 1,048,576 digits long.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(parsePortFile(c.text), c.port);
  }
}

// Another instance, played by a fake that answers ping with `version` until it is asked to quit.
class OtherInstance {
 public:
  // The handlers capture this, so an object must stay where it was built while its fake is
  // serving.
  explicit OtherInstance(std::string version) : version_(std::move(version)) {
    fake_.route("GET", "/api/ping", [this](const FakeRequest&) {
      if (quit_) {
        // Two bytes are announced and one is sent. Whether the client reports a failed transfer or
        // hands over "x", ping() returns nullopt, which ends the wait in existingInstance().
        FakeReply gone = FakeReply::text(200, "xy");
        gone.dropAfter = 1;  // the process has gone: the answer breaks off
        return gone;
      }
      return pingBody_.empty()
                 ? FakeReply::json(
                       200, Json{{"app", "tavrin"}, {"generation", "2.5"}, {"version", version_}})
                 : FakeReply::text(200, pingBody_);
    });
    fake_.route("POST", "/api/quit", [this](const FakeRequest&) {
      quit_ = true;
      return FakeReply::json(200, Json{{"ok", true}});
    });
    fake_.route("POST", "/api/open-window", [](const FakeRequest&) {
      return FakeReply::json(200, Json{{"ok", true}});
    });
    EXPECT_TRUE(fake_.start());
  }
  int port() const { return fake_.port(); }
  // Call it before the first ping, since the handler reads the string without a lock. An empty
  // body selects the regular answer built from version_.
  void setPingBody(std::string body) { pingBody_ = std::move(body); }
  std::vector<FakeRequest> seen(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : fake_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  std::string version_;
  std::string pingBody_;
  // Atomic because the quit handler sets it and the ping handler reads it, possibly on different
  // threads.
  std::atomic<bool> quit_{false};
  // Declared last, so it is destroyed first, while the members its handlers use still exist.
  FakeHttp fake_;
};

class InstanceTest : public ::testing::Test {
 protected:
  // A request sent through the proxy set here would find nothing usable at port 1, so ping() would
  // fail and the tests that expect a running instance would notice.
  void SetUp() override {
    setInstancePaceForTest({.guardTick = 10ms,
                            .quitWaitPoll = 1ms,
                            .quitWaitPolls = 60,
                            .quitSettle = 1ms,
                            .quitDelay = 1ms,
                            .killSettle = 1ms,
                            .copiesDelay = 24h});  // the copies are the e2e tests' to upgrade
    // Requests between instances never go through a proxy, even one the environment names.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  }
  void TearDown() override {
    ::unsetenv("http_proxy");
    // An empty InstancePace carries the default delays, such as the 3 s guard tick.
    setInstancePaceForTest({});
  }
  void portFile(const std::string& text) { writeText(portFilePath(), text); }

  TempHome home_;
};

// Covers three ways to find nobody: no port file, a text that yields port 0 and so returns before
// any ping, and a port on which nothing listens.
TEST_F(InstanceTest, NobodyThereMeansStartNormally) {
  EXPECT_FALSE(existingInstance());
  EXPECT_FALSE(instanceRunning());
  for (const char* text : {"", "abc", "0", "70000"}) {
    portFile(text);
    EXPECT_FALSE(existingInstance()) << text;
  }
  // Starting and stopping a fake gives a port number that was valid a moment ago, as a stale file
  // would hold.
  FakeHttp nobody;
  ASSERT_TRUE(nobody.start());
  int stale = nobody.port();
  nobody.stop();
  portFile(std::to_string(stale));
  EXPECT_FALSE(existingInstance());
  EXPECT_FALSE(instanceRunning());
}

TEST_F(InstanceTest, SameOrNewerVersionTakesOver) {
  // "v" plus our version differs as a string, so it reaches versionLess(), which must not rank it
  // below ours; otherwise the instance would be told to quit.
  for (std::string version : {appVersion(), std::string("9.0.0"), "v" + appVersion()}) {
    SCOPED_TRACE(version);
    OtherInstance other(version);
    portFile(std::to_string(other.port()));
    EXPECT_TRUE(instanceRunning());
    EXPECT_TRUE(existingInstance());
    auto opened = other.seen("/api/open-window");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].header("X-Tavrin"), "1");
    EXPECT_TRUE(other.seen("/api/quit").empty());
  }
}

TEST_F(InstanceTest, AnOlderOrUnknownVersionIsToldToQuit) {
  // Each body leaves the version old or empty, and an empty one must rank below ours. The last
  // also needs readString() to accept "APP" for "app" and to leave the string empty for the number
  // 7.
  for (std::string body :
       {std::string(R"({"app":"tavrin","version":"8.4.3"})"), std::string(R"({"app":"tavrin"})"),
        std::string(R"({"app":"tavrin","version":""})"),
        std::string(R"({"APP":"tavrin","version":7})")}) {
    SCOPED_TRACE(body.substr(0, 20));
    OtherInstance other("");
    other.setPingBody(body);
    portFile(std::to_string(other.port()));
    // Makes exactly two pings: one finds the instance, then the quit request sets quit_, and the
    // first poll gets the broken answer.
    EXPECT_FALSE(existingInstance());
    auto quits = other.seen("/api/quit");
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0].header("X-Tavrin-Version"), appVersion());
    EXPECT_EQ(quits[0].header("Content-Type"), "application/json");
    EXPECT_EQ(quits[0].body, "{}");
    EXPECT_TRUE(other.seen("/api/open-window").empty());
    // Polled until the first failed ping, and no further.
    EXPECT_EQ(other.seen("/api/ping").size(), 2u);
  }
}

// Being an instance depends on "app" alone, so a null version still counts as running and is
// reported as empty. The blanks around the port are trimmed.
TEST_F(InstanceTest, AnOddAnswerCountsAsRunning) {
  OtherInstance odd("");
  odd.setPingBody(R"({"app":"tavrin","generation":1,"version":null})");
  portFile(" " + std::to_string(odd.port()) + "\n");
  EXPECT_TRUE(instanceRunning());
  auto running = runningInstance();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->port, odd.port());
  EXPECT_EQ(running->version, "");
}

// A stale port file whose port another local service took over names nobody: that service is
// neither pinged again and again, nor sent a quit or an open-window request.
TEST_F(InstanceTest, AnotherProgramOnTheNamedPortIsNobody) {
  // "[1]" is valid JSON but no object, "tavrin-x" shows that the whole name must match, and the
  // last body, 3 MiB, is far beyond the 64 KiB read from an answer.
  for (std::string body : {std::string("<html>"), std::string("not json"), std::string("[1]"),
                           std::string(R"({"version":"8.4.3"})"),
                           std::string(R"({"app":"other","version":"9.0.0"})"),
                           std::string(R"({"app":"tavrin-x","version":"8.4.3"})"),
                           std::string(3 << 20, '{')}) {
    SCOPED_TRACE(body.substr(0, 30));
    OtherInstance other("");
    other.setPingBody(body);
    portFile(std::to_string(other.port()));
    EXPECT_FALSE(instanceRunning());
    EXPECT_FALSE(runningInstance().has_value());
    EXPECT_FALSE(existingInstance());
    EXPECT_TRUE(other.seen("/api/quit").empty());
    EXPECT_TRUE(other.seen("/api/open-window").empty());
    // One ping for each of the three calls above; existingInstance() gives up after its first,
    // without polling.
    EXPECT_EQ(other.seen("/api/ping").size(), 3u);
  }
}

// A stand-in instance (tests/support/fake_instance) answering ping as `version`, run as this
// account or as another one (nobody), whose requests are recorded.
class StandIn {
 public:
  StandIn(const TempHome& home, bool otherAccount, const std::string& version = appVersion())
      : dir_(home.outside(otherAccount ? "b" : "a")) {
    std::filesystem::create_directories(dir_);
    record_ = dir_ + "/record";
    writeText(record_, "");
    // The stand-in appends to its record as whichever account it runs as.
    if (otherAccount) {
      EXPECT_TRUE(giveToOtherAccount(record_));
    }
    const std::string exe = std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_instance";
    const std::string as =
        otherAccount ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
    process_.emplace(dir_);
    // With exec the shell becomes the command instead of staying on as its parent.
    EXPECT_TRUE(process_->start("exec " + as + "'" + exe + "' --version " + version +
                                " --record '" + record_ + "'"));
    std::string out;
    // Waits for the whole line, so a port number still being written is not cut short. Without a
    // number atoi gives 0, which the tests check for.
    EXPECT_TRUE(waitUntil([&] { return (out = process_->output()).find('\n') != out.npos; }));
    port_ = std::atoi(out.c_str());
  }
  int port() const { return port_; }
  std::string record() const { return readText(record_); }

 private:
  std::string dir_;
  std::string record_;
  std::optional<BackgroundProcess> process_;
  int port_ = 0;
};

// Only an instance of this account takes the start over: one of another account, whatever it
// answers, is nobody (not even asked), in every step that looks for an instance.
TEST_F(InstanceTest, AnInstanceOfAnotherAccountIsNobody) {
  if (!canGiveFilesAway()) GTEST_SKIP() << "running a listener as another account needs root";
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "another account's" : "ours");
    StandIn instance(home_, other);
    ASSERT_NE(instance.port(), 0);
    portFile(std::to_string(instance.port()));
    EXPECT_EQ(instanceRunning(), !other);
    EXPECT_EQ(runningInstance().has_value(), !other);
    EXPECT_EQ(existingInstance(), !other);
    if (other) {
      // An empty record means not even a ping: listenerIsOurs() refuses before any request is
      // sent.
      EXPECT_EQ(instance.record(), "");
    } else {
      // The version is blank because existingInstance() sends the version header with a quit
      // request, not with this one.
      EXPECT_NE(instance.record().find("POST /api/open-window version= marker=1\n"),
                std::string::npos)
          << instance.record();
    }
  }
}

// Runs the real guard beside each test, with a fake's port as our own listening port.
class GuardTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(own_.start());
    saved_ = listenPort();
    setListenPort(own_.port());
    // Started last: the guard reads the pace and the listening port from its first tick on.
    guard_ = std::thread([this] { guardSingleInstance(run_.ctx); });
  }
  void TearDown() override {
    // Cancelling ends the guard's sleep and with it the loop. The join must come before the port
    // is restored, or a late tick could write the old port into the file.
    run_.cancel();
    guard_.join();
    setListenPort(saved_);
    InstanceTest::TearDown();
  }
  bool portFileNamesUs() {
    auto text = readFile(portFilePath());
    return text && *text == std::to_string(listenPort());
  }

  FakeHttp own_;  // only its port: the guard compares the file with it
  int saved_ = 0;
  WithCancel run_ = withCancel(Context());
  std::thread guard_;
};

TEST_F(GuardTest, RepairsAPortFileThatNamesNobody) {
  for (const char* text : {"1", "not a port", ""}) {
    SCOPED_TRACE(text);
    portFile(text);
    // The guard also passes over port 0 without writing, so waiting here would time out. Of the
    // three texts, "1" is the one that gets repaired.
    if (parsePortFile(text) == 0) continue;  // skipped: nothing to repair by pinging
    EXPECT_TRUE(waitUntil([&] { return portFileNamesUs(); }));
  }
}

TEST_F(GuardTest, ClosesAnOlderInstanceAndTakesItsPlace) {
  // Headless keeps the takeover from opening a window. It does not make the guard quit here, as
  // the branch for an older version comes before the headless check.
  setHeadlessMode(true);
  OtherInstance older("8.4.3");
  portFile(std::to_string(older.port()));
  EXPECT_TRUE(waitUntil([&] { return !older.seen("/api/quit").empty(); }));
  // A separate wait, because the guard writes the file after its quit request and the test may
  // look in between.
  EXPECT_TRUE(waitUntil([&] { return portFileNamesUs(); }));
  EXPECT_EQ(older.seen("/api/quit")[0].header("X-Tavrin-Version"), appVersion());
  // Left on, it would make openWindowAsync() do nothing for any later test in the process.
  setHeadlessMode(false);
}

TEST_F(GuardTest, TakesBackAPortFileThatNamesAnotherProgram) {
  OtherInstance other("");
  // The version would win a hand-over if "app" were not checked first.
  other.setPingBody(R"({"app":"other","version":"9.0.0"})");
  portFile(std::to_string(other.port()));
  EXPECT_TRUE(waitUntil([&] { return portFileNamesUs(); }));
  EXPECT_TRUE(other.seen("/api/quit").empty());
  // Checked once the file names us, when the guard has already decided about this answer.
  EXPECT_FALSE(quitRequested());
}

// Another account's program on the port the file names is taken for nobody, even when it
// passes for a newer version: the port file is taken back, and nothing is asked of it nor
// handed over to it.
TEST_F(GuardTest, TakesBackAPortFileThatNamesAnotherAccount) {
  if (!canGiveFilesAway()) GTEST_SKIP() << "running a listener as another account needs root";
  StandIn other(home_, true, "9.0.0");
  ASSERT_NE(other.port(), 0);
  portFile(std::to_string(other.port()));
  EXPECT_TRUE(waitUntil([&] { return portFileNamesUs(); }));
  EXPECT_EQ(other.record(), "");
  EXPECT_FALSE(quitRequested());
}

TEST_F(GuardTest, HandsOverToANewerInstance) {
  OtherInstance newer("9.0.0");
  portFile(std::to_string(newer.port()));
  // After requesting the quit the guard returns without touching the port file, which goes on
  // naming the newer instance.
  EXPECT_TRUE(waitUntil([] { return quitRequested(); }));
  EXPECT_TRUE(newer.seen("/api/quit").empty());
}

TEST(InstanceRoutes, PingAndTheOpenWindowMarker) {
  std::atomic<int> opened{0};
  setOpenWindowHook([&opened] { ++opened; });
  RouteServer server(RouteServer::Unguarded{[](Router& r) {
    pingRoute(r);
    windowAndQuitRoutes(r);
  }});
  RawResponse ping = server.call("GET", "/api/ping", "", "Origin: https://example.org\r\n");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body,
            R"({"app":"tavrin","generation":"2.5","version":")" + appVersion() + "\"}\n");

  struct Case {
    std::string headers;
    int status;
  };
  // The marker must appear exactly once with the value 1; even a correct value sent twice is
  // refused.
  for (const auto& c : std::vector<Case>{{"", 403},
                                         {"X-Tavrin: 2\r\n", 403},
                                         {"X-Tavrin: 1\r\nX-Tavrin: 1\r\n", 403},
                                         {"X-Tavrin: 1\r\n", 200}}) {
    SCOPED_TRACE(c.headers);
    RawResponse r = server.call("POST", "/api/open-window", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 200 ? "{\"ok\":true}\n" : "forbidden\n");
  }
  // The hook runs in a task of its own, so the count may rise after the answer. Three refusals and
  // one success make 1.
  EXPECT_TRUE(waitUntil([&] { return opened == 1; }));

  // A page whose host name resolves to 127.0.0.1 sends its own Host.
  RawConn conn(server.port());
  // Written by hand to choose the Host. The marker is correct, so the refusal is due to the Host.
  conn.send("POST /api/open-window HTTP/1.1\r\nHost: evil.example:" +
            std::to_string(server.port()) + "\r\nX-Tavrin: 1\r\nContent-Length: 0\r\n\r\n");
  auto r = conn.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403);

  // The quit route is behind the guard: another origin is refused before anything happens.
  RawResponse quit = server.call("POST", "/api/quit", "{}", "Origin: https://example.org\r\n");
  EXPECT_EQ(quit.status, 403);
  // The hook refers to the local counter, so it is removed before the counter goes out of scope.
  setOpenWindowHook(nullptr);
  EXPECT_EQ(opened, 1);
}

TEST(InstanceRoutes, QuitFromThePageOrANewerInstance) {
  RouteServer server(RouteServer::Unguarded{[](Router& r) { windowAndQuitRoutes(r); }});
  RawResponse quit = server.call("POST", "/api/quit", "{}", "X-Tavrin-Version: 9.0.0\r\n");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  // The route answers first and requests the quit after quitDelay, 300 ms by default, so the test
  // has to wait.
  EXPECT_TRUE(waitUntil([] { return quitRequested(); }));
}

}  // namespace
}  // namespace tavrin
