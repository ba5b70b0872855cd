#include "tests/support/fake_phone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/base64.h"
#include "base/decoding.h"
#include "base/unicode_text.h"
#include "http/types.h"

namespace tavrin {

namespace {

std::string decoded(std::string_view s) {
  auto d = percentDecode(s);
  return d ? *d : std::string(s);
}

// A form body's value (application/x-www-form-urlencoded: "+" is a space).
std::string formValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == key && eq != std::string_view::npos) {
      std::string v(part.substr(eq + 1));
      std::replace(v.begin(), v.end(), '+', ' ');
      return decoded(v);
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return "";
}

bool validUTF8(const std::string& s) { return toValidUTF8(s) == s; }

// Snowflake-like ids compare as numbers.
bool idBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FakeReply telegramError(int code, const std::string& description) {
  return FakeReply::json(code,
                         Json{{"ok", false}, {"error_code", code}, {"description", description}});
}

}  // namespace

struct FakePhone::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  bool stopping = false;
  std::vector<Json> updates;  // every update ever given, update_id ascending
  int64_t nextUpdate = 1;
  int conflicts = 0;
  int polling = 0;  // long polls being held
  std::map<std::string, std::string> dmOf;                // recipient -> channel id
  std::map<std::string, std::vector<Json>> channels;      // channel id -> messages, oldest first
  uint64_t nextSnowflake = 900000000000000001ULL;
  std::vector<Json> sms;  // every message, oldest first
  int nextSMS = 1;
  std::map<std::string, std::vector<std::string>> topics;  // topic -> JSON lines, oldest first
  std::map<std::string, std::vector<Json>> ntfyEvents;     // topic -> message events
  int nextNtfy = 1;
  std::map<std::string, std::vector<Json>> sentBy;
  mutable std::condition_variable sentCv;

  std::string snowflake() { return std::to_string(nextSnowflake++); }
  std::string channelLocked(const std::string& recipient) {
    auto it = dmOf.find(recipient);
    if (it != dmOf.end()) return it->second;
    std::string id = snowflake();
    dmOf[recipient] = id;
    channels[id];
    return id;
  }
  void recordSentLocked(const std::string& service, Json item) {
    sentBy[service].push_back(std::move(item));
    sentCv.notify_all();
  }
};

FakePhone::FakePhone(FakePhoneAccounts accounts)
    : accounts_(std::move(accounts)), state_(std::make_unique<State>()) {
  http_.setFallback([this](const FakeRequest& r) { return answer(r); });
}

FakePhone::~FakePhone() {
  stop();
  for (const char* v : {"TAVRIN_TELEGRAM_BASE", "TAVRIN_DISCORD_BASE", "TAVRIN_TWILIO_BASE",
                        "TAVRIN_NTFY_BASE"}) {
    ::unsetenv(v);
  }
}

Result<int> FakePhone::start(const std::string& host, int port) { return http_.start(host, port); }

void FakePhone::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  http_.stop();
}

std::string FakePhone::base(const std::string& service) const {
  return http_.baseURL() + "/" + service;
}

void FakePhone::exportBases() {
  ::setenv("TAVRIN_TELEGRAM_BASE", base("telegram").c_str(), 1);
  ::setenv("TAVRIN_DISCORD_BASE", base("discord").c_str(), 1);
  ::setenv("TAVRIN_TWILIO_BASE", base("twilio").c_str(), 1);
  ::setenv("TAVRIN_NTFY_BASE", base("ntfy").c_str(), 1);
}

