/*
 * Drives the team routes over loopback against a fake cloud and compares statuses and bodies
 * literally. The fixture installs update hooks that record launches, quits, opened folders and
 * port-file releases as text, so a test can check their order as well. News and releases go from
 * the fake cloud through POST /api/team/check into process-wide team state, which the state and
 * file routes then read, so a test runs a check before asking for a file. That state outlives a
 * fixture and is reset before and after each test.
 */
#include "updates/routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "http/event_hub.h"
#include "tests/support/route_server.h"
#include "tests/support/signed_cloud.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"
#include "updates/updates.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The team routes served in-process over loopback, with the test key, a fake cloud, and the
// process-level actions (launch, exit, opening a folder, the port file) recorded instead of done.
class TeamRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.path("config").c_str(), 1);
    // Installing a release replaces the file at this path, so the hook points at a scratch file
    // rather than at the running test binary.
    exe_ = home_.outside("bin/tavrin");
    writeText(exe_, "the running program");
    // upgradeCopies is an empty function rather than left unset: an unset member would be filled
    // with its default, oneTavrin().
    setUpdateHooks({.cloudURL = [this] { return cloud_.baseURL(); },
                    .releasePortFile = [this] { note("release port file"); },
                    .exePath = [this] { return exe_; },
                    .upgradeCopies = [] {},
                    .launch =
                        [this](const std::vector<std::string>& argv) {
                          // For example, {"/x/tavrin", "-port", "8123"} is recorded as "launch
                          // /x/tavrin -port 8123".
                          std::string line = "launch";
                          for (const std::string& a : argv) line += " " + a;
                          note(line);
                        },
                    .quitThen =
                        [this](std::function<void()> after) {
                          // Runs the continuation at once instead of after a real shutdown, so
                          // "quit" is recorded ahead of what the caller queued behind it.
                          note("quit");
                          after();
                        },
                    .openFolder = [this](const std::string& p) { note("open " + p); }});
    resetTeamStateForTest();
    // Subscribed before the first request, so the events of the first check are in the queue when
    // eventCount drains it.
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    eventHub().unsubscribe(events_);
    // The recording hooks capture this fixture, so they must be gone before it is destroyed; empty
    // members mean the defaults again.
    setUpdateHooks({});
    setUpdatePaceForTest({});
    resetTeamStateForTest();
  }

  void note(const std::string& what) {
    // Locked because the restart work calls hooks from a detached thread while the test polls the
    // list.
    std::lock_guard lock(mu_);
    actions_.push_back(what);
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  // Drains the queue into a running total, so the result includes events counted by earlier calls:
  // one news event gives 1 now and 1 again after a check that broadcasts nothing. Events of
  // another kind are consumed uncounted, so ask for one kind per test.
  size_t eventCount(const std::string& kind) {
    while (auto e = events_->tryRecv()) {
      if ((*e)->json().find("\"kind\":\"" + kind + "\"") != std::string::npos) ++counts_[kind];
    }
    return counts_[kind];
  }
  RawResponse call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    return server_.call(method, path, body);
  }
  // An empty name gives the folder itself with a trailing slash.
  std::string downloads(const std::string& name) const {
    return home_.dir() + "/Downloads/Tavrin/" + name;
  }

  TempHome home_;
  // Replaces the built-in key while the fixture lives, so what testSigner() signs is accepted.
  SignatureKeyForTest key_{testSigner().publicKey()};
  FakeCloud cloud_;
  RouteServer server_{[](RouteGroup& g) { updateRoutes(g); }};
  std::string exe_;
  std::shared_ptr<EventHub::Queue> events_;
  std::map<std::string, size_t> counts_;
  std::mutex mu_;
  std::vector<std::string> actions_;  // guarded by mu_
};

TEST_F(TeamRoutes, NewsFilesAreSavedOnlyWhenSignedAndNamedPlainly) {
  const std::string guide = "%PDF-1.7 the guide\n";
  SignedFile f = describeFile("guide.pdf", "guidefile1", guide);
  f.sig = testSigner().sign(newsFileSignedText(f));
  // Correctly signed on purpose: the refusal below then comes from the name, not from the
  // signature.
  SignedFile dots = describeFile("..", "dotsfile01", guide);
  dots.sig = testSigner().sign(newsFileSignedText(dots));
  cloud_.serveFile(f.fid, guide);
  cloud_.serveFile(dots.fid, guide);
  Json files = Json::array();
  for (const SignedFile& s : {f, dots}) {
    Json j = Json::object();
    putSignedFile(j, s);
    files.push_back(j);
  }
  cloud_.setNews(Json{{"news", {Json{{"id", "n1"}, {"title", "A guide"}, {"files", files}}}}});

  RawResponse check = call("POST", "/api/team/check");
  EXPECT_EQ(check.status, 200);
  // An empty version without an "error" member: the update check found nothing to install and did
  // not fail.
  EXPECT_EQ(check.body, "{\"installed\":\"\"}\n");
  EXPECT_EQ(eventCount("news"), 1u);
  call("POST", "/api/team/check");
  // The second check fetches a list with the same first id, n1, so checkNews broadcasts nothing
  // and the total stays at 1.
  EXPECT_EQ(eventCount("news"), 1u);

  const std::string gone = "{\"error\":\"That file isn't available anymore.\"}\n";
  // An unknown file of a known item, a known file under an unknown item, and a body that isn't
  // JSON must be indistinguishable to the caller.
  for (const std::string& body :
       {std::string(R"({"news":"n1","fid":"zzzzzzzz"})"),
        std::string(R"({"news":"n9","fid":"guidefile1"})"), std::string("not json")}) {
    SCOPED_TRACE(body);
    RawResponse r = call("POST", "/api/team/file", body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, gone);
  }
  // Reaches the file named ".." through upper-case member names; newsFileName refuses it, which
  // gives 400 rather than 404.
  RawResponse bad = call("POST", "/api/team/file", R"({"News":"n1","FID":"dotsfile01"})");
  EXPECT_EQ(bad.status, 400);
  // The name is checked before the download and before the folder is created, so a refusal leaves
  // nothing on disk and costs no file request.
  EXPECT_FALSE(fs::exists(home_.dir() + "/Downloads/Tavrin"));
  EXPECT_EQ(cloud_.fileRequests(), 0u);

  // A link planted under the name is replaced, not followed.
  fs::create_directories(downloads(""));
  const std::string target = home_.outside("planted-target");
  writeText(target, "keep me");
  fs::create_symlink(target, downloads("guide.pdf"));
  RawResponse saved = call("POST", "/api/team/file", R"({"news":"n1","fid":"guidefile1"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"saved\":\"" + downloads("guide.pdf") + "\"}\n");
  EXPECT_FALSE(fs::is_symlink(downloads("guide.pdf")));
  EXPECT_EQ(readText(downloads("guide.pdf")), guide);
  EXPECT_EQ(readText(target), "keep me");
  EXPECT_EQ(fs::status(downloads("guide.pdf")).permissions(), static_cast<fs::perms>(0644));
  // A single entry for the whole test: the folder is opened after a successful save, and the four
  // refused requests recorded nothing.
  EXPECT_EQ(actions(), std::vector<std::string>{"open " + home_.dir() + "/Downloads/Tavrin"});
}

