// FakePhone: the four phone services on one loopback FakeHttp, each under its own prefix, for
// tests and (through fake_phone_main) shell checks:
//   /telegram  the Bot API: getMe (401 {ok:false} for an unknown token), sendMessage, getUpdates
//              held until an update with update_id >= offset arrives or `timeout` passes; a
//              second long poll while one is held, or a switched conflict, answers 409.
//   /discord   API v10 with "Authorization: Bot <token>": create a DM (users/@me/channels), post
//              to a channel, list a channel (limit, after; newest first, the bot's posts too).
//   /twilio    2010-04-01 Messages.json with basic auth: a form POST sends, GET lists the
//              messages filtered by To and From, newest first, date_sent in RFC 1123 form.
//   /ntfy      POST /<topic> with Title and Tags; GET /<topic>/json?poll=1&since= answers JSON
//              lines of the topic's messages, its own publishes included.
// Each refuses wrong credentials. Control routes: POST /<service>/_inject (a message from the
// owner's side) and GET /<service>/_sent (what the program sent), as the methods below do, and
// GET /_requests (the requests received so far, by service).
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fakehttp.h"

namespace tavrin {

struct FakePhoneAccounts {
  std::map<std::string, std::string> telegramBots = {{"123:GOOD", "tavrin_test_bot"}};
  std::string discordToken = "discord-bot-token";
  std::string discordBotID = "700000000000000001";
  std::string twilioSID = "AC0123456789abcdef0123456789abcd";
  std::string twilioToken = "twilio-auth-token";
};

class FakePhone {
 public:
  explicit FakePhone(FakePhoneAccounts accounts = {});
  ~FakePhone();
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  // Listens (port 0: any free one). Returns the port.
  [[nodiscard]] Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  // "http://127.0.0.1:<port>/<service>" for "telegram", "discord", "twilio", "ntfy".
  std::string base(const std::string& service) const;
  // Points TAVRIN_TELEGRAM_BASE, _DISCORD_, _TWILIO_ and _NTFY_ at this fake (until destroyed).
  void exportBases();

  // The owner's side. Telegram: a message from `chat`, or a whole update (its update_id given).
  int64_t telegramMessage(int64_t chat, const std::string& text);
  int64_t telegramUpdate(Json update);
  // An update queued as it is, its update_id included (any number, as a hostile service sends).
  void telegramRawUpdate(Json update);
  // The next `count` long polls answer 409.
  void telegramConflicts(int count);
  // Discord: a message by `author` in the DM channel with `recipient`; returns its id.
  std::string discordMessage(const std::string& recipient, const std::string& author,
                             const std::string& content);
  // The DM channel id of `recipient` (made on first use).
  std::string discordChannel(const std::string& recipient);
  // Twilio: an inbound text; `date` empty: now. Returns the SID (generated when empty).
  std::string smsMessage(const std::string& from, const std::string& to, const std::string& body,
                         const std::string& date = "", const std::string& sid = "");
  // ntfy: a message on the topic (as another publisher), or a raw line the poll answers as is.
  std::string ntfyMessage(const std::string& topic, const std::string& message,
                          const std::string& title = "");
  void ntfyRawLine(const std::string& topic, const std::string& line);

  // What the program sent: Telegram {chat_id, text}, Discord {channel, content}, Twilio {To,
  // From, Body}, ntfy {topic, message, title, tags}; oldest first.
  std::vector<Json> sent(const std::string& service) const;
  // Waits until `service` has at least `n` sent items; false after `timeout`.
  bool waitSent(const std::string& service, size_t n, std::chrono::milliseconds timeout) const;

  // "Tue, 10 Jun 2025 14:03:11 +0000" for Unix seconds.
  static std::string rfc1123(int64_t unix);

  FakeHttp& http() { return http_; }

 private:
  struct State;
  FakeReply answer(const FakeRequest& r);
  FakeReply telegram(const FakeRequest& r, const std::string& rest);
  FakeReply discord(const FakeRequest& r, const std::string& rest);
  FakeReply twilio(const FakeRequest& r, const std::string& rest);
  FakeReply ntfy(const FakeRequest& r, const std::string& rest);
  FakeReply control(const FakeRequest& r, const std::string& service, const std::string& what);

  const FakePhoneAccounts accounts_;
  std::unique_ptr<State> state_;
  FakeHttp http_;
};

}  // namespace tavrin
