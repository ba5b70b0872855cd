#include "media/phone/phone_poll.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/base64.h"
#include "base/civil_date.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "media/phone/phone_inbound.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/status_report.h"
#include "net/service_url.h"
#include "tools/web/web_tools.h"

namespace tavrin {
namespace {

constexpr size_t kNtfyLineMax = 64 << 10;
constexpr int64_t kNtfyAnswerMax = int64_t{8} << 20;

bool blank(std::string_view s) { return trimSpace(s).empty(); }

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Whether a text holds a run of six or more digits: a try at the pairing code.
bool triesACode(std::string_view text) {
  size_t run = 0;
  for (char ch : text) {
    run = ch >= '0' && ch <= '9' ? run + 1 : 0;
    if (run >= 6) return true;
  }
  return false;
}

// Whether the pending code is past its life or its tries; a code of an older file, with no time,
// counts from now.
bool pairCodeDead(MsgConfig& m, int64_t now) {
  if (m.pair_made == 0) m.pair_made = now;
  return now - m.pair_made >= kPairCodeLife || m.pair_tries >= kPairCodeTries;
}

// A message from any chat while no chat is paired: the whole pending code pairs that chat; a wrong
// code counts as a try. A code past its life or its tries is replaced (the set-up card shows the
// new one), so the code cannot be guessed.
void takePairingMessage(int64_t chat, const std::string& text) {
  bool paired = false, renewed = false;
  auto saved = saveMsg([&](MsgConfig& m) {
    if (m.telegram.chat_id != 0 || m.pair_code.empty()) return;
    const int64_t now = unixNow();
    if (pairCodeDead(m, now)) {
      newPairCode(m);
      renewed = true;
    }
    if (pairingMatches(text, m.pair_code)) {
      m.telegram.chat_id = chat;
      m.pair_code.clear();
      m.pair_made = 0;
      m.pair_tries = 0;
      paired = true;
      return;
    }
    if (!triesACode(text)) return;
    if (++m.pair_tries >= kPairCodeTries) {
      newPairCode(m);
      renewed = true;
    }
  });
  (void)saved;  // logged by saveMsg; the pairing holds for this run
  if (renewed && !paired) logf("[phone] the Telegram pairing code was renewed");
  if (paired) {
    (void)sendVia(Context(), "telegram",
                  "✅ Paired with Tavrin. Text me anything — try \"status\" or an idea like "
                  "\"start a T-shirt business\".");
  }
  if (paired || renewed) broadcast("phone", msgStatus());
}

// Pairing, or the owner's message, or nothing.
void takeTelegramMessage(const Json& message) {
  std::string text;
  int64_t chat = 0;
  readString(message, "text", text);
  if (const Json* c = member(message, "chat"); c && c->is_object()) readInt(*c, "id", chat);
  if (blank(text) || chat == 0) return;
  text = std::string(trimSpace(text));
  const MsgConfig c = loadMsg();
  if (c.telegram.chat_id == 0) {
    if (!c.pair_code.empty()) takePairingMessage(chat, text);
    return;
  }
  if (chat != c.telegram.chat_id) return;
  handleInboundAsync("telegram", std::move(text));
}

// Discord: the newest messages after last_id; the first read after setup only marks.
void pollDiscord(const Context& ctx) {
  const MsgConfig c = loadMsg();
  if (c.discord.dm_channel.empty()) return;
  std::string url = serviceBase("DISCORD") + "/api/v10/channels/" +
                    escapeURLPart(c.discord.dm_channel) + "/messages?limit=10";
  if (!c.discord.last_id.empty()) url += "&after=" + escapeURLPart(c.discord.last_id);
  Json list;
  if (!getJSON(ctx, url, {{"Authorization", "Bot " + c.discord.token}}, list, {c.discord.token})) {
    return;
  }
  if (!list.is_array() || list.empty() || !list.front().is_object()) return;
  std::string newest;
  readString(list.front(), "id", newest);
  if (newest.empty()) return;
  // Logged by saveMsg; the cached mark moves on even when the file is not written.
  (void)saveMsg([&](MsgConfig& m) { m.discord.last_id = newest; });
  if (c.discord.last_id.empty()) return;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->is_object()) continue;
    std::string content, author;
    readString(*it, "content", content);
    if (const Json* a = member(*it, "author"); a && a->is_object()) readString(*a, "id", author);
    if (author.empty() || author != c.discord.user_id || blank(content)) continue;
    handleInboundAsync("discord", std::move(content));
  }
}

