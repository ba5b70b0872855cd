/*
 * Runs the make_videos tool as the tool table would, against a fake model and a temporary home,
 * and checks the row, the reply text and the stored autopost switch. The fixture must have the
 * fake model running and its address in the environment before a test calls run, because each call
 * starts background script writing.
 */
#include "media/video/make_videos.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "media/video/social_store.h"
#include "tests/support/fake_engine.h"
#include "tests/support/video_fixture.h"

namespace tavrin {
namespace {

class MakeVideos : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    // The scripts are written in the background; a model that never answers right ends them.
    auto parsed = parseEngineScript(Json{
        {"replies", Json::array({Json{{"repeat", true},
                                      {"frames", Json::array({Json{{"content", "nope"}}})}}})}});
    ASSERT_TRUE(parsed);
    model_.setScript(*parsed);
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
    tool_ = videoTools().at(0);
  }
  // An empty Context is enough, since the handler ignores it.
  ToolOutcome run(Json args) { return tool_.run(Context(), Args(std::move(args))); }
  void connectAccount(int64_t perDay) {
    // The change returns true so that the account is written to the file, where the tool's own
    // updateSocial will find it.
    ASSERT_TRUE(updateSocial([&](SocialState& s) {
      s.accounts.push_back({.id = "17", .platform = "instagram", .username = "shop", .token = "T"});
      s.autopost.per_day = perDay;
      return true;
    }));
  }

  FakeEngine model_;
  ToolDef tool_;
};

TEST_F(MakeVideos, TheRow) {
  EXPECT_EQ(tool_.name, "make_videos");
  EXPECT_EQ(tool_.risk, "memory");
  EXPECT_EQ(tool_.params["required"], Json::array({"about"}));
  std::vector<std::string> names;
  for (auto& [k, v] : tool_.params["properties"].items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"about", "angle", "autopost", "count", "project"}));
}

TEST_F(MakeVideos, CountsInTheReply) {
  // The null row leaves count out altogether and gets the default 5. 2.9 is cut toward zero to 2,
  // 2000 is held at 1000, -3 falls back to 5, and the string "4" is read as a number.
  struct Case {
    Json count;
    int want;
  } cases[] = {{nullptr, 5}, {2.9, 2}, {2000, 1000}, {-3, 5}, {"4", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(toJSON(c.count));
    Json args = {{"about", "candles"}};
    if (!c.count.is_null()) args["count"] = c.count;
    ToolOutcome out = run(args);
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.text.starts_with("Started " + std::to_string(c.want) +
                                     " video(s): Tavrin is writing the scripts now"))
        << out.text;
  }
}

TEST_F(MakeVideos, AutopostSwitchesOnOnlyForTrue) {
  connectAccount(40);
  // Only the boolean true and the string "true" switch autopost on; "yes" and 1 do not.
  struct Case {
    Json autopost;
    bool on;
  } cases[] = {{"yes", false}, {1, false}, {false, false}, {"true", true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(toJSON(c.autopost));
    // The assignment yields false and the negation makes the callback return true, so the switch
    // is saved as off before each case.
    ASSERT_TRUE(updateSocial([](SocialState& s) { return !(s.autopost.on = false); }));
    ToolOutcome out = run({{"about", "x"}, {"count", 1}, {"autopost", c.autopost}});
    EXPECT_EQ(loadSocial().autopost.on, c.on);
    // The account fixture stored 40 per day; the reply shows it clamped to 25.
    EXPECT_EQ(out.text.ends_with(" Autopost is on: 25 per day per connected account."), c.on)
        << out.text;
  }
}

TEST_F(MakeVideos, AutopostWithoutAnAccountChangesNothing) {
  ToolOutcome out = run({{"about", "x"}, {"count", 1}, {"autopost", true}});
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.text.ends_with(
      " Autopost needs an Instagram account connected first (Videos → Connect Instagram)."));
  // The callback declined the change, so not even a file of defaults may appear.
  EXPECT_FALSE(std::filesystem::exists(home("social.json")));
  EXPECT_FALSE(loadSocial().autopost.on);
}

}  // namespace
}  // namespace tavrin