std::string FakePhone::rfc1123(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t FakePhone::telegramMessage(int64_t chat, const std::string& text) {
  return telegramUpdate(Json{{"message",
                              Json{{"message_id", 1},
                                   {"from", Json{{"id", chat}, {"is_bot", false}}},
                                   {"chat", Json{{"id", chat}, {"type", "private"}}},
                                   {"date", nowUnix()},
                                   {"text", text}}}});
}

int64_t FakePhone::telegramUpdate(Json update) {
  int64_t id;
  {
    std::lock_guard lock(state_->mu);
    id = state_->nextUpdate++;
    Json u = Json{{"update_id", id}};
    for (auto& [k, v] : update.items()) {
      if (k != "update_id") u[k] = v;
    }
    state_->updates.push_back(std::move(u));
  }
  state_->cv.notify_all();
  return id;
}

void FakePhone::telegramRawUpdate(Json update) {
  {
    std::lock_guard lock(state_->mu);
    state_->updates.push_back(std::move(update));
  }
  state_->cv.notify_all();
}

void FakePhone::telegramConflicts(int count) {
  std::lock_guard lock(state_->mu);
  state_->conflicts += count;
}

std::string FakePhone::discordChannel(const std::string& recipient) {
  std::lock_guard lock(state_->mu);
  return state_->channelLocked(recipient);
}

std::string FakePhone::discordMessage(const std::string& recipient, const std::string& author,
                                      const std::string& content) {
  std::lock_guard lock(state_->mu);
  const std::string channel = state_->channelLocked(recipient);
  const std::string id = state_->snowflake();
  state_->channels[channel].push_back(Json{{"id", id},
                                           {"channel_id", channel},
                                           {"author", Json{{"id", author}}},
                                           {"content", content}});
  return id;
}

std::string FakePhone::smsMessage(const std::string& from, const std::string& to,
                                  const std::string& body, const std::string& date,
                                  const std::string& sid) {
  std::lock_guard lock(state_->mu);
  std::string id = sid.empty() ? fmt::format("SMin{:030}", state_->nextSMS++) : sid;
  state_->sms.push_back(Json{{"sid", id},
                             {"from", from},
                             {"to", to},
                             {"body", body},
                             {"direction", "inbound"},
                             {"status", "received"},
                             {"date_sent", date.empty() ? rfc1123(nowUnix()) : date}});
  return id;
}

std::string FakePhone::ntfyMessage(const std::string& topic, const std::string& message,
                                   const std::string& title) {
  std::lock_guard lock(state_->mu);
  std::string id = fmt::format("msg{:09}", state_->nextNtfy++);
  Json ev = Json{{"id", id}, {"time", nowUnix()}, {"event", "message"}, {"topic", topic},
                 {"message", message}};
  if (!title.empty()) ev["title"] = title;
  state_->topics[topic].push_back(toJSON(ev));
  state_->ntfyEvents[topic].push_back(ev);
  return id;
}

void FakePhone::ntfyRawLine(const std::string& topic, const std::string& line) {
  std::lock_guard lock(state_->mu);
  state_->topics[topic].push_back(line);
}

std::vector<Json> FakePhone::sent(const std::string& service) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sentBy.find(service);
  return it == state_->sentBy.end() ? std::vector<Json>{} : it->second;
}

bool FakePhone::waitSent(const std::string& service, size_t n,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->sentCv.wait_for(lock, timeout, [&] {
    auto it = state_->sentBy.find(service);
    return it != state_->sentBy.end() && it->second.size() >= n;
  });
}

FakeReply FakePhone::answer(const FakeRequest& r) {
  std::string_view path = r.path;
  if (path == "/_requests") {
    // The requests received so far, by service.
    std::map<std::string, int64_t> counts;
    for (const FakeRequest& q : http_.requests()) {
      counts[q.path.substr(1, q.path.find('/', 1) - 1)]++;
    }
    return FakeReply::json(200, mapToJSON(counts));
  }
  if (!path.starts_with("/")) return FakeReply::text(404, "Not Found");
  path.remove_prefix(1);
  const size_t slash = path.find('/');
  const std::string service(path.substr(0, slash));
  const std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash));
  if (rest.starts_with("/_")) return control(r, service, rest.substr(2));
  if (service == "telegram") return telegram(r, rest);
  if (service == "discord") return discord(r, rest);
  if (service == "twilio") return twilio(r, rest);
  if (service == "ntfy") return ntfy(r, rest);
  return FakeReply::text(404, "Not Found");
}