// SMS: the owner's texts to the Twilio number, new SIDs dated at or after the setup.
void pollSMS(const Context& ctx) {
  const MsgConfig c = loadMsg();
  if (c.twilio.sid.empty() || c.twilio.to.empty()) return;
  HttpRequest req{.method = "GET",
                  .url = serviceBase("TWILIO") + "/2010-04-01/Accounts/" +
                         escapeURLPart(c.twilio.sid) + "/Messages.json?To=" +
                         queryEscape(c.twilio.from) + "&From=" + queryEscape(c.twilio.to) +
                         "&PageSize=10"};
  req.headers = {{"Authorization", "Basic " + base64Encode(c.twilio.sid + ":" + c.twilio.token)}};
  auto r = phoneRequest(ctx, std::move(req), {c.twilio.token});
  if (!r) return;
  auto j = parseJSON(r->body);
  if (!j || !j->is_object()) return;
  const Json* messages = member(*j, "messages");
  if (!messages || !messages->is_array()) return;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    std::string sid, body, date;
    readString(*it, "sid", sid);
    readString(*it, "body", body);
    readString(*it, "date_sent", date);
    if (sid.empty()) continue;
    const int64_t sent = parseRFC1123(date);
    if (sent < 0 || sent < c.twilio.since) continue;
    bool fresh = false;
    // Logged by saveMsg; the cached mark moves on even when the file is not written.
    (void)saveMsg([&](MsgConfig& m) {
      auto& seen = m.twilio.seen;
      if (std::find(seen.begin(), seen.end(), sid) != seen.end()) return;
      seen.push_back(sid);
      fresh = true;
    });
    if (fresh && !blank(body)) handleInboundAsync("sms", std::move(body));
  }
}

// ntfy: the topic's messages since the mark, one JSON object a line.
void pollNtfy(const Context& ctx) {
  const MsgConfig c = loadMsg();
  if (c.ntfy.topic.empty()) return;
  HttpRequest req{.method = "GET",
                  .url = trimSlashes(c.ntfy.server) + "/" + escapeURLPart(c.ntfy.topic) +
                         "/json?poll=1&since=" + queryEscape(c.ntfy.since)};
  auto r = phoneRequest(ctx, std::move(req), {}, kNtfyAnswerMax);
  if (!r) return;
  std::string last;
  std::vector<std::string> take;
  std::string_view body = r->body;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (line.size() > kNtfyLineMax || blank(line)) continue;
    auto j = parseJSON(line);
    if (!j || !j->is_object()) continue;
    std::string id, event, title, message;
    readString(*j, "id", id);
    readString(*j, "event", event);
    readString(*j, "title", title);
    readString(*j, "message", message);
    if (event != "message" || id.empty()) continue;
    last = id;
    if (title == kNtfyTitle || blank(message)) continue;
    take.push_back(std::move(message));
  }
  // Logged by saveMsg; the cached mark moves on even when the file is not written.
  if (!last.empty()) (void)saveMsg([&](MsgConfig& m) { m.ntfy.since = last; });
  for (std::string& m : take) handleInboundAsync("ntfy", std::move(m));
}

int monthOf(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

int64_t parseRFC1123(std::string_view s) {
  // "Tue, 10 Jun 2025 14:03:11 +0000"
  size_t comma = s.find(", ");
  if (comma == std::string_view::npos || comma != 3) return -1;
  s.remove_prefix(5);
  auto number = [&](size_t digits, int64_t& out) {
    if (s.size() < digits) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(digits);
    return true;
  };
  auto lit = [&](char ch) {
    if (s.empty() || s.front() != ch) return false;
    s.remove_prefix(1);
    return true;
  };
  int64_t day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  if (!number(2, day) || !lit(' ') || s.size() < 4) return -1;
  const int month = monthOf(s.substr(0, 3));
  s.remove_prefix(3);
  if (month == 0 || !lit(' ') || !number(4, year) || !lit(' ') || !number(2, hh) || !lit(':') ||
      !number(2, mm) || !lit(':') || !number(2, ss) || !lit(' ') || s.empty()) {
    return -1;
  }
  const char sign = s.front();
  s.remove_prefix(1);
  if ((sign != '+' && sign != '-') || !number(4, zone) || !s.empty()) return -1;
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || zone % 100 > 59) return -1;
  const int64_t offset = (zone / 100 * 3600 + zone % 100 * 60) * (sign == '+' ? 1 : -1);
  return daysFromCivil(year, month, static_cast<int>(day)) * 86400 + hh * 3600 + mm * 60 + ss -
         offset;
}