TEST_F(TeamRoutes, AFileThatFailsItsChecksIsNotSaved) {
  SignedFile f = describeFile("guide.pdf", "guidefile1", "the guide");
  f.sig = testSigner().sign(newsFileSignedText(f));
  // The signature stays valid, but 18 bytes are served where 9 were announced, so the refusal
  // comes from the comparison after the download.
  cloud_.serveFile(f.fid, "the guide, changed");
  Json j = Json::object();
  putSignedFile(j, f);
  cloud_.setNews(Json{{"news", {Json{{"id", "n1"}, {"files", {j}}}}}});
  call("POST", "/api/team/check");
  RawResponse r = call("POST", "/api/team/file", R"({"news":"n1","fid":"guidefile1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"download didn't match the signed file\"}\n");
  EXPECT_FALSE(fs::exists(downloads("guide.pdf")));
}

TEST_F(TeamRoutes, TheTeamStateShowsAnInstalledRelease) {
  // Null means no list has been fetched yet; the empty array at the end of the test means a list
  // was fetched and had no items.
  EXPECT_EQ(call("GET", "/api/team").body, "{\"news\":null,\"update_ready\":null}\n");
  // The version must be newer than appVersion(), and the fixture file must report the same one, or
  // install refuses it.
  cloud_.release("9.0.0", "Notes.", tavrinFileFixture("9.0.0"));
  RawResponse check = call("POST", "/api/team/check");
  EXPECT_EQ(check.body, "{\"installed\":\"9.0.0\"}\n");
  Json team = parseJSON(call("GET", "/api/team").body).value_or(Json());
  EXPECT_EQ(team["update_ready"]["version"], "9.0.0");
  EXPECT_EQ(team["update_ready"]["notes"], "Notes.");
  EXPECT_EQ(team["news"], Json::array());
}

TEST_F(TeamRoutes, ACheckReportsTheUpdatesError) {
  SignedFile f = describeFile("tavrin", "release_9", tavrinFileFixture("9.0.0"));
  // A well-formed signature over another text, so fetchSigned stops before downloading.
  f.sig = testSigner().sign("something else");
  cloud_.setRelease("9.0.0", "", f);
  RawResponse r = call("POST", "/api/team/check");
  // A failed update check still answers 200; the failure is carried in the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"signature doesn't match: ignored\",\"installed\":\"\"}\n");
}

// The new process starts after the orderly shutdown, with our own command line.
TEST_F(TeamRoutes, RestartQuitsThenFreesThePortFileAndLaunchesWithOurArguments) {
  setUpdatePaceForTest({.launchDelay = 1ms});
  const std::vector<std::string> saved = startArgs();
  setStartArgs({"-headless", "-port", "8123"});
  RawResponse r = call("POST", "/api/team/restart");
  // restartTavrin has copied the arguments into its own argv before the answer arrives, so they
  // can be restored here although the launch comes later.
  setStartArgs(saved);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The actions happen on a detached thread after a delay, so wait for all three before comparing
  // their order.
  EXPECT_TRUE(waitUntil([&] { return actions().size() == 3; }));
  EXPECT_EQ(actions(), (std::vector<std::string>{"quit", "release port file",
                                                 "launch " + exe_ + " -headless -port 8123"}));

  // An empty path stands for an executable that can't be found; restartTavrin then refuses before
  // starting its thread.
  exe_ = "";
  RawResponse missing = call("POST", "/api/team/restart");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "{\"error\":\"can't find Tavrin's own executable\"}\n");
}

TEST_F(TeamRoutes, EveryRouteIsBehindTheGuard) {
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/team"},
                                                        {"POST", "/api/team/check"},
                                                        {"POST", "/api/team/restart"},
                                                        {"POST", "/api/team/file"}}) {
    SCOPED_TRACE(path);
    // The foreign Origin header marks the request as coming from another site's page.
    RawResponse r = server_.call(method, path, "", "Origin: http://evil.example\r\n");
    EXPECT_EQ(r.status, 403);
  }
  // Neither a hook nor the cloud was reached, so the guard answered ahead of the handlers' work.
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(cloud_.fake.requestCount(), 0u);
}

}  // namespace
}  // namespace tavrin