FakeReply FakePhone::telegram(const FakeRequest& r, const std::string& rest) {
  // /bot<token>/<method>
  if (!rest.starts_with("/bot")) return telegramError(404, "Not Found");
  const size_t slash = rest.find('/', 4);
  if (slash == std::string::npos) return telegramError(404, "Not Found");
  const std::string token = decoded(rest.substr(4, slash - 4));
  const std::string method = rest.substr(slash + 1);
  auto bot = accounts_.telegramBots.find(token);
  if (bot == accounts_.telegramBots.end()) return telegramError(401, "Unauthorized");
  if (method == "getMe") {
    return FakeReply::json(200, Json{{"ok", true},
                                     {"result", Json{{"id", 7000001},
                                                     {"is_bot", true},
                                                     {"first_name", "Tavrin test"},
                                                     {"username", bot->second}}}});
  }
  if (method == "sendMessage") {
    Json body = r.json();
    if (!body.is_object()) {
      // Telegram also takes form fields; the program sends JSON.
      return telegramError(400, "Bad Request: message text is empty");
    }
    std::string text;
    int64_t chat = 0;
    readString(body, "text", text);
    readInt(body, "chat_id", chat);
    if (chat == 0) return telegramError(400, "Bad Request: chat not found");
    if (text.empty()) return telegramError(400, "Bad Request: message text is empty");
    if (!validUTF8(text)) return telegramError(400, "Bad Request: strings must be encoded in UTF-8");
    if (countChars(text) > 4096) return telegramError(400, "Bad Request: message is too long");
    std::lock_guard lock(state_->mu);
    state_->recordSentLocked("telegram", Json{{"chat_id", chat}, {"text", text}});
    return FakeReply::json(200, Json{{"ok", true},
                                     {"result", Json{{"message_id", state_->sentBy["telegram"].size()},
                                                     {"chat", Json{{"id", chat}}},
                                                     {"date", nowUnix()},
                                                     {"text", text}}}});
  }
  if (method == "getUpdates") {
    int64_t offset = std::atoll(r.param("offset").c_str());
    int64_t wait = std::clamp<int64_t>(std::atoll(r.param("timeout").c_str()), 0, 50);
    std::unique_lock lock(state_->mu);
    if (state_->conflicts > 0 || state_->polling > 0) {
      if (state_->conflicts > 0) --state_->conflicts;
      return telegramError(409,
                           "Conflict: terminated by other getUpdates request; make sure that only "
                           "one bot instance is running");
    }
    ++state_->polling;
    // As the Bot API: the updates from the offset on, or with a negative offset the last -offset
    // of them (old ones again). An update whose id is not a number always comes.
    auto wanted = [&](size_t i) {
      int64_t id = 0;
      if (!readInt(state_->updates[i], "update_id", id)) return true;
      if (offset < 0) return state_->updates.size() - i <= static_cast<uint64_t>(-(offset + 1)) + 1;
      return id >= offset;
    };
    auto ready = [&] {
      if (state_->stopping) return true;
      for (size_t i = 0; i < state_->updates.size(); ++i) {
        if (wanted(i)) return true;
      }
      return false;
    };
    state_->cv.wait_for(lock, std::chrono::seconds(wait), ready);
    --state_->polling;
    Json result = Json::array();
    for (size_t i = 0; i < state_->updates.size() && result.size() < 100; ++i) {
      if (wanted(i)) result.push_back(state_->updates[i]);
    }
    return FakeReply::json(200, Json{{"ok", true}, {"result", result}});
  }
  return telegramError(404, "Not Found");
}

FakeReply FakePhone::discord(const FakeRequest& r, const std::string& rest) {
  auto refuse = [] { return FakeReply::json(401, Json{{"message", "401: Unauthorized"}, {"code", 0}}); };
  if (r.header("Authorization") != "Bot " + accounts_.discordToken) return refuse();
  if (rest == "/api/v10/users/@me/channels" && r.method == "POST") {
    std::string recipient;
    readString(r.json(), "recipient_id", recipient);
    if (recipient.empty()) {
      return FakeReply::json(400, Json{{"message", "Invalid Form Body"}, {"code", 50035}});
    }
    std::lock_guard lock(state_->mu);
    const std::string id = state_->channelLocked(recipient);
    return FakeReply::json(200, Json{{"id", id},
                                     {"type", 1},
                                     {"recipients", Json::array({Json{{"id", recipient}}})}});
  }
  const std::string prefix = "/api/v10/channels/";
  if (!rest.starts_with(prefix) || !rest.ends_with("/messages")) {
    return FakeReply::json(404, Json{{"message", "404: Not Found"}, {"code", 0}});
  }
  const std::string channel =
      decoded(rest.substr(prefix.size(), rest.size() - prefix.size() - 9));
  std::lock_guard lock(state_->mu);
  auto ch = state_->channels.find(channel);
  if (ch == state_->channels.end()) {
    return FakeReply::json(404, Json{{"message", "Unknown Channel"}, {"code", 10003}});
  }
  if (r.method == "POST") {
    std::string content;
    readString(r.json(), "content", content);
    if (content.empty() || !validUTF8(content) || countChars(content) > 2000) {
      return FakeReply::json(400, Json{{"message", "Invalid Form Body"}, {"code", 50035}});
    }
    Json m = Json{{"id", state_->snowflake()},
                  {"channel_id", channel},
                  {"author", Json{{"id", accounts_.discordBotID}, {"bot", true}}},
                  {"content", content}};
    ch->second.push_back(m);
    state_->recordSentLocked("discord", Json{{"channel", channel}, {"content", content}});
    return FakeReply::json(200, m);
  }
  int64_t limit = 50;
  if (!r.param("limit").empty()) limit = std::clamp<int64_t>(std::atoll(r.param("limit").c_str()), 1, 100);
  const std::string after = r.param("after");
  std::vector<Json> picked;
  if (after.empty()) {
    for (auto it = ch->second.rbegin(); it != ch->second.rend() && (int64_t)picked.size() < limit; ++it) {
      picked.push_back(*it);
    }
  } else {
    for (const Json& m : ch->second) {
      if ((int64_t)picked.size() >= limit) break;
      if (idBefore(after, m["id"].get<std::string>())) picked.push_back(m);
    }
    std::reverse(picked.begin(), picked.end());
  }
  return FakeReply::json(200, Json(picked));
}