Result<void> pollTelegramOnce(const Context& ctx) {
  const MsgConfig c = loadMsg();
  if (c.telegram.token.empty()) return fail(Error::notFound("no telegram token"));
  if (c.telegram.chat_id == 0 && !c.pair_code.empty() &&
      (c.pair_made == 0 || unixNow() - c.pair_made >= kPairCodeLife)) {
    // A code that died while nobody wrote is replaced before the card shows it any longer.
    bool renewed = false;
    (void)saveMsg([&](MsgConfig& m) {  // logged by saveMsg; the new code holds for this run
      if (m.telegram.chat_id != 0 || m.pair_code.empty() || !pairCodeDead(m, unixNow())) return;
      newPairCode(m);
      renewed = true;
    });
    if (renewed) broadcast("phone", msgStatus());
  }
  const PhonePace pace = phonePace();
  const std::string url = fmt::format("{}/bot{}/getUpdates?timeout={}&offset={}",
                                      serviceBase("TELEGRAM"), escapeURLPart(c.telegram.token),
                                      pace.telegramWaitSeconds, c.telegram.offset);
  Json answer;
  auto got = getJSON(ctx, url, {}, answer, {c.telegram.token, escapeURLPart(c.telegram.token)},
                     pace.telegramHold);
  if (!got) return fail(got.error());
  const Json* result = answer.is_object() ? member(answer, "result") : nullptr;
  if (!result || !result->is_array()) return {};
  for (const Json& update : *result) {
    if (!update.is_object()) continue;
    int64_t id = 0;
    if (!readInt(update, "update_id", id)) continue;
    // The mark only moves forward: an id it cannot pass (negative, or the largest there is) or one
    // below it is an update already handled, or none, and a replayed "yes" must not approve again.
    if (id < 0 || id == std::numeric_limits<int64_t>::max()) {
      logf("[phone] skipped a Telegram update with the id {}", id);
      continue;
    }
    bool fresh = false;
    // Logged by saveMsg; the cached mark moves on even when the file is not written.
    (void)saveMsg([&](MsgConfig& m) {
      if (id < m.telegram.offset) return;
      m.telegram.offset = id + 1;
      fresh = true;
    });
    if (!fresh) continue;
    const Json* message = member(update, "message");
    if (message && message->is_object()) takeTelegramMessage(*message);
  }
  return {};
}

void pollSlowOnce(const Context& ctx) {
  WithCancel pass = withTimeout(ctx, phonePace().slowPass);
  pollDiscord(pass.ctx);
  pollSMS(pass.ctx);
  pollNtfy(pass.ctx);
  pass.cancel();
}

bool dailyReportCheck() {
  const MsgConfig c = loadMsg();
  const std::tm now = localTm(unixNow());
  const std::string today =
      fmt::format("{:04}-{:02}-{:02}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  if (!c.daily_report || c.connected().empty() || now.tm_hour != c.report_hour) return false;
  if (c.last_report == today) return false;
  // Logged by saveMsg; the cached date keeps today's report from going out twice in this run.
  (void)saveMsg([&](MsgConfig& m) { m.last_report = today; });
  // Each channel's failure is logged by notify; the report is not sent again today.
  (void)notify("🌙 Daily report\n\n" + phoneStatusReport() + "\n\n" + ledgerSummary());
  return true;
}

void pollTelegram(const Context& ctx) {
  while (!ctx.done()) {
    auto r = pollTelegramOnce(ctx);
    if (r) continue;
    const PhonePace pace = phonePace();
    sleepFor(ctx, r.error().is(ErrorCode::kNotFound) ? pace.telegramIdle : pace.telegramBackoff);
  }
}

void pollSlow(const Context& ctx) {
  while (sleepFor(ctx, phonePace().slowEvery)) pollSlowOnce(ctx);
}

void dailyReportLoop(const Context& ctx) {
  while (sleepFor(ctx, phonePace().reportEvery)) dailyReportCheck();
}

}  // namespace tavrin
