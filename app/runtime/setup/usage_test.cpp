/*
 * Runs the usage counting against a real usage.json in a temporary home: recording, saving,
 * loading, the report's day windows and the handling of odd or huge numbers. The counts live in
 * one process-wide object, so the fixtures reset it around their tests. A reset forgets the days
 * in memory but leaves the file, which is how a test makes the next call load what is on disk. It
 * also clears the pace, so a fixed clock or delay has to be set again after it.
 */
#include "runtime/setup/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "store/data_dir.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

class UsageTest : public ::testing::Test {
 protected:
  // Resetting joins the saver thread and drops a pending save without writing it, so counts of one
  // test do not reach the next.
  void SetUp() override { resetUsageForTest(); }
  void TearDown() override { resetUsageForTest(); }
  // As a member it is built before SetUp and destroyed after TearDown, so the saver is already
  // joined when the temporary home goes.
  TempHome home_;
};

TEST_F(UsageTest, CountsRepliesPerDayModelAndEdition) {
  recordUsage("qwen", "tavrin", "",
              {{"prompt", Json(120)},
               {"cached", Json(30.0)},
               {"tokens", Json(40)},
               {"seconds", Json(1.5)},
               {"ttft", Json(0.25)},
               {"tps", Json("fast")}},
              2);
  // The text and the null both count as 0, so this reply adds one response and one mission to the
  // day and leaves the token sums of the first reply as they were.
  recordUsage("", "business", "mission", {{"tokens", Json("12")}, {"prompt", Json(nullptr)}}, 0);
  Json days = usageDaysJSON();
  ASSERT_EQ(days.size(), 1u);
  const Json& day = days.begin().value();
  EXPECT_EQ(day["total"]["responses"], 2);
  EXPECT_EQ(day["total"]["prompt"], 120);
  EXPECT_EQ(day["total"]["cached"], 30);
  EXPECT_EQ(day["total"]["output"], 40);  // a text is not a number
  EXPECT_EQ(day["total"]["tool_calls"], 2);
  EXPECT_EQ(day["total"]["mission"], 1);
  EXPECT_DOUBLE_EQ(day["total"]["seconds"].get<double>(), 1.5);
  EXPECT_EQ(day["by_model"].size(), 1u);  // an empty model id is not a model
  EXPECT_EQ(day["by_model"]["qwen"]["responses"], 1);
  EXPECT_EQ(day["by_edition"]["business"]["mission"], 1);
  EXPECT_EQ(day["total"]["images"], 0);  // every member written
}

TEST_F(UsageTest, SavesAfterAChangeAndLoadsWhatWasSaved) {
  ::setenv("TAVRIN_TEST_PACE", "1", 1);
  // Without a model or an edition the bucket goes into the day's total alone. The saver reads its
  // delay after this call, so the test pace must stay set until the file has appeared.
  usageAddBucket("", "", UsageBucket{.images = 3});
  const std::string path = pathIn({"usage.json"});
  EXPECT_TRUE(waitUntil([&] { return readFile(path).has_value(); }));
  ::unsetenv("TAVRIN_TEST_PACE");
  // Clears the loaded flag as well, so the 3 images below can come from nowhere but the file.
  resetUsageForTest();
  EXPECT_EQ(usageDaysJSON().begin().value()["total"]["images"], 3);

  // A broken file reads as no usage at all.
  ASSERT_TRUE(writeFileAtomic(path, "{broken", 0644));
  resetUsageForTest();
  EXPECT_TRUE(usageDaysJSON().empty());
}

// Shutdown stops the saving thread and saves what is pending at once, however long the delay;
// a change after that has no thread left to save it later, so it is saved right away.
TEST_F(UsageTest, ShutdownSavesPendingCountsAndLaterChangesAtOnce) {
  // With an hour's delay the saver cannot write by itself during the test, so a save seen here
  // comes from the shutdown path.
  setUsagePaceForTest({.saveDelay = std::chrono::hours(1)});
  usageAddBucket("", "", UsageBucket{.images = 2});
  EXPECT_EQ(usageSavesForTest(), 0);
  stopUsageSaves();
  // The saver leaves on the stop request without writing; this one save is the flush that follows
  // the join.
  EXPECT_EQ(usageSavesForTest(), 1);
  const std::string path = pathIn({"usage.json"});
  auto saved = readJSON(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->begin().value()["total"]["images"], 2);
  // The saver is marked as stopped, so this call writes before it returns and no wait is needed.
  // The day in memory still holds the first 2 images, which makes 7 in the file.
  usageAddBucket("", "", UsageBucket{.images = 5});
  EXPECT_EQ(usageSavesForTest(), 2);
  saved = readJSON(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->begin().value()["total"]["images"], 7);
  stopUsageSaves();  // a second stop is harmless and saves nothing new
  EXPECT_EQ(usageSavesForTest(), 2);
}

