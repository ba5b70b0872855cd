// PhoneTest: the fixture of the phone channel tests: a temporary data directory with its log
// file, the four phone services faked on loopback (FakePhone, set as their base addresses), the
// settings cache forgotten, fast timings, and helpers that connect a channel straight through the
// settings. Waits for the background handlers at the end. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/log.h"
#include "media/phone/phone_inbound.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "store/data_dir.h"
#include "tests/support/fake_phone.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/wait.h"

namespace tavrin {

class PhoneTest : public ::testing::Test {
 protected:
  static constexpr int64_t kOwnerChat = 42;
  static constexpr const char* kOwnerDiscord = "100000000000000042";
  static constexpr const char* kOwnerNumber = "+15550001111";
  static constexpr const char* kTwilioNumber = "+15559990000";

  void SetUp() override {
    home_.emplace();
    std::filesystem::create_directories(pathIn({"logs"}));
    setLogFile(pathIn({"logs", "tavrin.log"}));
    ASSERT_TRUE(phone_.start().has_value());
    phone_.exportBases();
    resetMsgForTest();
    PhonePace pace;
    pace.client = std::chrono::seconds(5);
    pace.send = std::chrono::seconds(5);
    pace.telegramHold = std::chrono::seconds(5);
    pace.telegramWaitSeconds = 1;
    pace.slowPass = std::chrono::seconds(5);
    pace.turn = std::chrono::seconds(20);
    setPhonePaceForTest(pace);
  }

  void TearDown() override {
    waitUntil([] { return inboundTasksForTest() == 0; });
    setPhonePaceForTest(PhonePace{});
    resetMsgForTest();
    setLogFile("");
    phone_.stop();
    home_.reset();
  }

  std::string logText() const { return readText(pathIn({"logs", "tavrin.log"})); }

  void connectTelegram(int64_t chat = kOwnerChat) {
    ASSERT_TRUE(saveMsg([&](MsgConfig& c) {
      c.telegram.token = "123:GOOD";
      c.telegram.bot = "tavrin_test_bot";
      c.telegram.chat_id = chat;
    }));
  }
  void connectDiscord(std::string lastID = "") {
    const std::string dm = phone_.discordChannel(kOwnerDiscord);
    ASSERT_TRUE(saveMsg([&](MsgConfig& c) {
      c.discord.token = "discord-bot-token";
      c.discord.user_id = kOwnerDiscord;
      c.discord.dm_channel = dm;
      c.discord.last_id = lastID;
    }));
  }
  void connectSMS(int64_t since = 0) {
    ASSERT_TRUE(saveMsg([&](MsgConfig& c) {
      c.twilio.sid = "AC0123456789abcdef0123456789abcd";
      c.twilio.token = "twilio-auth-token";
      c.twilio.from = kTwilioNumber;
      c.twilio.to = kOwnerNumber;
      c.twilio.since = since;
    }));
  }
  void connectNtfy(const std::string& topic = "tavrin-testtopic2345") {
    ASSERT_TRUE(saveMsg([&](MsgConfig& c) {
      c.ntfy.topic = topic;
      c.ntfy.since = "all";
    }));
  }

  std::optional<TempHome> home_;
  FakePhone phone_;
};

}  // namespace tavrin
