/*
 * Checks the posting schedule in two layers. The rule tests call postDue, nextToPost and
 * recentlyFailed with a hand-built state and explicit local times, under two time zones, so their
 * results don't depend on when they run. The fixture tests run real passes against a scripted
 * Instagram and the stored social state. There a pass returns the number of attempts, so a failed
 * post also counts as 1, and the jobs' posts and the log show what really happened.
 */
#include "media/social/autopost.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "media/phone/phone_settings.h"
#include "media/social/autopost_loop.h"
#include "media/social/reels.h"
#include "media/video/autopost_wake.h"
#include "tests/support/fake_phone.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/social_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A local time in the zone in force.
WallTime local(int y, int mo, int d, int h, int mi) {
  // The conversion uses the zone in force at the call, so it must run while the intended ScopedTZ
  // is alive. std::tm counts years from 1900 and months from 0, so June 2026 is stored as 126 and
  // 5.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // -1 lets mktime work out whether summer time applies on that date; a fixed 0 or 1 would shift
  // some of the Berlin rows by an hour.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

int64_t unixOf(WallTime t) { return std::chrono::system_clock::to_time_t(t); }

// Calendar fields that become an instant only when at() is called. The table is built once, before
// a zone is set, and each row then means its own local time in both zones.
struct Stamp {
  int y, mo, d, h, mi;
  WallTime at() const { return local(y, mo, d, h, mi); }
};

// One row of the table: the schedule, the account's earlier attempts, the time asked about, and
// the answer expected in each zone. The two answers differ only where the clock change falls
// between the last post and now.
struct DueCase {
  std::string name;
  int64_t perDay, from, to;
  std::vector<Stamp> posted;  // successes
  std::vector<Stamp> failed;
  Stamp now;
  bool wantUTC, wantBerlin;
};

const SocialAccount kA{.id = "A", .platform = "instagram", .username = "a"};
const SocialAccount kB{.id = "B", .platform = "instagram", .username = "b"};

TEST(AutopostRules, PostDueTable) {
  // The expected spacing is the window's length divided by the posts per day. From 9 to 21 with 2
  // posts that is 6 hours, so a post at 9:02 blocks 14:55 and allows 15:02. An empty window such
  // as 21 to 21 counts as one hour, so 3 posts are 20 minutes apart. The end hour itself lies
  // outside the window.
  const DueCase cases[] = {
      {"first post at the window's start", 2, 9, 21, {}, {}, {2026, 6, 10, 9, 0}, true, true},
      {"before the window", 2, 9, 21, {}, {}, {2026, 6, 10, 8, 59}, false, false},
      {"at the window's end", 2, 9, 21, {}, {}, {2026, 6, 10, 21, 0}, false, false},
      {"within the interval",
       2,
       9,
       21,
       {{2026, 6, 10, 9, 2}},
       {},
       {2026, 6, 10, 14, 55},
       false,
       false},
      {"after the interval", 2, 9, 21, {{2026, 6, 10, 9, 2}}, {}, {2026, 6, 10, 15, 2}, true, true},
      {"the day is full",
       2,
       9,
       21,
       {{2026, 6, 10, 9, 2}, {2026, 6, 10, 15, 2}},
       {},
       {2026, 6, 10, 20, 59},
       false,
       false},
      {"the next morning",
       2,
       9,
       21,
       {{2026, 6, 10, 9, 2}, {2026, 6, 10, 15, 2}},
       {},
       {2026, 6, 11, 9, 0},
       true,
       true},
      {"failures neither count nor move",
       2,
       9,
       21,
       {},
       {{2026, 6, 10, 9, 2}},
       {2026, 6, 10, 9, 5},
       true,
       true},
      {"empty window opens an hour", 3, 21, 21, {}, {}, {2026, 6, 10, 21, 0}, true, true},
      {"empty window closes at 22", 3, 21, 21, {}, {}, {2026, 6, 10, 22, 0}, false, false},
      {"empty window: 20 minutes",
       3,
       21,
       21,
       {{2026, 6, 10, 21, 0}},
       {},
       {2026, 6, 10, 21, 19},
       false,
       false},
      {"empty window: after 20 minutes",
       3,
       21,
       21,
       {{2026, 6, 10, 21, 0}},
       {},
       {2026, 6, 10, 21, 20},
       true,
       true},
      {"whole day at midnight", 2, 0, 24, {}, {}, {2026, 6, 10, 0, 0}, true, true},
      {"whole day at 23:59", 2, 0, 24, {}, {}, {2026, 6, 10, 23, 59}, true, true},
      {"yesterday's post holds until 2:00",
       4,
       0,
       24,
       {{2026, 6, 9, 20, 0}},
       {},
       {2026, 6, 10, 1, 59},
       false,
       false},
      {"yesterday's post, 2:00",
       4,
       0,
       24,
       {{2026, 6, 9, 20, 0}},
       {},
       {2026, 6, 10, 2, 0},
       true,
       true},
      {"yesterday's post, from 9",
       2,
       9,
       21,
       {{2026, 6, 9, 20, 0}},
       {},
       {2026, 6, 10, 9, 0},
       true,
       true},
      {"per_day 0 reads as 1",
       0,
       9,
       21,
       {{2026, 6, 10, 9, 0}},
       {},
       {2026, 6, 10, 20, 0},
       false,
       false},
      // The clock change in Berlin: 00:30 to 07:00 is 6.5 hours on the dial but 5.5 in fact.
      {"spring forward: too soon",
       4,
       0,
       24,
       {{2026, 3, 29, 0, 30}},
       {},
       {2026, 3, 29, 7, 0},
       true,
       false},
      {"spring forward: in time",
       4,
       0,
       24,
       {{2026, 3, 29, 0, 30}},
       {},
       {2026, 3, 29, 7, 30},
       true,
       true},
      // 23:30 of the day before the change is another date, but a day has not passed in Berlin.
      {"date across the change",
       1,
       0,
       24,
       {{2026, 3, 28, 23, 30}},
       {},
       {2026, 3, 29, 23, 31},
       true,
       false},
  };
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    // Declared before any Stamp is converted, because both the log times built below and the time
    // passed to postDue depend on the zone.
    ScopedTZ tz(zone);
    for (const DueCase& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      SocialState s;
      s.autopost = {.on = true, .per_day = c.perDay, .from = c.from, .to = c.to};
      for (const Stamp& p : c.posted) {
        // An entry with a link stands for a success; the failures below carry an error instead and
        // are expected to neither use up the day nor start an interval.
        s.log.push_back({.video = "v", .account = "A", .link = "l", .time = unixOf(p.at())});
      }
      for (const Stamp& f : c.failed) {
        s.log.push_back({.video = "v", .account = "A", .error = "e", .time = unixOf(f.at())});
      }
      // Another account's posts change nothing.
      s.log.push_back({.video = "v", .account = "B", .link = "l", .time = unixOf(c.now.at())});
      // In the row that crosses the change with one post a day, 23:30 to 23:31 the next day is 24
      // hours 1 minute in UTC but only 23 hours 1 minute in Berlin, hence the two wanted values.
      EXPECT_EQ(postDue(c.now.at(), s, kA), std::string(zone) == "UTC" ? c.wantUTC : c.wantBerlin);
    }
  }
}

