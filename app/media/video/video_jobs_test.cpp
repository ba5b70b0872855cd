/*
 * Checks how video jobs are named, stored, listed and changed. The plain tests call the name
 * check, the JSON conversion and applyVideoProgress on values in memory. The VideoJobs tests go
 * through the disk: putJob stores a job, updateVideoJob or a direct write changes its file, and
 * listVideoJobs, job or the raw text shows what the change left behind. The files under
 * videoJobsDir are the state these calls share, so a test that needs a bad or foreign file writes
 * it there itself.
 */
#include "media/video/video_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "platform/fs.h"
#include "store/data_dir.h"
#include "tests/support/video_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class VideoJobs : public VideoTest {};

// The part after the last slash is what gets judged, so "x/y/abc" passes as "abc" while "a/"
// leaves nothing and is refused. The last two cases fix the length limit: 128 characters pass, 129
// do not.
TEST(VideoJobName, AcceptsChatLikeIdsOnly) {
  struct Case {
    std::string id;
    std::optional<std::string> want;
  } cases[] = {
      {"3f09c2a1b4e87d50", "3f09c2a1b4e87d50"},
      {"a_B-9", "a_B-9"},
      {"x/y/abc", "abc"},  // the last path element
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a/", std::nullopt},
      {"a.json", std::nullopt},
      {"a b", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(videoJobName(c.id), c.want);
  }
}

TEST(VideoJobJSON, WritesMembersInOrderAndLeavesEmptyOnesOut) {
  VideoJob j;
  j.id = "abc";
  j.title = "T";
  j.status = VideoStatus::kQueued;
  j.script.lines = {{.say = "hi"}};
  j.brand.name = "B";
  j.seed = 5;
  j.voice = 3;
  j.created = 10;
  // Larger than 32 bits can hold, so a narrowing on the way to the text would show up as another
  // number.
  j.queued = 10'000'000'001;
  j.updated = 11;
  // Unset members such as project, stage, tries and error are absent, but the script keeps its
  // empty title and an empty end object.
  EXPECT_EQ(
      toJSON(videoJobJSON(j)),
      R"({"id":"abc","title":"T","status":"queued","script":{"title":"","lines":[{"say":"hi"}],)"
      R"("end":{}},"brand":{"name":"B"},"seed":5,"voice":3,"created":10,"queued":10000000001,)"
      R"("updated":11})");
  VideoJob back = decodeVideoJob(videoJobJSON(j));
  EXPECT_EQ(toJSON(videoJobJSON(back)), toJSON(videoJobJSON(j)));
}

// A job written by another version keeps its status word through a change of another member.
TEST_F(VideoJobs, AnUnknownStatusIsWrittenBackUnchanged) {
  VideoJob j = putJob("archived", 100);
  auto after = updateVideoJob(j.id, [](VideoJob& v) {
    // No enum value matches this word: value() is empty while the text itself survives to be
    // written back.
    EXPECT_EQ(v.status.value(), std::nullopt);
    v.title = "Renamed";
    return true;
  });
  ASSERT_TRUE(after.has_value());
  const std::string text = readText(videoJobsDir() + "/" + j.id + ".json");
  EXPECT_NE(text.find("\"status\": \"archived\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"title\": \"Renamed\""), std::string::npos) << text;
}

TEST_F(VideoJobs, ListsNewestFirstByCreatedThenQueued) {
  // a and b share created 100, so queued decides and a comes before b; c has queued 0 but leads on
  // created 101.
  VideoJob a = putJob("queued", 100, 100'000'000'002);
  VideoJob b = putJob("queued", 100, 100'000'000'001);
  VideoJob c = putJob("queued", 101, 0);
  std::vector<std::string> ids;
  for (const VideoJob& j : listVideoJobs()) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{c.id, a.id, b.id}));
}

TEST_F(VideoJobs, ListSkipsFilesThatDoNotLoad) {
  VideoJob good = putJob("ready", 100);
  const std::string dir = videoJobsDir();
  writeText(dir + "/garbage.json", "{not json");
  writeText(dir + "/list.json", "[1,2]");
  writeText(dir + "/x.json.bak", toJSON(videoJobJSON(good)));
  writeText(dir + "/.json", "{}");
  writeText(dir + "/bad name.json", toJSON(videoJobJSON(good)));
  writeText(dir + "/locked.json", toJSON(videoJobJSON(good)));
  // Makes the read fail even when the tests run as root, where file modes would not.
  FileFaultForTest unreadable(FileStep::kRead, dir + "/locked.json", EACCES);
  fs::create_directories(dir + "/folder.json");
  auto jobs = listVideoJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, good.id);
  // A missing folder lists nothing.
  fs::remove_all(dir);
  EXPECT_TRUE(listVideoJobs().empty());
}

