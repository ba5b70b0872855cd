#include "media/phone/phone_settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/fs.h"
#include "tests/support/phone_fixture.h"

namespace tavrin {
namespace {

using PhoneSettings = PhoneTest;

TEST_F(PhoneSettings, NoFileShowsTheDefaults) {
  Json s = msgStatus();
  EXPECT_EQ(s["connected"], Json::array());
  EXPECT_EQ(s["daily_report"], true);
  EXPECT_EQ(s["report_hour"], 20);
  EXPECT_EQ(s["ntfy"]["server"], phone_.base("ntfy"));
  EXPECT_EQ(s["ntfy"]["topic"], "");
  EXPECT_FALSE(std::filesystem::exists(pathIn({"messaging.json"})));
}

TEST_F(PhoneSettings, ReadsTheFileOnceAndKeepsItsValues) {
  struct Case {
    std::string hour;
    int want;
  } cases[] = {{"7", 7}, {"0", 0}, {"23", 23}, {"24", 20}, {"-1", 20}, {"\"20\"", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    resetMsgForTest();
    writeText(pathIn({"messaging.json"}),
              R"({"daily_report": false, "report_hour": )" + c.hour + "}");
    MsgConfig m = loadMsg();
    EXPECT_FALSE(m.daily_report);
    EXPECT_EQ(m.report_hour, c.want);
    // Read once: a later change of the file is not seen during the run.
    writeText(pathIn({"messaging.json"}), R"({"daily_report": true})");
    EXPECT_FALSE(loadMsg().daily_report);
  }
}

TEST_F(PhoneSettings, WritesChannelRecordsAlwaysAndTheFilePrivate) {
  ASSERT_TRUE(saveMsg([](MsgConfig& c) { c.twilio.seen = {"SM1"}; }));
  const std::string text = readText(pathIn({"messaging.json"}));
  EXPECT_EQ(text,
            "{\n  \"telegram\": {},\n  \"discord\": {},\n  \"twilio\": {\n    \"seen\": [\n"
            "      \"SM1\"\n    ]\n  },\n  \"ntfy\": {\n    \"server\": \"" +
                phone_.base("ntfy") +
                "\"\n  },\n  \"daily_report\": true,\n  \"report_hour\": 20\n}");
  const auto perms = std::filesystem::status(pathIn({"messaging.json"})).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(PhoneSettings, KeepsOnlyTheNewestSixtySeenTexts) {
  ASSERT_TRUE(saveMsg([](MsgConfig& c) {
    for (int i = 0; i < 70; ++i) c.twilio.seen.push_back("SM" + std::to_string(i));
  }));
  auto seen = loadMsg().twilio.seen;
  ASSERT_EQ(seen.size(), 60u);
  EXPECT_EQ(seen.front(), "SM10");
  EXPECT_EQ(seen.back(), "SM69");
}

TEST_F(PhoneSettings, StatusShowsNoSecret) {
  connectTelegram();
  connectDiscord();
  connectSMS();
  connectNtfy();
  const std::string status = toJSON(msgStatus());
  for (const char* secret : {"123:GOOD", "discord-bot-token", "twilio-auth-token",
                             "AC0123456789abcdef0123456789abcd"}) {
    EXPECT_EQ(status.find(secret), std::string::npos) << secret;
  }
  Json s = msgStatus();
  EXPECT_EQ(s["connected"], Json({"telegram", "discord", "sms", "ntfy"}));
  EXPECT_EQ(s["telegram"]["token"], true);
  EXPECT_EQ(s["telegram"]["paired"], true);
  EXPECT_EQ(s["sms"]["sid"], "AC0…cd");
}

TEST(MaskSID, ShowsTheEndsOfLongEnoughSIDs) {
  EXPECT_EQ(maskSID("AC1234567890"), "AC1…90");
  EXPECT_EQ(maskSID("ABCDEF"), "ABC…EF");
  EXPECT_EQ(maskSID("ABCDE"), "");
  EXPECT_EQ(maskSID(""), "");
}

TEST(PairCode, IsSixDigitsAndTopicsUseTheAlphabet) {
  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    const std::string code = pairCode();
    ASSERT_TRUE(RE2::FullMatch(code, "[1-9][0-9]{5}")) << code;
    codes.insert(code);
    const std::string topic = randomTopic();
    ASSERT_TRUE(RE2::FullMatch(topic, "tavrin-[a-hjkmnp-z2-9]{14}")) << topic;
  }
  EXPECT_GT(codes.size(), 190u);
}

TEST_F(PhoneSettings, DisconnectKeepsTheReadMarks) {
  connectTelegram();
  connectDiscord("900");
  connectSMS(5);
  connectNtfy();
  ASSERT_TRUE(saveMsg([](MsgConfig& c) {
    c.telegram.offset = 9;
    c.twilio.seen = {"SM1"};
    c.pair_code = "123456";
  }));
  for (const char* ch : {"telegram", "discord", "sms", "ntfy", "fax"}) {
    ASSERT_TRUE(saveMsg(disconnectChannel(ch)));
  }
  MsgConfig c = loadMsg();
  EXPECT_TRUE(c.connected().empty());
  EXPECT_EQ(c.telegram.offset, 9);
  EXPECT_EQ(c.pair_code, "123456");
  EXPECT_EQ(c.discord.last_id, "900");
  EXPECT_EQ(c.twilio.seen, std::vector<std::string>{"SM1"});
  EXPECT_EQ(c.twilio.since, 5);
  EXPECT_EQ(c.ntfy.since, "all");
  EXPECT_FALSE(c.ntfy.server.empty());
}

TEST_F(PhoneSettings, GarbageFileIsKeptBeforeTheFirstSave) {
  const std::string path = pathIn({"messaging.json"});
  writeText(path, "{not json");
  EXPECT_EQ(loadMsg().report_hour, 20);
  ASSERT_TRUE(saveMsg([](MsgConfig& c) { c.report_hour = 8; }));
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_->dir())) {
    if (e.path().filename().string().starts_with("messaging.json.broken-")) {
      ++kept;
      EXPECT_EQ(readText(e.path().string()), "{not json");
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_NE(readText(path).find("\"report_hour\": 8"), std::string::npos);
}

TEST_F(PhoneSettings, UnreadableFileIsNeverWrittenOver) {
  const std::string path = pathIn({"messaging.json"});
  writeText(path, R"({"report_hour": 7})");
  {
    FileFaultForTest fault(FileStep::kRead, path, EIO);
    EXPECT_EQ(loadMsg().report_hour, 20);
  }
  auto saved = saveMsg([](MsgConfig& c) { c.report_hour = 9; });
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(loadMsg().report_hour, 9);  // the run goes on with the change
  EXPECT_EQ(readText(path), R"({"report_hour": 7})");
  EXPECT_NE(logText().find("[phone] saving settings: "), std::string::npos);
}

}  // namespace
}  // namespace tavrin