// The folder sizes are measured again only every few seconds: the page asks for the report
// often, and measuring walks the whole data folder.
TEST_F(UsageTest, FolderSizesAreKeptForAFewSeconds) {
  std::time_t now = 1741581000;
  // The clock reads the local variable by reference, so changing `now` moves the usage clock
  // without sleeping.
  setUsagePaceForTest({.now = [&now] { return now; }});
  // The first report since the reset measures the folders and starts the 5 s for which the sizes
  // are kept.
  const int64_t before = usageReport()["data_bytes"].get<int64_t>();
  writeText(home_.path("models/m.gguf"), std::string(1000, 'x'));
  // The steps add up: the reports come 0, 1 and 3 s after the first measurement, still under 5 s,
  // so the new file stays unseen.
  for (int later : {0, 1, 2}) {
    SCOPED_TRACE(later);
    now += later;
    const Json r = usageReport();
    EXPECT_EQ(r["data_bytes"], before);
    EXPECT_EQ(r["models_bytes"], 0);
  }
  // Now 13 s have passed since the measurement, so the folders are walked again.
  now += 10;
  const Json r = usageReport();
  EXPECT_EQ(r["data_bytes"], before + 1000);
  EXPECT_EQ(r["models_bytes"], 1000);
}

TEST_F(UsageTest, OddStatisticsCountAsZero) {
  struct Case {
    const char* name;
    Json value;
  };
  // The cases take different ways to 0. The integer -5 is clamped, while 1e300 is finite but above
  // both the 9.2e18 limit for counts and the 1e12 limit for times. UINT64_MAX does not fit a
  // signed count, and as a time it is over the limit too.
  const Case cases[] = {
      {"text", Json("12")},
      {"null", Json(nullptr)},
      {"negative", Json(-5)},
      {"negative real", Json(-5.5)},
      {"infinite", Json(std::numeric_limits<double>::infinity())},
      {"too big", Json(1e300)},
      {"too big unsigned", Json(static_cast<uint64_t>(UINT64_MAX))},
      {"list", Json::array({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a reset the replies of earlier cases would add up and responses would not stay 1.
    resetUsageForTest();
    recordUsage("m", "", "",
                {{"prompt", c.value},
                 {"cached", c.value},
                 {"tokens", c.value},
                 {"seconds", c.value},
                 {"ttft", c.value}},
                0);
    const Json total = usageDaysJSON().begin().value()["total"];
    EXPECT_EQ(total["responses"], 1);
    EXPECT_EQ(total["prompt"], 0);
    EXPECT_EQ(total["cached"], 0);
    EXPECT_EQ(total["output"], 0);
    EXPECT_EQ(total["seconds"].get<double>(), 0);
    EXPECT_EQ(total["ttft"].get<double>(), 0);
  }
  // 1e400 in a file is not a finite number either.
  auto big = parseJSON(R"({"tokens": 1e400, "prompt": 7.9})");
  resetUsageForTest();
  // The parser may refuse a number beyond the range of a double, in which case there is nothing to
  // count. If it is accepted, 7.9 is cut to 7, not rounded.
  if (big) {
    std::map<std::string, Json> stats(big->begin(), big->end());
    recordUsage("", "", "", stats, 0);
    EXPECT_EQ(usageDaysJSON().begin().value()["total"]["output"], 0);
    EXPECT_EQ(usageDaysJSON().begin().value()["total"]["prompt"], 7);
  }
}

TEST_F(UsageTest, CountsStopAtTheLargestValueInsteadOfWrapping) {
  resetUsageForTest();
  // 9e18 lies just under the 9.2e18 limit, so statCount takes it as it is; two of them make 18e18,
  // beyond INT64_MAX (about 9.22e18), and the sum is held there.
  const std::map<std::string, Json> huge = {{"prompt", 9e18}, {"cached", 9e18}, {"tokens", 9e18}};
  recordUsage("m", "e", "", huge, INT64_MAX);
  recordUsage("m", "e", "", huge, 1);
  const Json day = usageDaysJSON().begin().value();
  for (const Json& b : {day["total"], day["by_model"]["m"], day["by_edition"]["e"]}) {
    EXPECT_EQ(b["prompt"], INT64_MAX);
    EXPECT_EQ(b["output"], INT64_MAX);
    EXPECT_EQ(b["tool_calls"], INT64_MAX);
    EXPECT_EQ(b["responses"], 2);
  }
  // Nor do the report's sums wrap.
  const Json report = usageReport();
  EXPECT_EQ(report["all"]["output"], INT64_MAX);
  // The day list adds prompt and cached together, and both are already at the largest value here.
  EXPECT_EQ(report["days"].back()["prompt"], INT64_MAX);
}

TEST(UsageCounts, AddingHoldsAtTheLargestCount) {
  EXPECT_EQ(addCounts(2, 3), 5);
  // This sum reaches the largest value exactly, without overflow; the next one overflows and is
  // held.
  EXPECT_EQ(addCounts(INT64_MAX - 1, 1), INT64_MAX);
  EXPECT_EQ(addCounts(INT64_MAX, INT64_MAX), INT64_MAX);
  EXPECT_EQ(statCount({{"n", 9e18}}, "n"), 9'000'000'000'000'000'000);
  EXPECT_EQ(statCount({{"n", 1e30}}, "n"), 0);
  EXPECT_EQ(statCount({}, "n"), 0);
}

// New York, 10 March 2025 00:30 (daylight time began the day before).
constexpr std::time_t kNow = 1741581000;

// Pins the time zone and the clock, so that "today" is 2025-03-10 wherever the tests run. TZ
// belongs to the whole process and is put back afterwards.
class UsageReportTest : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied into a string, because the setenv below may invalidate the pointer from getenv.
    if (tz) oldTZ_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // Has to follow the base SetUp, whose reset would clear the clock again.
    setUsagePaceForTest({.now = [] { return kNow; }});
  }
  void TearDown() override {
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    UsageTest::TearDown();
  }
  // Empty when TZ was not set, so that TearDown unsets it instead of leaving an empty value.
  std::optional<std::string> oldTZ_;
};

Json bucket(int output) {
  return Json{{"responses", 1}, {"output", output}, {"prompt", 10}, {"cached", 5}};
}

Json day(int output, Json byModel) {
  return Json{
      {"total", bucket(output)}, {"by_model", std::move(byModel)}, {"by_edition", Json::object()}};
}

// Half past midnight after the clock change tells calendar days from spans of 24 hours: 24 hours
// before kNow is 23:30 on 8 March, so stepping back by seconds would miss 9 March altogether.
TEST_F(UsageReportTest, WeekAndMonthCountCalendarDays) {
  Json file = Json::object();
  // The outputs use different decimal places, so a wrong sum shows which day was wrongly counted
  // or left out.
  file["2025-03-10"] = day(1, Json{{"a", bucket(1)}});
  file["2025-03-04"] = day(10, Json{{"a", bucket(10)}, {"b", bucket(50)}});  // 6 days back
  file["2025-03-03"] = day(100, Json{{"b", bucket(100)}});                   // 7 days back
  file["2025-02-08"] = day(1000, Json{{"c", bucket(1000)}});                 // 30 days back
  file["2025-02-30"] = day(5000, Json::object());                            // no such date
  file["today"] = day(7000, Json::object());
  // Five days back. The day is still a record, so the file counts as whole; its total is used, and
  // the text in place of the models gives no models.
  file["2025-03-05"] = Json{{"total", bucket(20000)}, {"by_model", "broken"}};
  ASSERT_TRUE(writeJSON(pathIn({"usage.json"}), file));

  const Json r = usageReport();
  EXPECT_EQ(r["today"]["output"], 1);
  // Ages 0, 5 and 6 are under 7 days; 3 March, at 7, falls out.
  EXPECT_EQ(r["week"]["output"], 1 + 10 + 20000);
  EXPECT_EQ(r["month"]["output"], 1 + 10 + 100 + 20000);
  // Has no age limit, but the 5000 and 7000 stay out because their keys are not real dates.
  EXPECT_EQ(r["all"]["output"], 1 + 10 + 100 + 1000 + 20000);
  // Per model over 30 days, most written first; "c" is older than that.
  ASSERT_EQ(r["by_model"].size(), 2u);
  EXPECT_EQ(r["by_model"][0]["id"], "b");
  // 50 from 4 March and 100 from 3 March. Model figures are summed on their own and not checked
  // against the day's total, which is 10 on 4 March.
  EXPECT_EQ(r["by_model"][0]["usage"]["output"], 150);
  EXPECT_EQ(r["by_model"][1]["id"], "a");
  EXPECT_EQ(r["by_model"][1]["usage"]["output"], 11);
  EXPECT_TRUE(r["by_edition"].is_array());
  EXPECT_TRUE(r["by_edition"].empty());

  ASSERT_EQ(r["days"].size(), 14u);
  EXPECT_EQ(r["days"][13]["day"], "2025-03-10");
  EXPECT_EQ(r["days"][13]["output"], 1);
  EXPECT_EQ(r["days"][13]["prompt"], 15);
  // 13 days before 10 March, with February having 28 days. A date without a record still gets a
  // row of zeros.
  EXPECT_EQ(r["days"][0]["day"], "2025-02-25");
  EXPECT_EQ(r["days"][0]["responses"], 0);
  EXPECT_EQ(r["days"][7]["day"], "2025-03-04");
  EXPECT_EQ(r["days"][7]["output"], 10);
  EXPECT_TRUE(r["engine"].is_object());
  EXPECT_GT(r["data_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(r["models_bytes"], 0);
}

TEST_F(UsageReportTest, EmptyOrForeignFileGivesFourteenEmptyDays) {
  for (const char* text : {"", "[1,2]", "{not json"}) {
    SCOPED_TRACE(text);
    resetUsageForTest();
    setUsagePaceForTest({.now = [] { return kNow; }});
    // The empty text stands for a missing file; the other two are written as they are, one valid
    // JSON of the wrong shape and one that does not parse.
    if (*text) {
      writeText(pathIn({"usage.json"}), text);
    } else {
      std::filesystem::remove(pathIn({"usage.json"}));
    }
    const Json r = usageReport();
    ASSERT_EQ(r["days"].size(), 14u);
    EXPECT_EQ(r["days"][13]["day"], "2025-03-10");
    EXPECT_EQ(r["all"]["responses"], 0);
  }
  // The broken file was kept aside, not lost.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
    kept = kept || e.path().filename().string().starts_with("usage.json.broken-");
  }
  EXPECT_TRUE(kept);
}

// A day that is not a record would be dropped by the next save: the file is kept first.
TEST_F(UsageReportTest, DaysOfTheWrongShapeAreKeptBeforeTheNextSave) {
  // In the second text one day is a proper record, yet a single wrong one makes the whole file
  // count as broken.
  for (const char* text : {R"({"2025-03-09": 5})", R"({"2025-03-09": ["a"], "2025-03-08": {}})"}) {
    SCOPED_TRACE(text);
    resetUsageForTest();
    setUsagePaceForTest({.now = [] { return kNow; }});
    // Removes the copy kept for the previous text, so that exactly one is expected below.
    for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
      std::filesystem::remove(e.path());
    }
    writeText(pathIn({"usage.json"}), text);
    // The first use loads the file, which sets the copy aside before the flush writes the new
    // usage.json.
    recordUsage("spark", "tavrin", "", {{"tokens", Json(3)}}, 0);
    flushUsage();
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
      if (e.path().filename().string().starts_with("usage.json.broken-")) {
        kept.push_back(readText(e.path().string()));
      }
    }
    EXPECT_EQ(kept, std::vector<std::string>{text});
  }
}

