/*
 * Runs the update code against a fake cloud and a scratch executable, covering refused and
 * accepted releases, the news list, file names, the sweep of temporary files and the loop. The
 * fixture points the hooks at its own members, so a test steers the code by changing cloudURL_ or
 * exe_. It reads the outcome from the executable's bytes, teamJSON(), the event queue and the
 * upgrade counter. Hooks, pace, installed release and kept news are process-wide state, so they
 * have to be put back between tests.
 */
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/event_hub.h"
#include "tests/support/signed_cloud.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private home, the test key in place of the built-in one, a fake cloud, and an executable of
// our own standing in for the program's: no test replaces the binary that runs it.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.path("config").c_str(), 1);
    exe_ = home_.outside("bin/tavrin");
    writeText(exe_, kOldProgram);
    // The lambdas read the members at each call, so a test can change cloudURL_ or exe_ after
    // SetUp and the next check sees it. Hooks not named here keep their defaults.
    setUpdateHooks({.cloudURL = [this] { return cloudURL_; },
                    .exePath = [this] { return exe_; },
                    .upgradeCopies = [this] { ++upgrades_; }});
    resetTeamStateForTest();
    // The queue is opened before the test body runs, so no broadcast made by the test is missed.
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    eventHub().unsubscribe(events_);
    // The hooks capture this fixture; going back to the defaults keeps a later call from reaching
    // a destroyed object.
    setUpdateHooks({});
    resetTeamStateForTest();
  }

  // The payloads of the events of `kind` that arrived so far.
  std::vector<Json> events(const std::string& kind) {
    // Draining empties the queue, so what arrives is first stored in seen_ whatever its kind.
    // Asking for "update" therefore loses no "news" event, and the counts are cumulative: one
    // event, then another, reads as 1 and then 2.
    while (auto e = events_->tryRecv()) {
      auto j = parseJSON((*e)->json());
      if (j) seen_.push_back(*j);
    }
    std::vector<Json> out;
    for (const Json& e : seen_) {
      if (e["kind"] == kind) out.push_back(e["data"]);
    }
    return out;
  }
  // Leftover temporary update files in the data directory.
  std::vector<std::string> updateTemps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_.dir())) {
      // The prefix has no closing dash, so this also matches names the sweep would keep, such as
      // tavrin-updates.json.
      if (e.path().filename().string().starts_with("tavrin-update")) out.push_back(e.path());
    }
    return out;
  }

  static constexpr const char* kOldProgram = "the running program";
  TempHome home_;
  SignatureKeyForTest key_{testSigner().publicKey()};
  FakeCloud cloud_;
  // Initialised from cloud_, so it must stay declared after it: members are built in declaration
  // order.
  std::string cloudURL_ = cloud_.baseURL();
  std::string exe_;
  // Atomic because the copies are upgraded in a task of their own while the test thread reads the
  // count.
  std::atomic<int> upgrades_{0};
  std::shared_ptr<EventHub::Queue> events_;
  std::vector<Json> seen_;
};

