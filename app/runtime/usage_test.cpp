/*
 * Checks the counting rules and the round trip through usage.json, with the file in a temporary
 * home. The counts live as long as the process, so the fixture forgets them before and after each
 * test.
 */
#include "runtime/usage.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "store/data_dir.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override { resetUsageForTest(); }
  void TearDown() override { resetUsageForTest(); }
  TempHome home_;
};

TEST_F(UsageTest, CountsRepliesPerDayModelAndEdition) {
  // Mixes whole and real numbers with a "tps" entry that is not counted.
  recordUsage("qwen", "tavrin", "",
              {{"prompt", Json(120)},
               {"cached", Json(30.0)},
               {"tokens", Json(40)},
               {"seconds", Json(1.5)},
               {"ttft", Json(0.25)},
               {"tps", Json("fast")}},
              2);
  // Text and null both count as 0, so this reply adds to the responses and the mission count but
  // not to the tokens.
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
  // With both names empty the images go into the total alone.
  usageAddBucket("", "", UsageBucket{.images = 3});
  const std::string path = pathIn({"usage.json"});
  EXPECT_TRUE(waitUntil([&] { return readFile(path).has_value(); }));
  ::unsetenv("TAVRIN_TEST_PACE");
  // Forgets the counts in memory, so the 3 images below can come from nowhere but the file.
  resetUsageForTest();
  EXPECT_EQ(usageDaysJSON().begin().value()["total"]["images"], 3);

  // A broken file reads as no usage at all.
  ASSERT_TRUE(writeFileAtomic(path, "{broken", 0644));
  resetUsageForTest();
  EXPECT_TRUE(usageDaysJSON().empty());
}

}  // namespace
}  // namespace tavrin