// Whatever stands where usage.json should be: counting goes on in memory, but nothing blocks on
// it, reads it whole or writes over it (nor through a link), shutdown's save included.
TEST_F(UsageReportTest, StrangeFileIsNeverReadOrWrittenOver) {
  const std::string path = pathIn({"usage.json"});
  const std::string outside = home_.root().string() + "/outside.json";
  const std::string text = R"({"2025-03-10": {"total": {"output": 9}}})";
  for (StrangeFile kind : allStrangeFiles()) {
    SCOPED_TRACE(strangeName(kind));
    resetUsageForTest();
    setUsagePaceForTest({.now = [] { return kNow; }});
    ASSERT_TRUE(plantStrangeFile(kind, path, outside, text, 16 << 20));
    recordUsage("spark", "tavrin", "", {{"tokens", Json(3)}}, 0);  // a FIFO would block here
    // The planted text holds 9 for the same day, so 3 rather than 12 shows that it was not
    // counted.
    EXPECT_EQ(usageReport()["today"]["output"], 3);
    // The same flush ends stopUsageSaves. With the file marked unreadable it drops the pending
    // save and writes nothing.
    flushUsage();
    EXPECT_TRUE(strangeFileUntouched(kind, path, outside, text, 16 << 20));
  }
}

TEST_F(UsageReportTest, TwoRepliesGiveOneSaveAfterTheDelay) {
  setUsagePaceForTest({.now = [] { return kNow; }, .saveDelay = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  recordUsage("spark", "tavrin", "", {{"tokens", Json(3)}}, 0);
  // Finds a save already pending and returns without moving its start, so the delay runs from the
  // first reply and one write covers both.
  recordUsage("spark", "tavrin", "mission", {{"tokens", Json(4)}}, 1);
  const std::string path = pathIn({"usage.json"});
  EXPECT_FALSE(std::filesystem::exists(path));
  // The counter goes up under the same lock that is held across the write, so once it reads 1 the
  // write has ended and the file can be read.
  ASSERT_TRUE(waitUntil([] { return usageSavesForTest() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  auto saved = readJSON(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["2025-03-10"]["total"]["output"], 7);
  EXPECT_EQ((*saved)["2025-03-10"]["by_model"]["spark"]["mission"], 1);
  EXPECT_EQ(usageSavesForTest(), 1);
}

// Sums stop at the ends of their range: a file may hold any values, and counting goes on for
// years.
TEST_F(UsageReportTest, TotalsSaturateInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr double kHuge = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    Json total;  // the total of each of two days
    const char* member;
    Json want;  // in the report's "all"
  } cases[] = {
      {"output", Json{{"output", kMax}}, "output", Json(kMax)},
      {"negative output", Json{{"output", kMin}}, "output", Json(kMin)},
      {"responses", Json{{"responses", kMax - 1}}, "responses", Json(kMax)},
      {"seconds", Json{{"seconds", kHuge}}, "seconds", Json(kHuge)},
      {"prompt and cached", Json{{"prompt", kMax}, {"cached", kMax}}, "cached", Json(kMax)},
  };
  // The expected values come from two sums: the reply is added to 10 March, then the report adds
  // both days. For "responses", kMax - 1 plus the reply gives kMax, and adding the other day's
  // kMax - 1 would overflow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetUsageForTest();
    setUsagePaceForTest({.now = [] { return kNow; }});
    Json file = Json::object();
    for (const char* key : {"2025-03-10", "2025-03-09"}) {
      file[key] = Json{{"total", c.total}, {"by_model", Json{{"m", c.total}}}};
    }
    ASSERT_TRUE(writeJSON(pathIn({"usage.json"}), file));
    // Loads the file first and then adds to its figures, so counting on top of extreme stored
    // values is covered as well as the report.
    recordUsage("m", "", "", {{"tokens", Json(5)}, {"prompt", Json(5)}, {"seconds", Json(1.0)}}, 1);
    const Json r = usageReport();
    EXPECT_EQ(r["all"][c.member], c.want);
    EXPECT_EQ(r["month"][c.member], c.want);
    EXPECT_EQ(r["by_model"][0]["usage"][c.member], c.want);
    if (std::string_view(c.member) == "cached") {
      EXPECT_EQ(r["days"][13]["prompt"], kMax);
    }
    EXPECT_TRUE(std::isfinite(r["all"]["seconds"].get<double>()));
  }
}

TEST(DirSize, CountsFilesAtEveryDepthAndFollowsNoLink) {
  TempHome home;
  const std::string root = pathIn({"tree"});
  writeText(root + "/a.bin", std::string(100, 'x'));
  writeText(root + "/deep/er/b.bin", std::string(23, 'y'));
  // If this link were followed, the walk would go through the whole file system; the link to a.bin
  // would count its 100 bytes twice. What remains is 100 + 23.
  std::filesystem::create_directory_symlink("/", root + "/to-root");
  std::filesystem::create_symlink(root + "/a.bin", root + "/link.bin");
  EXPECT_EQ(dirSize(root), 123);
  EXPECT_EQ(dirSize(root + "/missing"), 0);
}

}  // namespace
}  // namespace tavrin