TEST_F(UpdateTest, RefusedReleasesLeaveTheProgramAsItWas) {
  const std::string bytes = tavrinFileFixture("9.0.0");
  const std::string otherVersion = tavrinFileFixture("9.1.0");
  // A release of `served` described by `f` as version 9.0.0 and signed over `signedOver`'s text.
  auto offer = [&](SignedFile f, const std::string& served, const std::string& signedVersion,
                   const SignedFile& signedOver) {
    // The signature covers signedVersion and signedOver, while the cloud announces 9.0.0 with f.
    // When the two descriptions differ the signature cannot match; when they agree it is valid,
    // and the refusal has to come from a later check.
    f.sig = testSigner().sign(updateSignedText(signedVersion, signedOver));
    cloud_.serveFile(f.fid, served);
    cloud_.setRelease("9.0.0", "notes", f);
  };
  const SignedFile truth = describeFile("tavrin", "release_9", bytes);
  // Changes a copy, so truth stays the right description for the cases that follow.
  auto with = [&](auto change) {
    SignedFile f = truth;
    change(f);
    return f;
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool fetched;  // whether the file may have been requested
  };
  // These texts are compared whole, which ties each case to the check that must refuse it: a
  // release stopped by an earlier or later check fails the test too.
  const std::string sig = "signature doesn't match: ignored";
  const std::string mismatch = "download didn't match the signed file";
  const std::string notOurs = "the update file isn't Tavrin 9.0.0";
  for (const Case& c : std::vector<Case>{
           {"signed over another version", [&] { offer(truth, bytes, "9.0.1", truth); }, sig,
            false},
           {"signed over another size",
            [&] { offer(truth, bytes, "9.0.0", with([](auto& f) { f.size -= 1; })); }, sig, false},
           {"signed over another hash",
            [&] { offer(truth, bytes, "9.0.0", with([](auto& f) { f.sha256[5] ^= 1; })); }, sig,
            false},
           {"7-character id",
            [&] {
              // The altered description is also the one signed, so the signature holds and the
              // length of the id alone is at fault.
              SignedFile f = with([](auto& f) { f.fid = "release"; });
              offer(f, bytes, "9.0.0", f);
            },
            "bad file", false},
           {"size 0",
            [&] {
              SignedFile f = with([](auto& f) { f.size = 0; });
              offer(f, bytes, "9.0.0", f);
            },
            "bad file", false},
           {"one byte longer", [&] { offer(truth, bytes + "x", "9.0.0", truth); }, mismatch, true},
           {"one byte shorter",
            [&] { offer(truth, bytes.substr(0, bytes.size() - 1), "9.0.0", truth); }, mismatch,
            true},
           {"uppercase hash",
            [&] {
              // The upper-case hash is signed as it stands and names the same digest, yet the
              // download is refused: the hash is compared as text, case included.
              SignedFile f = truth;
              std::transform(f.sha256.begin(), f.sha256.end(), f.sha256.begin(), ::toupper);
              offer(f, bytes, "9.0.0", f);
            },
            mismatch, true},
           {"a program of another version",
            [&] {
              // Hash, size and signature all fit the served bytes; only the version read from the
              // file itself, 9.1.0, disagrees with the announced 9.0.0.
              SignedFile f = describeFile("tavrin", "release_9", otherVersion);
              offer(f, otherVersion, "9.0.0", f);
            },
            notOurs, true},
           {"not a program",
            [&] {
              // 5 MiB of one letter, correctly described and signed, so the refusal can only come
              // from reading the version.
              std::string junk(size_t{5} << 20, 'j');
              SignedFile f = describeFile("tavrin", "release_9", junk);
              offer(f, junk, "9.0.0", f);
            },
            notOurs, true},
           {"answer of 500",
            [&] { cloud_.fake.enqueue("GET", "/v1/update", FakeReply::text(500, "down")); },
            "HTTP 500", false},
       }) {
    SCOPED_TRACE(c.name);
    // Without this, downloads made by earlier cases would count against a later one that expects
    // none, such as the 500 answer at the end.
    cloud_.fake.clearRecord();
    c.arrange();
    auto got = checkForUpdate(Context());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    if (!c.fetched) {
      EXPECT_EQ(cloud_.fileRequests(), 0u);
    }
    EXPECT_EQ(readText(exe_), kOldProgram);
    EXPECT_TRUE(updateTemps().empty());
    EXPECT_TRUE(teamJSON()["update_ready"].is_null());
  }
  // Checked once after the loop: the events gathered are cumulative, so this covers every case
  // above.
  EXPECT_TRUE(events("update").empty());
  EXPECT_EQ(upgrades_, 0);
}

TEST_F(UpdateTest, AnswersThatAreNotReleasesAreErrors) {
  // The second answer is well-formed JSON but just over 1 MiB: 1,048,576 nines and 14 characters
  // around them.
  for (FakeReply reply :
       {FakeReply::text(200, "<html>not json</html>"),
        FakeReply::text(200, "{\"version\":\"" + std::string(size_t{1} << 20, '9') + "\"}")}) {
    cloud_.fake.enqueue("GET", "/v1/update", reply);
    auto got = checkForUpdate(Context());
    EXPECT_FALSE(got.has_value());
  }
  EXPECT_EQ(cloud_.fileRequests(), 0u);
  EXPECT_EQ(readText(exe_), kOldProgram);
}

TEST_F(UpdateTest, VersionsNotNewerThanOursAreLeftAlone) {
  // A leading "v" does not make a version newer, and an empty version counts as nothing to do
  // rather than as an error.
  for (const char* version : {"", "8.4.4", "8.4.3", "v8.4.4"}) {
    SCOPED_TRACE(version);
    cloud_.release(version, "", tavrinFileFixture(version));
    auto got = checkForUpdate(Context());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "");
  }
  EXPECT_EQ(cloud_.fileRequests(), 0u);
  EXPECT_EQ(readText(exe_), kOldProgram);
}

