#include "media/phone/phone_poll.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "http/event_hub.h"
#include "missions/books/ledger.h"
#include "missions/status_report.h"
#include "tests/support/phone_fixture.h"
#include "tests/support/scoped_tz.h"

namespace tavrin {
namespace {

class PhonePoll : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    resetTurnStateForTest();
  }
  std::vector<std::string> texts(const std::string& service, const char* member) const {
    std::vector<std::string> out;
    for (const Json& s : phone_.sent(service)) out.push_back(s[member].get<std::string>());
    return out;
  }
  // Runs one slow pass and waits for the handlers it started.
  void slowPass() {
    pollSlowOnce(Context());
    ASSERT_TRUE(waitUntil([] { return inboundTasksForTest() == 0; }));
  }
  void telegramPass() {
    auto r = pollTelegramOnce(Context());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(waitUntil([] { return inboundTasksForTest() == 0; }));
  }
};

TEST(ParseRFC1123, ReadsNumericZonesWithoutTheLocale) {
  struct Case {
    std::string date;
    int64_t want;
  } cases[] = {
      {"Tue, 10 Jun 2025 14:03:11 +0000", 1749564191},
      {"Tue, 10 Jun 2025 16:03:11 +0200", 1749564191},
      {"Tue, 10 Jun 2025 09:03:11 -0500", 1749564191},
      {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
      {"Tue, 10 Jun 2025 14:03:11 GMT", -1},
      {"10 Jun 2025 14:03:11 +0000", -1},
      {"Tue, 10 Juni 2025 14:03:11 +0000", -1},
      {"", -1},
      {"Tue, 32 Jun 2025 14:03:11 +0000", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRFC1123(c.date), c.want) << c.date;
  EXPECT_EQ(parseRFC1123(FakePhone::rfc1123(1765843200)), 1765843200);
}

TEST_F(PhonePoll, TelegramPairsOnlyOnTheWholeCodeThenHearsOnlyThatChat) {
  ASSERT_TRUE(saveMsg([](MsgConfig& c) {
    c.telegram.token = "123:GOOD";
    c.telegram.bot = "tavrin_test_bot";
    c.pair_code = "123456";
  }));
  phone_.telegramUpdate(Json{{"edited_message", Json{{"text", "x"}}}});
  phone_.telegramMessage(99, "111111 222222 123456");
  phone_.telegramMessage(99, "1234567");
  phone_.telegramMessage(99, "   ");
  telegramPass();
  EXPECT_EQ(loadMsg().telegram.chat_id, 0);
  EXPECT_EQ(loadMsg().telegram.offset, 5);
  EXPECT_TRUE(phone_.sent("telegram").empty());

  const int64_t last = phone_.telegramMessage(42, "/start 123456");
  telegramPass();
  EXPECT_EQ(loadMsg().telegram.chat_id, 42);
  EXPECT_EQ(loadMsg().pair_code, "");
  EXPECT_EQ(loadMsg().telegram.offset, last + 1);
  ASSERT_EQ(phone_.sent("telegram").size(), 1u);
  EXPECT_TRUE(texts("telegram", "text")[0].starts_with("✅ Paired with Tavrin."));

  phone_.telegramMessage(42, " Status ");
  phone_.telegramMessage(99, "status");
  telegramPass();
  ASSERT_EQ(phone_.sent("telegram").size(), 2u);
  EXPECT_EQ(phone_.sent("telegram")[1], Json({{"chat_id", 42}, {"text", statusReport()}}));
}

// A pairing code lives ten minutes and dies at the fifth wrong code from any chat; a new one takes
// its place (shown in the set-up card), and only that one pairs.
TEST_F(PhonePoll, APairingCodeDiesOfAgeOrOfWrongTries) {
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  ASSERT_TRUE(saveMsg([](MsgConfig& c) {
    c.telegram.token = "123:GOOD";
    c.telegram.bot = "tavrin_test_bot";
    newPairCode(c);
  }));
  const std::string first = loadMsg().pair_code;
  auto wrong = [](const std::string& code, int i) {
    return std::to_string(100000 + (std::stoi(code) - 100000 + 1 + i) % 900000);
  };
  for (int i = 0; i < 4; ++i) phone_.telegramMessage(90 + i, "my code is " + wrong(first, i));
  phone_.telegramMessage(99, "/start");  // holds no code: not a try
  telegramPass();
  EXPECT_EQ(loadMsg().pair_code, first);
  EXPECT_EQ(loadMsg().pair_tries, 4);

  auto events = eventHub().subscribe();
  phone_.telegramMessage(77, wrong(first, 4));
  phone_.telegramMessage(99, first);  // too late: a wrong try at the new code
  telegramPass();
  const MsgConfig afterTries = loadMsg();
  EXPECT_EQ(afterTries.telegram.chat_id, 0);
  EXPECT_NE(afterTries.pair_code, first);
  EXPECT_EQ(afterTries.pair_tries, 1);
  EXPECT_EQ(afterTries.pair_made, 1'900'000'000);
  bool shown = false;
  while (auto e = events->tryRecv()) {
    auto j = parseJSON((*e)->json());
    shown |= j && (*j)["kind"] == "phone" &&
             (*j)["data"]["telegram"]["pair_code"] == afterTries.pair_code;
  }
  eventHub().unsubscribe(events);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(phone_.sent("telegram").empty());

  // Ten minutes on, the next poll replaces the code though nobody wrote.
  clock.advance(std::chrono::seconds(kPairCodeLife));
  telegramPass();
  const std::string third = loadMsg().pair_code;
  EXPECT_NE(third, afterTries.pair_code);
  EXPECT_EQ(loadMsg().pair_made, 1'900'000'000 + kPairCodeLife);
  EXPECT_EQ(loadMsg().pair_tries, 0);

  // One second short of its life it still pairs.
  clock.advance(std::chrono::seconds(kPairCodeLife - 1));
  phone_.telegramMessage(kOwnerChat, third);
  telegramPass();
  EXPECT_EQ(loadMsg().telegram.chat_id, kOwnerChat);
  EXPECT_EQ(loadMsg().pair_code, "");
  ASSERT_EQ(phone_.sent("telegram").size(), 1u);
}

// Telegram's read mark only moves forward: an update id it cannot pass is skipped and never
// stored, so the owner's old messages are not asked for and handled again.
TEST_F(PhonePoll, TheTelegramMarkOnlyMovesForward) {
  connectTelegram();
  phone_.telegramMessage(kOwnerChat, "status");
  telegramPass();
  ASSERT_EQ(phone_.sent("telegram").size(), 1u);
  const int64_t mark = loadMsg().telegram.offset;
  ASSERT_GT(mark, 0);

  auto update = [](Json id) {
    return Json{{"update_id", std::move(id)},
                {"message", Json{{"chat", Json{{"id", kOwnerChat}}}, {"text", "status"}}}};
  };
  for (Json id : {Json(std::numeric_limits<int64_t>::max()), Json(-5), Json(1e300)}) {
    phone_.telegramRawUpdate(update(id));
  }
  telegramPass();
  telegramPass();
  EXPECT_EQ(loadMsg().telegram.offset, mark);
  EXPECT_EQ(phone_.sent("telegram").size(), 1u);
  resetMsgForTest();
  EXPECT_EQ(loadMsg().telegram.offset, mark);

  // A mark a faulty build stored below zero reads as none.
  Json file = *parseJSON(readText(pathIn({"messaging.json"})));
  file["telegram"]["offset"] = std::numeric_limits<int64_t>::min();
  writeText(pathIn({"messaging.json"}), toJSON(file));
  resetMsgForTest();
  EXPECT_EQ(loadMsg().telegram.offset, 0);
}

TEST_F(PhonePoll, TelegramFailuresAreReportedWithoutTheToken) {
  ASSERT_TRUE(saveMsg([](MsgConfig& c) { c.telegram.token = "123:SECRETx"; }));
  auto bad = pollTelegramOnce(Context());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("SECRETx"), std::string::npos);
  ASSERT_TRUE(saveMsg([](MsgConfig& c) { c.telegram.token = "123:GOOD"; }));
  phone_.telegramConflicts(1);
  auto conflict = pollTelegramOnce(Context());
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().message().starts_with("HTTP 409")) << conflict.error().message();
  ASSERT_TRUE(saveMsg(disconnectChannel("telegram")));
  EXPECT_TRUE(pollTelegramOnce(Context()).error().is(ErrorCode::kNotFound));
}

TEST_F(PhonePoll, DiscordFirstReadOnlyMarksThenHearsTheOwner) {
  phone_.discordMessage(kOwnerDiscord, kOwnerDiscord, "status");  // before setup
  connectDiscord();
  slowPass();
  EXPECT_TRUE(phone_.sent("discord").empty());
  EXPECT_FALSE(loadMsg().discord.last_id.empty());

  phone_.discordMessage(kOwnerDiscord, "100000000000000099", "status");  // another user
  phone_.discordMessage(kOwnerDiscord, kOwnerDiscord, "  ");
  phone_.discordMessage(kOwnerDiscord, kOwnerDiscord, "help");
  slowPass();
  ASSERT_EQ(texts("discord", "content").size(), 1u);
  EXPECT_TRUE(texts("discord", "content")[0].starts_with("Text me anything."));
  // The bot's own answer is listed next time and not answered.
  slowPass();
  EXPECT_EQ(phone_.sent("discord").size(), 1u);
}

TEST_F(PhonePoll, SMSHearsOnlyTheOwnersNewTexts) {
  const int64_t setup = 1765843200;
  connectSMS(setup);
  phone_.smsMessage(kOwnerNumber, kTwilioNumber, "status", FakePhone::rfc1123(setup - 60));
  phone_.smsMessage(kOwnerNumber, kTwilioNumber, "status", "yesterday-ish");
  phone_.smsMessage("+15550002222", kTwilioNumber, "status", FakePhone::rfc1123(setup + 5));
  phone_.smsMessage(kOwnerNumber, kTwilioNumber, "", FakePhone::rfc1123(setup + 6), "SMempty");
  phone_.smsMessage(kOwnerNumber, kTwilioNumber, "profit", FakePhone::rfc1123(setup + 7), "SMp");
  slowPass();
  ASSERT_EQ(texts("twilio", "Body").size(), 1u);
  EXPECT_EQ(phone_.sent("twilio")[0],
            Json({{"To", kOwnerNumber}, {"From", kTwilioNumber}, {"Body", ledgerSummary()}}));
  EXPECT_EQ(loadMsg().twilio.seen, (std::vector<std::string>{"SMempty", "SMp"}));
  // A repeated SID is not handled again.
  phone_.smsMessage(kOwnerNumber, kTwilioNumber, "profit", FakePhone::rfc1123(setup + 8), "SMp");
  slowPass();
  EXPECT_EQ(phone_.sent("twilio").size(), 1u);
  // The owner's number reached the service whole, "+" and all.
  bool escaped = false;
  for (const FakeRequest& r : phone_.http().requests()) {
    if (r.method == "GET" && r.path.starts_with("/twilio/")) {
      escaped = r.param("From") == kOwnerNumber && r.param("To") == kTwilioNumber;
    }
  }
  EXPECT_TRUE(escaped);
}

TEST_F(PhonePoll, NtfySkipsItsOwnTitleAndBadLines) {
  const std::string topic = "tavrin-testtopic2345";
  connectNtfy(topic);
  ASSERT_TRUE(sendVia(Context(), "ntfy", "a notice"));
  phone_.ntfyRawLine(topic, "not json");
  phone_.ntfyRawLine(topic, R"({"id":"k1","event":"keepalive","topic":"x"})");
  phone_.ntfyRawLine(topic, R"({"id":"big","event":"message","message":")" +
                                std::string(100 << 10, 'a') + "\"}");
  const std::string lastID = phone_.ntfyMessage(topic, "pause");
  slowPass();
  ASSERT_EQ(phone_.sent("ntfy").size(), 2u);
  EXPECT_EQ(phone_.sent("ntfy")[1]["message"],
            "⏸ Paused 0 mission(s). Text \"resume\" to continue.");
  EXPECT_EQ(loadMsg().ntfy.since, lastID);
  // The answer itself carries the title: the next pass hears nothing but moves the mark.
  slowPass();
  EXPECT_EQ(phone_.sent("ntfy").size(), 2u);
  EXPECT_NE(loadMsg().ntfy.since, lastID);
}

TEST_F(PhonePoll, AServiceThatNeverAnswersEndsThePassInItsLimit) {
  PhonePace pace = phonePace();
  pace.slowPass = std::chrono::milliseconds(300);
  setPhonePaceForTest(pace);
  connectDiscord();
  connectSMS();
  connectNtfy();
  phone_.http().failNext(3, FakeReply::noAnswer());
  const auto start = std::chrono::steady_clock::now();
  pollSlowOnce(Context());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(phone_.sent("ntfy").empty());
}

TEST_F(PhonePoll, DailyReportGoesOnceInItsHour) {
  ScopedTZ tz("Europe/Berlin");
  TestClock clock(1765904400);  // 2025-12-16 18:00 in Berlin
  ScopedTestClock use(clock);
  const std::string report = "🌙 Daily report\n\n" + statusReport() + "\n\n" + ledgerSummary();

  EXPECT_FALSE(dailyReportCheck());  // nothing connected
  connectNtfy();
  EXPECT_FALSE(dailyReportCheck());  // 18:00, the hour is 20
  clock.advance(std::chrono::hours(2));
  ASSERT_TRUE(saveMsg([](MsgConfig& c) { c.daily_report = false; }));
  EXPECT_FALSE(dailyReportCheck());
  EXPECT_EQ(loadMsg().last_report, "");
  ASSERT_TRUE(saveMsg([](MsgConfig& c) { c.daily_report = true; }));
  EXPECT_TRUE(dailyReportCheck());
  EXPECT_EQ(loadMsg().last_report, "2025-12-16");
  clock.advance(std::chrono::minutes(59));
  EXPECT_FALSE(dailyReportCheck());
  ASSERT_EQ(phone_.sent("ntfy").size(), 1u);
  EXPECT_EQ(phone_.sent("ntfy")[0]["message"], report);
  clock.advance(std::chrono::hours(24));  // 20:59 the next day
  EXPECT_TRUE(dailyReportCheck());
  EXPECT_EQ(loadMsg().last_report, "2025-12-17");
}

TEST_F(PhonePoll, ADailyReportThatFailsIsNotRetried) {
  ScopedTZ tz("Europe/Berlin");
  TestClock clock(1765911600);  // 2025-12-16 20:00 in Berlin
  ScopedTestClock use(clock);
  connectTelegram();
  phone_.http().failNext(1, FakeReply::text(500, "down"));
  EXPECT_TRUE(dailyReportCheck());
  EXPECT_FALSE(dailyReportCheck());
  EXPECT_TRUE(phone_.sent("telegram").empty());
}

}  // namespace
}  // namespace tavrin