FakeReply FakePhone::twilio(const FakeRequest& r, const std::string& rest) {
  auto refuse = [] {
    return FakeReply::json(401, Json{{"code", 20003},
                                     {"message", "Authenticate"},
                                     {"more_info", "https://www.twilio.com/docs/errors/20003"},
                                     {"status", 401}});
  };
  const std::string prefix = "/2010-04-01/Accounts/";
  if (!rest.starts_with(prefix) || !rest.ends_with("/Messages.json")) {
    return FakeReply::json(404, Json{{"code", 20404}, {"message", "Not Found"}, {"status", 404}});
  }
  const std::string sid = decoded(rest.substr(prefix.size(), rest.size() - prefix.size() - 14));
  const std::string auth = r.header("Authorization");
  if (!auth.starts_with("Basic ")) return refuse();
  auto creds = base64Decode(auth.substr(6));
  if (!creds || *creds != accounts_.twilioSID + ":" + accounts_.twilioToken ||
      sid != accounts_.twilioSID) {
    return refuse();
  }
  std::lock_guard lock(state_->mu);
  if (r.method == "POST") {
    const std::string to = formValue(r.body, "To"), from = formValue(r.body, "From"),
                      body = formValue(r.body, "Body");
    if (to.empty() || from.empty()) {
      return FakeReply::json(400, Json{{"code", 21604}, {"message", "A 'To' phone number is required."}, {"status", 400}});
    }
    if (body.empty() || !validUTF8(body) || countChars(body) > 1600) {
      return FakeReply::json(400, Json{{"code", 21617}, {"message", "The concatenated message body exceeds the 1600 character limit."}, {"status", 400}});
    }
    const std::string id = fmt::format("SMout{:029}", state_->nextSMS++);
    Json m = Json{{"sid", id},          {"account_sid", sid}, {"from", from},
                  {"to", to},           {"body", body},       {"status", "queued"},
                  {"direction", "outbound-api"}, {"date_sent", nullptr},
                  {"date_created", rfc1123(nowUnix())}};
    state_->sms.push_back(m);
    state_->recordSentLocked("twilio", Json{{"To", to}, {"From", from}, {"Body", body}});
    return FakeReply::json(201, m);
  }
  const std::string to = r.param("To"), from = r.param("From");
  int64_t size = 50;
  if (!r.param("PageSize").empty()) size = std::clamp<int64_t>(std::atoll(r.param("PageSize").c_str()), 1, 1000);
  Json list = Json::array();
  for (auto it = state_->sms.rbegin(); it != state_->sms.rend() && (int64_t)list.size() < size; ++it) {
    if (!to.empty() && (*it)["to"] != to) continue;
    if (!from.empty() && (*it)["from"] != from) continue;
    list.push_back(*it);
  }
  return FakeReply::json(200, Json{{"messages", list}, {"page", 0}, {"page_size", size}});
}