TEST_F(UpdateTest, NoAddressFetchesNothing) {
  cloudURL_ = "";
  cloud_.release("9.0.0", "", tavrinFileFixture("9.0.0"));
  auto got = checkForUpdate(Context());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  checkNews(Context());
  EXPECT_EQ(cloud_.fake.requestCount(), 0u);
}

TEST_F(UpdateTest, AnExecutableThatCannotBeReplacedIsReported) {
  // A folder no one can write: a "folder" that is a file.
  writeText(home_.outside("bin/plain-file"), "x");
  // A path below a plain file fails for every user, root included, which a folder without write
  // permission would not.
  exe_ = home_.outside("bin/plain-file/tavrin");
  cloud_.release("9.0.0", "notes", tavrinFileFixture("9.0.0"));
  auto got = checkForUpdate(Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("not a directory"), std::string::npos)
      << got.error().message();
  // A failed install must not be kept as the installed release, or the retry below would answer ""
  // instead of installing.
  EXPECT_TRUE(teamJSON()["update_ready"].is_null());
  EXPECT_TRUE(events("update").empty());
  EXPECT_TRUE(updateTemps().empty());
  // The next check tries again.
  exe_ = home_.outside("bin/tavrin");
  got = checkForUpdate(Context());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "9.0.0");
}

TEST_F(UpdateTest, AValidReleaseIsInstalledOnceAndAnnounced) {
  const std::string bytes = tavrinFileFixture("9.0.0");
  cloud_.release("9.0.0", "Faster replies.", bytes);
  std::vector<std::string> got(2);
  {
    // The threads join at the end of this block, so both results are complete before they are
    // read. Each thread writes only its own element of got, which needs no lock.
    std::vector<std::jthread> checks;
    for (int i = 0; i < 2; ++i) {
      checks.emplace_back([&, i] {
        auto r = checkForUpdate(Context());
        got[i] = r ? *r : "error: " + r.error().message();
      });
    }
  }
  // Either thread may win, so the results are sorted; "" comes before "9.0.0". The loser gets ""
  // whether it arrives during the install or after it.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"", "9.0.0"}));
  // Compared inside EXPECT_TRUE so that a failure doesn't print the whole binary.
  EXPECT_TRUE(readText(exe_) == bytes);
  EXPECT_EQ(fs::status(exe_).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(cloud_.fileRequests(), 1u);
  EXPECT_TRUE(updateTemps().empty());

  auto announced = events("update");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(toJSON(announced[0]), R"({"version":"9.0.0","notes":"Faster replies."})");
  Json ready = teamJSON()["update_ready"];
  EXPECT_EQ(ready["version"], "9.0.0");
  EXPECT_EQ(ready["notes"], "Faster replies.");
  EXPECT_EQ(ready["fid"], "rel-9_0_0");
  // The upgrade may still be running when checkForUpdate returns, so it is waited for, unlike the
  // event, which is already queued.
  EXPECT_TRUE(waitUntil([&] { return upgrades_ == 1; }));

  // The same version again: nothing to do.
  auto third = checkForUpdate(Context());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, "");
  EXPECT_EQ(cloud_.fileRequests(), 1u);
  EXPECT_EQ(events("update").size(), 1u);
}

Json newsItem(const std::string& id, const Json& files = Json::array()) {
  return Json{{"id", id}, {"title", "T " + id}, {"message", "m"}, {"files", files}, {"at", 1}};
}

TEST_F(UpdateTest, NewsIsAnnouncedOnlyWhenItsFirstItemChanges) {
  cloud_.setNews(Json{{"news", {newsItem("n1"), newsItem("n0")}}});
  checkNews(Context());
  ASSERT_EQ(events("news").size(), 1u);
  EXPECT_EQ(events("news")[0][0]["id"], "n1");
  // The same first item: kept, not announced.
  cloud_.setNews(Json{{"news", {newsItem("n1")}}});
  // The list shrinks from two items to one, but its first id is still n1, so it is replaced
  // without a broadcast.
  checkNews(Context());
  EXPECT_EQ(events("news").size(), 1u);
  EXPECT_EQ(teamJSON()["news"].size(), 1u);
  // A failed request changes nothing.
  cloud_.fake.enqueue("GET", "/v1/news", FakeReply::text(500, "down"));
  checkNews(Context());
  EXPECT_EQ(teamJSON()["news"].size(), 1u);
  // An empty list empties the kept one, quietly; the next item is new again.
  cloud_.setNews(Json{{"news", Json::array()}});
  checkNews(Context());
  EXPECT_EQ(teamJSON()["news"], Json::array());
  EXPECT_EQ(events("news").size(), 1u);
  // n1 was announced before and is announced again: the comparison is with the kept list, now
  // empty, and not with all ids ever seen.
  cloud_.setNews(Json{{"news", {newsItem("n1")}}});
  checkNews(Context());
  EXPECT_EQ(events("news").size(), 2u);
  // An item without files reads as one with none.
  Json bare = Json{{"news", {Json{{"id", "n2"}, {"message", "<img src=x onerror=alert(1)>"}}}}};
  cloud_.setNews(bare);
  checkNews(Context());
  Json kept = teamJSON()["news"][0];
  EXPECT_EQ(kept["files"], Json::array());
  // The message is kept exactly as sent, markup included.
  EXPECT_EQ(kept["message"], "<img src=x onerror=alert(1)>");
}

