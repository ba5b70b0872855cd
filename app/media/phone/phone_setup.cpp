#include "media/phone/phone_setup.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "net/service_url.h"

namespace tavrin {
namespace {

std::string field(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : std::string(trimSpace(it->second));
}

Result<Json> setupTelegram(const Context& ctx, const std::string& token) {
  if (token.empty()) return fail(Error::invalid("paste the bot token from @BotFather"));
  const std::string url = serviceBase("TELEGRAM") + "/bot" + escapeURLPart(token) + "/getMe";
  auto got =
      phoneRequest(ctx, HttpRequest{.method = "GET", .url = url}, {token, escapeURLPart(token)});
  if (!got) return fail(Error::unavailable("couldn't reach Telegram: " + got.error().message()));
  bool ok = false;
  std::string bot;
  if (auto me = parseJSON(got->body); me && me->is_object()) {
    readBool(*me, "ok", ok);
    if (const Json* result = member(*me, "result"); result && result->is_object()) {
      readString(*result, "username", bot);
    }
  }
  if (got->status >= 300 || !ok) {
    // Telegram's own answer is for the log; the owner gets what to do.
    logf("[phone] Telegram refused the token: HTTP {}: {}", got->status,
         cutWhole(trimSpace(got->body), 200));
    return fail(
        Error::invalid("Telegram didn't accept that token — copy it again from @BotFather"));
  }
  std::string code;
  auto saved = saveMsg([&](MsgConfig& c) {
    c.telegram.token = token;
    c.telegram.bot = bot;
    c.telegram.chat_id = 0;
    newPairCode(c);
    code = c.pair_code;
  });
  if (!saved) return fail(saved.error());
  return Json{{"step", "pair"},
              {"bot", bot},
              {"code", code},
              {"message",
               fmt::format("Now open Telegram, find @{}, and send it this code: {}", bot, code)}};
}

Result<void> setupDiscord(const Context& ctx, const std::string& token,
                          const std::string& userID) {
  if (token.empty() || userID.empty()) {
    return fail(Error::invalid("need the bot token and your Discord user ID"));
  }
  Json dm;
  auto made = postJSON(ctx, serviceBase("DISCORD") + "/api/v10/users/@me/channels",
                       Json{{"recipient_id", userID}}, {{"Authorization", "Bot " + token}}, &dm,
                       {token});
  std::string id;
  if (made && dm.is_object()) readString(dm, "id", id);
  if (!made || id.empty()) {
    const std::string cause = made ? "no channel id in the answer" : made.error().message();
    return fail(Error::invalid(
        fmt::format("Discord refused (is the bot in a server you're in?): {}", cause)));
  }
  return saveMsg([&](MsgConfig& c) {
    c.discord.token = token;
    c.discord.user_id = userID;
    c.discord.dm_channel = id;
    c.discord.last_id.clear();
  });
}

}  // namespace

Result<Json> setupChannel(const Context& ctx, std::string_view channel,
                          const std::map<std::string, std::string>& fields) {
  const std::string token = field(fields, "token");
  std::string topic;
  if (channel == "telegram") {
    return setupTelegram(ctx, token);
  } else if (channel == "discord") {
    if (auto r = setupDiscord(ctx, token, field(fields, "user_id")); !r) return fail(r.error());
  } else if (channel == "sms") {
    const int64_t now = unixNow();
    auto saved = saveMsg([&](MsgConfig& c) {
      c.twilio.sid = field(fields, "sid");
      c.twilio.token = token;
      c.twilio.from = field(fields, "from");
      c.twilio.to = field(fields, "to");
      c.twilio.since = now;
    });
    if (!saved) return fail(saved.error());
  } else if (channel == "ntfy") {
    topic = field(fields, "topic");
    if (topic.empty()) topic = randomTopic();
    const std::string server = field(fields, "server");
    const std::string since = std::to_string(unixNow());
    auto saved = saveMsg([&](MsgConfig& c) {
      c.ntfy.topic = topic;
      if (!server.empty()) c.ntfy.server = server;
      c.ntfy.since = since;
    });
    if (!saved) return fail(saved.error());
  } else {
    return fail(Error::invalid("unknown channel " + quoteQ(channel)));
  }
  if (auto sent = sendVia(ctx, channel, kPhoneTestText); !sent) {
    return fail(Error::invalid("saved, but the test message failed: " + sent.error().message()));
  }
  if (channel != "ntfy") {
    return Json{{"step", "done"}, {"message", "Connected — check your phone for a test message."}};
  }
  const std::string server = loadMsg().ntfy.server;
  return Json{{"step", "done"},
              {"message", fmt::format("Install the free ntfy app and subscribe to the topic {} "
                                      "(server {}). Keep the topic secret.",
                                      quoteQ(topic), server)},
              {"topic", topic}};
}

}  // namespace tavrin
