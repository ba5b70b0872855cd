#include "media/phone/phone_setup.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/support/phone_fixture.h"

namespace tavrin {
namespace {

using PhoneSetup = PhoneTest;

TEST_F(PhoneSetup, TelegramTokenIsCheckedThenPairingWaits) {
  auto refused = setupChannel(Context(), "telegram", {{"token", " 123:SECRETx "}});
  ASSERT_FALSE(refused);
  // What to do, for the owner; Telegram's own answer goes to the log.
  EXPECT_EQ(refused.error().message(),
            "Telegram didn't accept that token — copy it again from @BotFather");
  EXPECT_NE(logText().find("[phone] Telegram refused the token: HTTP 401: {"), std::string::npos)
      << logText();
  EXPECT_EQ(logText().find("SECRETx"), std::string::npos);
  EXPECT_FALSE(loadMsg().telegram.token.size());
  auto empty = setupChannel(Context(), "telegram", {{"token", "  "}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "paste the bot token from @BotFather");

  auto ok = setupChannel(Context(), "telegram", {{"token", "123:GOOD"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["step"], "pair");
  EXPECT_EQ((*ok)["bot"], "tavrin_test_bot");
  const std::string code = (*ok)["code"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(code, "[0-9]{6}"));
  EXPECT_EQ((*ok)["message"],
            "Now open Telegram, find @tavrin_test_bot, and send it this code: " + code);
  EXPECT_TRUE(loadMsg().connected().empty());
  EXPECT_TRUE(phone_.sent("telegram").empty());
  // Disconnecting and setting up again issues a new code.
  ASSERT_TRUE(saveMsg(disconnectChannel("telegram")));
  std::set<std::string> codes{code};
  for (int i = 0; i < 3; ++i) {
    auto again = setupChannel(Context(), "telegram", {{"token", "123:GOOD"}});
    ASSERT_TRUE(again);
    codes.insert((*again)["code"].get<std::string>());
    EXPECT_EQ(loadMsg().pair_code, (*again)["code"].get<std::string>());
  }
  EXPECT_GT(codes.size(), 1u);
  EXPECT_EQ(logText().find("SECRETx"), std::string::npos);
}

TEST_F(PhoneSetup, DiscordMakesTheDirectChannelAndSendsTheTest) {
  auto missing = setupChannel(Context(), "discord", {{"token", "discord-bot-token"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "need the bot token and your Discord user ID");
  auto wrong = setupChannel(Context(), "discord", {{"token", "nope"}, {"user_id", kOwnerDiscord}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with(
      "Discord refused (is the bot in a server you're in?): HTTP 401"))
      << wrong.error().message();
  auto ok = setupChannel(Context(), "discord",
                         {{"token", "discord-bot-token"}, {"user_id", kOwnerDiscord}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["step"], "done");
  EXPECT_EQ((*ok)["message"], "Connected — check your phone for a test message.");
  EXPECT_EQ(loadMsg().discord.dm_channel, phone_.discordChannel(kOwnerDiscord));
  EXPECT_EQ(phone_.sent("discord").at(0)["content"], std::string(kPhoneTestText));
}

TEST_F(PhoneSetup, SMSWithoutSIDIsSavedButFailsTheTest) {
  auto r = setupChannel(Context(), "sms", {{"sid", ""}, {"to", kOwnerNumber}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("saved, but the test message failed: Twilio 401"))
      << r.error().message();
  EXPECT_TRUE(loadMsg().connected().empty());
  EXPECT_EQ(loadMsg().twilio.to, kOwnerNumber);
  EXPECT_GT(loadMsg().twilio.since, 0);
}

TEST_F(PhoneSetup, NtfyMakesATopicOrTakesTheOneGiven) {
  auto made = setupChannel(Context(), "ntfy", {{"server", phone_.base("ntfy") + "//"}});
  ASSERT_TRUE(made) << made.error().message();
  const std::string topic = (*made)["topic"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(topic, "tavrin-[a-hjkmnp-z2-9]{14}"));
  EXPECT_EQ((*made)["message"], "Install the free ntfy app and subscribe to the topic \"" + topic +
                                    "\" (server " + phone_.base("ntfy") +
                                    "//). Keep the topic secret.");
  EXPECT_EQ(loadMsg().ntfy.server, phone_.base("ntfy") + "//");
  Json sent = phone_.sent("ntfy").at(0);
  EXPECT_EQ(sent["topic"], topic);
  EXPECT_EQ(sent["tags"], "sparkles");
  auto given = setupChannel(Context(), "ntfy", {{"topic", "  my-topic "}});
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ((*given)["topic"], "my-topic");
  EXPECT_EQ(loadMsg().ntfy.server, phone_.base("ntfy") + "//");
}

TEST_F(PhoneSetup, UnknownChannelIsNamed) {
  auto r = setupChannel(Context(), "fax", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown channel \"fax\"");
}

}  // namespace
}  // namespace tavrin
