/*
 * Checks the byte cut by itself and then sends through a fake of the four services. The fake
 * records what arrived, so a test compares the fields a service would see and not the raw request.
 * Other tests queue failing or missing answers and look at the error that comes back, at the log
 * and at which channels still delivered.
 */
#include "media/phone/phone_send.h"

#include <gtest/gtest.h>

#include "base/unicode_text.h"
#include "tests/support/phone_fixture.h"

namespace tavrin {
namespace {

using PhoneSend = PhoneTest;

// The single byte in front shifts each emoji to an offset of the form 1 + 4k. The limits tested
// are multiples of 4, so each one falls inside an emoji. For 5000 the result has 4997 bytes: 1 + 4
// * 1249.
std::string emojiText(size_t bytes) {
  std::string s = "a";  // one byte first, so no limit falls on a character's edge
  while (s.size() + 4 <= bytes) s += "😀";
  return s;
}

TEST(CutWhole, EndsOnAWholeCharacterAndCountsTheBytesDropped) {
  EXPECT_EQ(cutWhole("hello", 5), "hello");
  EXPECT_EQ(cutWhole("hello!", 5), "hello\n…[truncated 1 chars]");
  EXPECT_EQ(cutWhole(std::string(5000, 'x'), 4000),
            std::string(4000, 'x') + "\n…[truncated 1000 chars]");
  const std::string e = emojiText(5000);
  for (size_t limit : {4000u, 1900u, 1500u, 3800u, 200u, 120u}) {
    SCOPED_TRACE(limit);
    const std::string cut = cutWhole(e, limit);
    const size_t kept = cut.find("\n…[truncated ");
    ASSERT_NE(kept, std::string::npos);
    // Together these two lines allow a loss of at most three bytes to the cut. With limit 4000 the
    // text is kept up to 3997, the start of the emoji that does not fit.
    EXPECT_LE(kept, limit);
    EXPECT_GT(kept + 4, limit);
    // Unchanged by toValidUTF8 means that no partial character is left in the cut text.
    EXPECT_EQ(toValidUTF8(cut), cut);
    EXPECT_EQ(cut.substr(kept),
              "\n…[truncated " + std::to_string(e.size() - kept) + " chars]");
  }
}

TEST_F(PhoneSend, NoChannelFailsAndNotifyAsyncStaysQuiet) {
  auto r = notify("hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no phone channel is set up yet");
  // The refusal comes before a request is made.
  EXPECT_EQ(phone_.http().requestCount(), 0u);
}

TEST_F(PhoneSend, EachChannelSpeaksItsWireFormat) {
  connectTelegram();
  connectDiscord();
  connectSMS();
  connectNtfy();
  // The doubled slash at the end of the server must not reach the request path, which the loop at
  // the end of this test checks.
  ASSERT_TRUE(saveMsg([&](MsgConfig& c) { c.ntfy.server = phone_.base("ntfy") + "//"; }));
  // The "+" is here for the SMS form body: unescaped, it would arrive as a space.
  auto sent = notify("hello + you");
  ASSERT_TRUE(sent) << sent.error().message();
  // This is the order of MsgConfig::connected(), not the order in which the answers came.
  EXPECT_EQ(*sent, (std::vector<std::string>{"telegram", "discord", "sms", "ntfy"}));
  EXPECT_EQ(phone_.sent("telegram").at(0), Json({{"chat_id", 42}, {"text", "hello + you"}}));
  EXPECT_EQ(phone_.sent("discord").at(0)["content"], "hello + you");
  EXPECT_EQ(phone_.sent("twilio").at(0),
            Json({{"To", kOwnerNumber}, {"From", kTwilioNumber}, {"Body", "hello + you"}}));
  Json n = phone_.sent("ntfy").at(0);
  EXPECT_EQ(n["topic"], "tavrin-testtopic2345");
  EXPECT_EQ(n["title"], std::string(kNtfyTitle));
  EXPECT_EQ(n["tags"], "sparkles");
  bool slashes = false;
  for (const FakeRequest& r : phone_.http().requests()) {
    if (r.path.find("//") != std::string::npos) slashes = true;
  }
  EXPECT_FALSE(slashes);
}

TEST_F(PhoneSend, LongEmojiTextsArriveCutOnWholeCharacters) {
  connectTelegram();
  connectDiscord();
  connectSMS();
  connectNtfy();
  // 4997 bytes, longer than the limit of each of the four channels.
  const std::string text = emojiText(5000);
  auto sent = notify(text);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->size(), 4u);
  struct Case {
    std::string service, member;
    size_t limit;
  } cases[] = {{"telegram", "text", 4000},
               {"discord", "content", 1900},
               {"twilio", "Body", 1500},
               {"ntfy", "message", 3800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const std::string got = phone_.sent(c.service).at(0)[c.member].get<std::string>();
    EXPECT_EQ(toValidUTF8(got), got);
    const size_t kept = got.find("\n…[truncated ");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_LE(kept, c.limit);
    // What arrives before the marker must be the beginning of the original text, so escaping and
    // decoding on the way changed nothing.
    EXPECT_EQ(got.substr(0, kept), text.substr(0, kept));
  }
}

TEST_F(PhoneSend, OneFailingChannelIsLoggedAndTheOthersCarry) {
  connectTelegram();
  connectNtfy();
  // Just the Telegram request gets this 500, and ntfy answers as usual.
  phone_.http().enqueue("POST", "/telegram/*", FakeReply::json(500, Json{{"ok", false}}));
  auto sent = notify("x");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, std::vector<std::string>{"ntfy"});
  const std::string log = logText();
  size_t n = 0;
  for (size_t at = log.find("[phone] send via telegram failed"); at != std::string::npos;
       at = log.find("[phone] send via telegram failed", at + 1)) {
    ++n;
  }
  // A failure is logged once per notice, so notify and the helpers below it must not both write
  // this line.
  EXPECT_EQ(n, 1u);
}

TEST_F(PhoneSend, AllFailingGivesTheLastChannelsError) {
  connectTelegram();
  connectSMS();
  connectNtfy();
  // Three failures for three channels. They are tried as telegram, sms, ntfy, so the error
  // returned is the one from ntfy.
  phone_.http().failNext(3, FakeReply::text(500, "down"));
  auto sent = notify("x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "ntfy HTTP 500");
}

TEST_F(PhoneSend, ErrorsNameNeitherTheAddressNorTheToken) {
  ASSERT_TRUE(saveMsg([](MsgConfig& c) {
    c.telegram.token = "123:SECRETx";
    c.telegram.chat_id = 42;
    c.twilio.sid = "ACSECRETSID";
    c.twilio.token = "SECRETtok";
    c.twilio.to = "+1";
    c.ntfy.topic = "t";
    // The bracket is never closed, so this is a malformed address, and the error about it must not
    // repeat it.
    c.ntfy.server = "http://[::1";
  }));
  struct Case {
    std::string channel;
    FakeReply reply;
    // An empty value means that the row checks for leaks alone, whether the send succeeds or not.
    std::string want;  // the error; the service's answer is only logged
  } cases[] = {
      {"telegram", FakeReply::json(401, Json{{"ok", false}}), "HTTP 401"},
      {"telegram", FakeReply::text(200, "not json"), ""},
      {"telegram", FakeReply::text(200, std::string(10 << 20, 'x')), ""},
      {"sms", FakeReply::text(500, std::string(300, 'y')), "Twilio 500"},
      {"ntfy", FakeReply::text(200, ""), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + std::to_string(c.reply.status));
    phone_.http().failNext(1, c.reply);
    auto r = sendVia(Context(), c.channel, "hi");
    const std::string msg = r ? "" : r.error().message();
    // The first entry is a part of each stored secret, so one search covers the Telegram token,
    // the SID and the Twilio token.
    for (const char* secret : {"SECRET", "127.0.0.1", "http://"}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    }
    if (!c.want.empty()) {
      EXPECT_EQ(msg, c.want);
    }
  }
  phone_.http().clearRecord();
  auto unknown = sendVia(Context(), "fax", "hi");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown channel \"fax\"");
  EXPECT_EQ(logText().find("SECRET"), std::string::npos);
}

// The context passed in has no deadline, so the shortened client limit is what ends the wait. The
// error code must also survive the cleaning of the message in phoneRequest.
TEST_F(PhoneSend, AnAnswerThatNeverComesEndsAtTheClientLimit) {
  PhonePace pace = phonePace();
  pace.client = std::chrono::milliseconds(300);
  setPhonePaceForTest(pace);
  connectTelegram();
  phone_.http().failNext(1, FakeReply::noAnswer());
  auto r = sendVia(Context(), "telegram", "hi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::kDeadlineExceeded)) << r.error().message();
}

}  // namespace
}  // namespace tavrin