// Builds a job with just the fields the choice of a video looks at; the map's keys are account ids
// and its values are links.
VideoJob jobOf(std::string id, std::string status, std::string project = "",
               std::map<std::string, std::string> posts = {}) {
  VideoJob j;
  j.id = std::move(id);
  j.status = Word<VideoStatus>::parse(status);
  j.project = std::move(project);
  j.posts = std::move(posts);
  return j;
}

TEST(AutopostRules, NextToPostAndRecentFailures) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ScopedTZ tz(zone);
    SCOPED_TRACE(zone);
    // Newest first, as listed.
    const std::vector<VideoJob> jobs = {jobOf("new", "done"),
                                        jobOf("shop1", "done", "shop"),
                                        jobOf("mid", "done"),
                                        jobOf("posted", "done", "", {{"A", "link"}}),
                                        jobOf("blankpost", "done", "", {{"A", ""}}),
                                        jobOf("old", "failed")};
    SocialState s;
    const WallTime failedAt = local(2026, 6, 10, 10, 0);
    // This failure rests only the pair of blankpost and account A. It is the oldest finished
    // video, so it would otherwise be first in line for A, as its blank link doesn't count as
    // posted.
    s.log.push_back({.video = "blankpost", .account = "A", .error = "x", .time = unixOf(failedAt)});
    struct Case {
      std::string name;
      SocialAccount account;
      WallTime now;
      std::string want;  // "" for none
    };
    // Copies of account A that differ only in their project, so the same failure and the same
    // posts apply to them and only the project filter changes the result.
    SocialAccount shopOnly = kA;
    shopOnly.project = "shop";
    SocialAccount other = kA;
    other.project = "nothing";
    // At 15:59 the failure is 5 hours 59 minutes old, so A skips blankpost, passes over the video
    // it already has, and gets mid. At 16:00 exactly 6 hours have gone by and the rest is over.
    // Account B has no failure of its own and gets blankpost at 11:00. The video named old is
    // never chosen because it isn't done.
    const Case cases[] = {
        {"failed 10:00, skipped at 15:59", kA, local(2026, 6, 10, 15, 59), "mid"},
        {"failed 10:00, eligible at 16:00", kA, local(2026, 6, 10, 16, 0), "blankpost"},
        {"another account takes it", kB, local(2026, 6, 10, 11, 0), "blankpost"},
        {"the project's video only", shopOnly, local(2026, 6, 10, 11, 0), "shop1"},
        {"no video of the project", other, local(2026, 6, 10, 11, 0), ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = nextToPost(jobs, c.now, s, c.account);
      EXPECT_EQ(got ? got->id : "", c.want);
    }
    EXPECT_TRUE(recentlyFailed("blankpost", "A", local(2026, 6, 10, 15, 59), s));
    EXPECT_FALSE(recentlyFailed("blankpost", "A", local(2026, 6, 10, 16, 0), s));
    EXPECT_FALSE(recentlyFailed("blankpost", "B", local(2026, 6, 10, 11, 0), s));
    EXPECT_FALSE(recentlyFailed("mid", "A", local(2026, 6, 10, 11, 0), s));
  }
}

