/*
 * Checks the order in which genTPS picks its source: the measured average, then the tuning of the
 * selected model, then 8. The average lives for the whole process, so the fixture clears it before
 * and after each test.
 */
#include "agent/request/gen_speed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/settings.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

class GenSpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    resetGenSpeedForTest();
  }
  void TearDown() override { resetGenSpeedForTest(); }
  TempHome home_;
};

TEST_F(GenSpeedTest, AveragesTheMeasuredSpeeds) {
  EXPECT_EQ(genTPS(), 8);  // nothing measured, nothing tuned
  noteGenTPS(10);
  EXPECT_EQ(genTPS(), 10);
  noteGenTPS(20);
  EXPECT_DOUBLE_EQ(genTPS(), 13);
  for (double ignored :
       {6000.0, 0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    noteGenTPS(ignored);
    EXPECT_DOUBLE_EQ(genTPS(), 13) << ignored;
  }
  // The limit itself is accepted; only speeds above 5000 are dropped.
  noteGenTPS(5000);  // the top of the range still counts
  EXPECT_DOUBLE_EQ(genTPS(), 0.7 * 13 + 0.3 * 5000);
}

TEST_F(GenSpeedTest, FallsBackToTheBestTuningOfTheSelectedModel) {
  updateSettings([](Settings& s) {
    s.model_id = "mini";
    s.tuned["v2|mini|cpu|4|8|16GB|"] = Json{{"gen_tps", 11.5}};
    s.tuned["v2|mini|cpu|4|8|32GB|"] = Json{{"gen_tps", 14}};
    s.tuned["v2|mini|gpu|4|8|32GB|"] = Json{{"gen_tps", "99"}};  // text: not a speed
    s.tuned["v2|spark|cpu|4|8|32GB|"] = Json{{"gen_tps", 50}};   // another model
    s.tuned["mini"] = Json{{"gen_tps", 60}};                     // not a key of that model
  });
  // 14 beats 11.5, and the larger 99, 50 and 60 are passed over: a text value, another model's key
  // and a key without bars.
  EXPECT_EQ(genTPS(), 14);
  noteGenTPS(3);
  EXPECT_EQ(genTPS(), 3);  // a measurement wins
}

TEST_F(GenSpeedTest, UnknownModelOrUselessTuningGivesEight) {
  updateSettings([](Settings& s) {
    s.model_id = "not-in-catalog";
    // The key would match, but a model outside the catalog is looked up with an empty id, which
    // matches nothing.
    s.tuned["v2|not-in-catalog|cpu|"] = Json{{"gen_tps", 30}};
  });
  EXPECT_EQ(genTPS(), 8);
  updateSettings([](Settings& s) {
    s.model_id = "mini";
    // A speed of 0 does not beat the starting best of 0, so it counts as no tuning.
    s.tuned["v2|mini|cpu|"] = Json{{"gen_tps", 0}};
    s.tuned["v2|mini|gpu|"] = Json::array();
  });
  EXPECT_EQ(genTPS(), 8);
}

}  // namespace
}  // namespace tavrin