TEST(NewsFileName, KeepsOnlyAPlainLastPart) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // The NUL case gives its length, as a plain literal would end at the NUL and read as the valid
  // name "x". The accented name holds bytes above 0x7f, which are negative where char is signed
  // and must not be taken for control characters.
  for (const Case& c : std::vector<Case>{
           {"guide.pdf", "guide.pdf"},
           {"docs/guide.pdf", "guide.pdf"},
           {"C:\\docs\\guide.pdf", "guide.pdf"},
           {"../../.bashrc", ".bashrc"},
           {"", std::nullopt},
           {".", std::nullopt},
           {"..", std::nullopt},
           {"a/..", std::nullopt},
           {"a\\.", std::nullopt},
           {"docs/", std::nullopt},
           {std::string("x\0y", 3), std::nullopt},
           {"x\ny", std::nullopt},
           {"x\x7fy", std::nullopt},
           {"résumé 2.pdf", "résumé 2.pdf"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newsFileName(c.name), c.want);
  }
}

TEST_F(UpdateTest, StaleUpdateFilesAreSweptAndFreshOnesKept) {
  // Two hours is past the default age of one hour.
  const auto old = fs::file_time_type::clock::now() - 2h;
  for (const char* name :
       {"tavrin-update-0123abcd", "tavrin-update-fresh", "tavrin-updates.json", "settings.json"}) {
    writeText(home_.path(name), "x");
    if (std::string(name) != "tavrin-update-fresh") fs::last_write_time(home_.path(name), old);
  }
  // Three files are old enough but only one goes: tavrin-updates.json lacks the dash after
  // "update", and settings.json is unrelated.
  EXPECT_EQ(removeStaleUpdateFiles(), 1);
  EXPECT_FALSE(fs::exists(home_.path("tavrin-update-0123abcd")));
  for (const char* kept : {"tavrin-update-fresh", "tavrin-updates.json", "settings.json"}) {
    EXPECT_TRUE(fs::exists(home_.path(kept))) << kept;
  }
  // At start-up, with the data directory ours alone, a fresh one is no one's either.
  EXPECT_EQ(removeStaleUpdateFiles(0s), 1);
  EXPECT_FALSE(fs::exists(home_.path("tavrin-update-fresh")));
  EXPECT_TRUE(fs::exists(home_.path("tavrin-updates.json")));
}

TEST_F(UpdateTest, TheLoopChecksAgainAfterEachPassEvenWhenOneHangs) {
  setUpdatePaceForTest({.firstCheck = 1ms, .between = 20ms, .passLimit = 300ms});
  // The first update request never answers: the pass ends at its deadline and news still runs.
  cloud_.fake.enqueue("GET", "/v1/update", FakeReply::noAnswer());
  cloud_.setNews(Json{{"news", {newsItem("n1")}}});
  WithCancel run = withCancel(Context());
  std::jthread loop([&] { updateLoop(run.ctx); });
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const FakeRequest& r : cloud_.fake.requests()) n += r.path == path;
    return n;
  };
  // The counts are minimums because the loop keeps making passes while they are polled.
  EXPECT_TRUE(waitUntil([&] { return count("/v1/update") >= 3 && count("/v1/news") >= 2; }));
  EXPECT_EQ(events("news").size(), 1u);
  // updateLoop takes no stop token, so the jthread's own stop request would not end it. The
  // context must be cancelled before the join, and an early return above this line would hang in
  // the thread's destructor.
  run.cancel();
  loop.join();
  // The pace is put back only after the join, when the loop no longer reads it.
  setUpdatePaceForTest({});
}

}  // namespace
}  // namespace tavrin