class Autopost : public SocialTest {
 protected:
  // The window covers the whole day so that the result doesn't depend on the hour the test runs.
  // With 25 posts a day the spacing is about 57 minutes, which still keeps a second pass in the
  // same test from posting after a success.
  void schedule(bool on) {
    updateSocial([&](SocialState& s) {
      s.autopost = {.on = on, .per_day = 25, .from = 0, .to = 24};
      return true;
    }).value();
  }
};

TEST_F(Autopost, APassPostsTheOldestVideoOnce) {
  connect({shop()});
  schedule(false);
  // The smaller number is the older video. Two are made so that one remains to be posted: the last
  // pass then returns 0 because of the interval and not because nothing is left.
  VideoJob old = doneJob(100), fresh = doneJob(200);
  EXPECT_EQ(autopostPass(Context()), 0);  // off
  schedule(true);
  EXPECT_EQ(autopostPass(Context()), 1);
  EXPECT_FALSE(job(old.id).posts.empty());
  EXPECT_TRUE(job(fresh.id).posts.empty());
  // Not due again within the interval.
  EXPECT_EQ(autopostPass(Context()), 0);
}

TEST_F(Autopost, AFailureIsLoggedAndNotTriedAgain) {
  connect({shop()}, true);
  schedule(true);
  MetaScript error;
  error.final = "ERROR";
  meta.setScript(error);
  VideoJob v = doneJob(100);
  EXPECT_EQ(autopostPass(Context()), 1);
  EXPECT_EQ(loadSocial().log.at(0).error,
            "Instagram couldn't process the video: Error: Unsupported audio codec");
  // Failures don't start an interval, so the account is still due. The 0 below comes from the
  // video's 6 hours of rest, and the unchanged request count shows that Instagram wasn't contacted
  // again.
  const size_t seen = meta.requests().size();
  EXPECT_EQ(autopostPass(Context()), 0);
  EXPECT_EQ(meta.requests().size(), seen);
  EXPECT_TRUE(job(v.id).posts.empty());
}

TEST_F(Autopost, AMissingFileRestsAndLaterVideosGoOn) {
  connect({shop()});
  schedule(true);
  VideoJob gone = doneJob(100), next = doneJob(200);
  // Only the file goes; the job stays listed as done. postVideo therefore finds it missing before
  // it sends any request and logs the failure.
  std::filesystem::remove(gone.file);
  EXPECT_EQ(autopostPass(Context()), 1);
  EXPECT_EQ(loadSocial().log.at(0).error, "the video file is missing");
  // This pass may follow at once because the failure didn't use up the interval. The missing video
  // is resting, so the next oldest takes its turn.
  EXPECT_EQ(autopostPass(Context()), 1);
  EXPECT_FALSE(job(next.id).posts.empty());
}