TEST_F(VideoJobs, TheListSeesEveryChangeOfAFile) {
  VideoJob a = putJob("ready", 100);
  VideoJob b = putJob("ready", 101);
  // Listing before the edits matters: anything the list kept from this read would be out of date
  // at the next one.
  ASSERT_EQ(listVideoJobs().size(), 2u);
  // Rewritten in place by someone else, same length: read again.
  const std::string path = videoJobsDir() + "/" + a.id + ".json";
  std::string text = readText(path);
  text.replace(text.find("\"ready\""), 7, "\"other\"");
  writeText(path, text);
  updateVideoJob(b.id, [](VideoJob& j) {
    j.status = VideoStatus::kDone;
    return true;
  });
  auto jobs = listVideoJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].status.text(), "done");
  EXPECT_EQ(jobs[1].status.text(), "other");
  fs::remove(path);
  jobs = listVideoJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, b.id);
}

TEST_F(VideoJobs, TheFileNameIsTheId) {
  VideoJob j = putJob("ready", 100);
  Json other = videoJobJSON(j);
  // The id inside the file now disagrees with the file name, and the file name must win.
  other["id"] = "someone-else";
  writeText(videoJobsDir() + "/" + j.id + ".json", toJSON(other));
  EXPECT_EQ(job(j.id).id, j.id);
}

TEST_F(VideoJobs, UpdateWritesNothingForAMissingJobOrARefusedChange) {
  EXPECT_FALSE(updateVideoJob("nothere", [](VideoJob&) { return true; }));
  EXPECT_FALSE(fs::exists(videoJobsDir() + "/nothere.json"));
  VideoJob j = putJob("done", 100);
  const std::string before = readText(videoJobsDir() + "/" + j.id + ".json");
  // Returning false leaves the file as it was, yet the call still yields a job; a missing job, as
  // above, yields nothing.
  auto after = updateVideoJob(j.id, [](VideoJob& v) {
    v.title = "changed";
    return false;
  });
  ASSERT_TRUE(after);
  EXPECT_EQ(readText(videoJobsDir() + "/" + j.id + ".json"), before);
}

TEST(VideoProgress, FailedReportsCountTriesAndCutTheError) {
  VideoJob j;
  j.status = VideoStatus::kRendering;
  const std::string error(1000, 'e');
  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i) {
    // The status is not set back to rendering between rounds, so the second and third reports
    // reach a job that is already "ready" and still count as tries.
    EXPECT_TRUE(applyVideoProgress(j, "failed", 0.5, error));
    statuses.push_back(std::string(j.status.text()));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "ready", "failed"}));
  EXPECT_EQ(j.tries, 3);
  EXPECT_EQ(j.error, std::string(300, 'e') + "\n…[truncated 700 chars]");
  EXPECT_EQ(j.stage, "failed");
  EXPECT_EQ(j.frac, 0.5);
}

TEST(VideoProgress, ErrorCutEndsOnAWholeCharacter) {
  VideoJob j;
  // 299 bytes, then a two-byte character over the 300th byte.
  const std::string error = std::string(299, 'a') + "é" + std::string(10, 'b');
  applyVideoProgress(j, "failed", 0, error);
  // The two-byte character would end at byte 301, so it is dropped whole: 311 bytes minus the 299
  // kept leaves 12.
  EXPECT_EQ(j.error, std::string(299, 'a') + "\n…[truncated 12 chars]");
}

TEST(VideoProgress, ALateReportLeavesADoneJobDone) {
  VideoJob j;
  j.status = VideoStatus::kDone;
  j.frac = 1;
  EXPECT_FALSE(applyVideoProgress(j, "failed", 0.2, "page crashed"));
  EXPECT_EQ(j.status.text(), "done");
  EXPECT_EQ(j.tries, 0);
  EXPECT_EQ(j.frac, 1);
}

TEST(VideoProgress, OtherStagesOnlyMoveStageAndFrac) {
  VideoJob j;
  j.status = VideoStatus::kRendering;
  EXPECT_TRUE(applyVideoProgress(j, "render", 0.4, "ignored"));
  EXPECT_EQ(j.status.text(), "rendering");
  EXPECT_EQ(j.stage, "render");
  EXPECT_EQ(j.frac, 0.4);
  EXPECT_EQ(j.error, "");
}

// The page is outside input: its fraction is kept within 0..1 and its stage short.
TEST(VideoProgress, FractionAndStageAreKeptInRange) {
  // A huge finite number is clamped to 1, but infinity and NaN become 0, so clamping alone would
  // not satisfy the table.
  struct Case {
    double frac, want;
  } cases[] = {{1e308, 1},
               {-5, 0},
               {0.25, 0.25},
               {std::numeric_limits<double>::infinity(), 0},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frac);
    VideoJob j;
    j.status = VideoStatus::kRendering;
    EXPECT_TRUE(applyVideoProgress(j, std::string(60'000, 's'), c.frac, ""));
    EXPECT_EQ(j.frac, c.want);
    // Unlike the error text, a shortened stage gets no truncation marker.
    EXPECT_EQ(j.stage, std::string(200, 's'));
  }
}

}  // namespace
}  // namespace tavrin