FakeReply FakePhone::ntfy(const FakeRequest& r, const std::string& rest) {
  // An access token is optional; a wrong one is refused.
  if (const std::string auth = r.header("Authorization"); !auth.empty()) {
    return FakeReply::json(401, Json{{"code", 40101}, {"http", 401}, {"error", "unauthorized"}});
  }
  std::string topic = rest.size() > 1 ? rest.substr(1) : "";
  const bool poll = topic.ends_with("/json");
  if (poll) topic.resize(topic.size() - 5);
  topic = decoded(topic);
  const bool valid = !topic.empty() && topic.size() <= 64 &&
                     std::all_of(topic.begin(), topic.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                     });
  if (!valid) return FakeReply::json(404, Json{{"code", 40401}, {"http", 404}, {"error", "page not found"}});
  std::lock_guard lock(state_->mu);
  if (r.method == "POST" || r.method == "PUT") {
    const std::string id = fmt::format("msg{:09}", state_->nextNtfy++);
    Json tags = Json::array();
    const std::string tagList = r.header("Tags");
    std::string_view rest = tagList;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (std::string_view t = trimSpace(rest.substr(0, comma)); !t.empty()) {
        tags.push_back(std::string(t));
      }
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    Json ev = Json{{"id", id}, {"time", nowUnix()}, {"event", "message"}, {"topic", topic},
                   {"message", r.body}};
    if (!r.header("Title").empty()) ev["title"] = r.header("Title");
    if (!tags.empty()) ev["tags"] = tags;
    state_->topics[topic].push_back(toJSON(ev));
    state_->ntfyEvents[topic].push_back(ev);
    state_->recordSentLocked("ntfy", Json{{"topic", topic},
                                          {"message", r.body},
                                          {"title", r.header("Title")},
                                          {"tags", r.header("Tags")}});
    return FakeReply::json(200, ev);
  }
  if (!poll) return FakeReply::json(404, Json{{"code", 40401}, {"http", 404}, {"error", "page not found"}});
  const std::string since = r.param("since");
  const std::vector<std::string>& lines = state_->topics[topic];
  size_t from = 0;
  if (since.empty() || since == "all") {
    from = 0;
  } else if (std::all_of(since.begin(), since.end(), ::isdigit)) {
    const int64_t t = std::atoll(since.c_str());
    from = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      auto j = parseJSON(lines[i]);
      int64_t when = 0;
      if (j && j->is_object() && readInt(*j, "time", when) && when >= t) {
        from = i;
        break;
      }
    }
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      auto j = parseJSON(lines[i]);
      std::string id;
      if (j && j->is_object() && readString(*j, "id", id) && id == since) from = i + 1;
    }
  }
  std::string body;
  for (size_t i = from; i < lines.size(); ++i) body += lines[i] + "\n";
  return FakeReply::text(200, body, "application/x-ndjson; charset=utf-8");
}

FakeReply FakePhone::control(const FakeRequest& r, const std::string& service,
                             const std::string& what) {
  if (what == "sent" && r.method == "GET") return FakeReply::json(200, Json(sent(service)));
  if (what != "inject" || r.method != "POST") return FakeReply::text(404, "Not Found");
  const Json j = r.json();
  if (!j.is_object()) return FakeReply::json(400, Json{{"error", "body must be an object"}});
  std::string text, a, b, c, d;
  if (service == "telegram") {
    if (const Json* u = member(j, "update"); u && u->is_object()) {
      return FakeReply::json(200, Json{{"update_id", telegramUpdate(*u)}});
    }
    int64_t chat = 0;
    readInt(j, "chat_id", chat);
    readString(j, "text", text);
    if (readString(j, "conflicts", a)) telegramConflicts(std::atoi(a.c_str()));
    return FakeReply::json(200, Json{{"update_id", telegramMessage(chat, text)}});
  }
  if (service == "discord") {
    readString(j, "recipient_id", a);
    readString(j, "author_id", b);
    readString(j, "content", text);
    if (b.empty()) b = a;
    return FakeReply::json(200, Json{{"id", discordMessage(a, b, text)}});
  }
  if (service == "twilio") {
    readString(j, "from", a);
    readString(j, "to", b);
    readString(j, "body", text);
    readString(j, "date_sent", c);
    readString(j, "sid", d);
    return FakeReply::json(200, Json{{"sid", smsMessage(a, b, text, c, d)}});
  }
  if (service == "ntfy") {
    readString(j, "topic", a);
    if (readString(j, "line", b)) {
      ntfyRawLine(a, b);
      return FakeReply::json(200, Json::object());
    }
    readString(j, "message", text);
    readString(j, "title", c);
    return FakeReply::json(200, Json{{"id", ntfyMessage(a, text, c)}});
  }
  return FakeReply::text(404, "Not Found");
}

}  // namespace tavrin