// Fifty threads each append one log entry while another thread rewrites the schedule. If an update
// worked on a stale copy of the state, entries, schedule values or the connected account would be
// missing at the end.
TEST_F(Autopost, LogWritesAndScheduleChangesLoseNothing) {
  connect({shop()});
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value since the loop goes on changing its own variable while the
    // threads run.
    threads.emplace_back([i] {
      auto saved = updateSocial([&](SocialState& s) {
        s.log.push_back({.video = "v" + std::to_string(i), .account = "x", .link = "l", .time = i});
        return true;
      });
      EXPECT_TRUE(saved.has_value());
    });
  }
  std::thread changes([] {
    for (int i = 1; i <= 50; ++i) {
      auto saved = updateSocial([&](SocialState& s) {
        s.autopost.per_day = i % 25 + 1;
        s.autopost.from = i % 20;
        return true;
      });
      EXPECT_TRUE(saved.has_value());
    }
  });
  for (auto& t : threads) t.join();
  changes.join();
  const SocialState s = loadSocial();
  EXPECT_EQ(s.log.size(), 50u);
  // A single thread writes the schedule, so its last round, i = 50, decides the result: 50 % 25 +
  // 1 is 1 post a day and 50 % 20 is a start at 10.
  EXPECT_EQ(s.autopost.per_day, 50 % 25 + 1);
  EXPECT_EQ(s.autopost.from, 50 % 20);
  EXPECT_EQ(s.accounts.size(), 1u);
}

TEST_F(Autopost, APassLeavesThePairPostNowIsPublishing) {
  connect({shop()});
  schedule(true);
  MetaScript hold;
  // Keeps the manual post inside its upload, which makes the overlap with the passes certain and
  // not a matter of timing.
  hold.holdUploads = true;
  meta.setScript(hold);
  VideoJob only = doneJob(100);
  std::thread manual([&] { EXPECT_TRUE(postVideo(Context(), only, shop()).has_value()); });
  // Once the upload has arrived, postVideo has already marked its pair, since it does so before
  // anything else. The pass must not start before this point.
  ASSERT_TRUE(meta.waitUpload(30s));
  // The only video is being published: the pass posts nothing.
  EXPECT_EQ(autopostPass(Context()), 0);
  VideoJob newer = doneJob(200);
  // With another video the pass takes that one.
  std::thread pass([&] { EXPECT_EQ(autopostPass(Context()), 1); });
  // Shows that the second post began while the first was still held. The first has no log entry
  // yet, so it doesn't make the account wait for the interval. Only then may the uploads be
  // released.
  ASSERT_TRUE(waitUntil([&] { return postingNow(newer.id, shop().id); }));
  meta.releaseUploads();
  manual.join();
  pass.join();
  EXPECT_FALSE(job(only.id).posts.empty());
  EXPECT_FALSE(job(newer.id).posts.empty());
  EXPECT_EQ(loadSocial().log.size(), 2u);
}

TEST_F(Autopost, AKickStartsAPassAtOnce) {
  connect({shop()});
  schedule(true);
  VideoJob v = doneJob(100);
  auto [ctx, cancel] = withCancel(Context());
  // The thread gets its own copy of the context, which is tied to the same cancel.
  std::thread loop([ctx = ctx] { autopostLoop(ctx); });
  autopostSoon();  // the wake is a minute away: only the kick can start this pass
  EXPECT_TRUE(waitUntil([&] { return !job(v.id).posts.empty(); }));
  // The loop ends only with its context, so the cancel has to come before the join.
  cancel();
  loop.join();
}

// The phone shows Markdown raw: the notice of a post names the video as the page does, without its
// highlight stars and other marks.
TEST_F(Autopost, ThePhoneIsToldThePostedTitleWithoutItsMarks) {
  FakePhone phone;
  ASSERT_TRUE(phone.start().has_value());
  phone.exportBases();
  // The message settings outlive a single test, so they are reset here and again at the end.
  resetMsgForTest();
  ASSERT_TRUE(saveMsg([](MsgConfig& c) { c.ntfy.topic = "tavrin-testtopic2345"; }));
  connect({shop()});
  schedule(true);
  const VideoJob j = doneJob(100);
  // The title mixes single and double stars and backticks with a "#" that belongs to a word: the
  // marks must go while "C#" stays whole.
  ASSERT_TRUE(updateVideoJob(j.id, [](VideoJob& v) {
    v.title = "Why C# *Candles* **launch** `now`";
    return true;
  }));
  EXPECT_EQ(autopostPass(Context()), 1);
  // The notice may arrive after the pass has returned, so the test waits for it before reading the
  // first message.
  ASSERT_TRUE(waitUntil([&] { return !phone.sent("ntfy").empty(); }));
  const std::string text = phone.sent("ntfy")[0]["message"].get<std::string>();
  EXPECT_TRUE(text.starts_with("📲 Posted “Why C# Candles launch now” to @shop: ")) << text;
  resetMsgForTest();
}

}  // namespace
}  // namespace tavrin
