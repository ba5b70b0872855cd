/*
 * Keeps the phone channels' settings in memory and in messaging.json. The first use reads the file
 * into a cache; after that loadMsg hands out copies, and a save runs the caller's change on the
 * cache and writes the whole file, all under one lock. Two flags remember how the read went, so
 * that a file which could not be read or decoded is not lost by the next write. Channels are
 * switched off and pairing codes renewed through such changes, and msgStatus turns the settings
 * into what the page may see.
 */
#include "media/phone/phone_settings.h"

#include <sodium.h>

#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/log.h"
#include "net/service_url.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

constexpr size_t kSeenKept = 60;

std::mutex& msgLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Guarded by msgLock():
std::optional<MsgConfig>& msgCache() {
  static auto* cache = new std::optional<MsgConfig>();
  return *cache;
}
bool unreadable = false;  // the file exists but could not be read: never written over
bool broken = false;      // the file read but did not decode: kept as a copy before a write

std::string msgPath() { return pathIn({"messaging.json"}); }

// Empty texts and, in putInt, zeros are left out of the file, so for these fields a missing member
// and an empty one mean the same.
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

void loadLocked() {
  // The cache is filled even when the read fails, so the file is read once and later edits to it
  // on disk are not noticed while the program runs.
  if (msgCache()) return;
  MsgConfig c;
  const std::string path = msgPath();
  auto text = readStoredFile(path, kSmallFileLimit);
  if (!text) {
    // A missing file is the normal first start: defaults, no flag, and the first save creates it.
    if (!text.error().is(ErrorCode::kNotFound)) {
      unreadable = true;
      logf("[phone] reading settings: {}", text.error().message());
    }
  } else if (auto j = parseJSON(*text); j && j->is_object()) {
    c = msgConfigFromJSON(*j);
  } else {
    // Also reached by valid JSON that is not an object, such as a list.
    broken = true;
    logf("[phone] {} does not decode; starting from the defaults", path);
  }
  // Filled in on each path above, so the cache has a server even without a file, and the next save
  // writes it out.
  if (c.ntfy.server.empty()) c.ntfy.server = serviceBase("NTFY");
  msgCache() = std::move(c);
}

Result<void> writeLocked() {
  const std::string path = msgPath();
  // Outside of tests nothing clears this flag, so each save fails until the program is started
  // again and can read the file.
  if (unreadable) {
    return fail(Error::io("messaging.json could not be read, so it is not written over"));
  }
  if (broken) {
    auto kept = keepBrokenCopy(path);
    // Not found means that the broken file has gone meanwhile and there is nothing left to keep.
    // With another error the write is given up, since it would destroy the only copy.
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) return fail(kept.error());
    if (kept) logf("[phone] kept the settings that did not decode as {}", *kept);
    broken = false;
  }
  // Mode 0600, because the file holds the services' tokens in plain text.
  return writeJSON(path, msgConfigToJSON(*msgCache()), 0600);
}

// Uniform in [0, n) from the system's random source.
uint32_t uniform(uint32_t n) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // Each value is equally likely, which a plain remainder of a random number would not give.
  return randombytes_uniform(n);
}

}  // namespace

// The order here is the order in which notify sends and names the channels. A Telegram token alone
// does not count: until a chat is paired there is nobody to write to. ntfy needs just a topic, as
// loading fills in the server.
std::vector<std::string> MsgConfig::connected() const {
  std::vector<std::string> out;
  if (!telegram.token.empty() && telegram.chat_id != 0) out.push_back("telegram");
  if (!discord.token.empty() && !discord.dm_channel.empty()) out.push_back("discord");
  if (!twilio.sid.empty() && !twilio.to.empty()) out.push_back("sms");
  if (!ntfy.topic.empty()) out.push_back("ntfy");
  return out;
}

Json msgConfigToJSON(const MsgConfig& c) {
  Json j = Json::object();
  Json t = Json::object();
  putText(t, "token", c.telegram.token);
  putInt(t, "chat_id", c.telegram.chat_id);
  putInt(t, "offset", c.telegram.offset);
  putText(t, "bot", c.telegram.bot);
  j["telegram"] = std::move(t);
  Json d = Json::object();
  putText(d, "token", c.discord.token);
  putText(d, "user_id", c.discord.user_id);
  putText(d, "dm_channel", c.discord.dm_channel);
  putText(d, "last_id", c.discord.last_id);
  j["discord"] = std::move(d);
  Json w = Json::object();
  putText(w, "sid", c.twilio.sid);
  putText(w, "token", c.twilio.token);
  putText(w, "from", c.twilio.from);
  putText(w, "to", c.twilio.to);
  if (!c.twilio.seen.empty()) w["seen"] = c.twilio.seen;
  putInt(w, "since", c.twilio.since);
  j["twilio"] = std::move(w);
  Json n = Json::object();
  putText(n, "server", c.ntfy.server);
  putText(n, "topic", c.ntfy.topic);
  putText(n, "since", c.ntfy.since);
  j["ntfy"] = std::move(n);
  putText(j, "pair_code", c.pair_code);
  putInt(j, "pair_made", c.pair_made);
  putInt(j, "pair_tries", c.pair_tries);
  // These two are written even when false or 0. Left out, a report switched off would come back
  // on, and midnight would turn into the default hour.
  j["daily_report"] = c.daily_report;
  j["report_hour"] = c.report_hour;
  putText(j, "last_report", c.last_report);
  putText(j, "phone_chat_id", c.phone_chat_id);
  return j;
}

MsgConfig msgConfigFromJSON(const Json& j) {
  MsgConfig c;
  if (const Json* t = member(j, "telegram"); t && t->is_object()) {
    readString(*t, "token", c.telegram.token);
    readInt(*t, "chat_id", c.telegram.chat_id);
    // A negative offset asks Telegram for the last updates again: it reads as none.
    if (readInt(*t, "offset", c.telegram.offset) && c.telegram.offset < 0) c.telegram.offset = 0;
    readString(*t, "bot", c.telegram.bot);
  }
  if (const Json* d = member(j, "discord"); d && d->is_object()) {
    readString(*d, "token", c.discord.token);
    readString(*d, "user_id", c.discord.user_id);
    readString(*d, "dm_channel", c.discord.dm_channel);
    readString(*d, "last_id", c.discord.last_id);
  }
  if (const Json* w = member(j, "twilio"); w && w->is_object()) {
    readString(*w, "sid", c.twilio.sid);
    readString(*w, "token", c.twilio.token);
    readString(*w, "from", c.twilio.from);
    readString(*w, "to", c.twilio.to);
    readStrings(*w, "seen", c.twilio.seen);
    if (c.twilio.seen.size() > kSeenKept) {
      // Drops from the front and keeps the last 60: of 75 entries the first 15 go.
      c.twilio.seen.erase(c.twilio.seen.begin(), c.twilio.seen.end() - kSeenKept);
    }
    readInt(*w, "since", c.twilio.since);
  }
  if (const Json* n = member(j, "ntfy"); n && n->is_object()) {
    readString(*n, "server", c.ntfy.server);
    readString(*n, "topic", c.ntfy.topic);
    readString(*n, "since", c.ntfy.since);
  }
  readString(j, "pair_code", c.pair_code);
  readInt(j, "pair_made", c.pair_made);
  readInt(j, "pair_tries", c.pair_tries);
  readBool(j, "daily_report", c.daily_report);
  // Read as 64 bits and checked before it is narrowed, so a huge number cannot wrap into the
  // range. Both 24 and -1 give 20.
  int64_t hour = c.report_hour;
  readInt(j, "report_hour", hour);
  c.report_hour = hour >= 0 && hour <= 23 ? static_cast<int>(hour) : 20;
  readString(j, "last_report", c.last_report);
  readString(j, "phone_chat_id", c.phone_chat_id);
  return c;
}

MsgConfig loadMsg() {
  std::lock_guard lock(msgLock());
  loadLocked();
  return *msgCache();
}

namespace {

// Shared by both saves, which differ when the write fails. Without revert the change stays in the
// cache, and the next save that works writes it too; with revert the cache goes back to what it
// was. The change runs with the lock held, so it must not call loadMsg, msgStatus or a save
// itself: the mutex is not recursive.
Result<void> saveMsgKeeping(const std::function<void(MsgConfig&)>& change, bool revert) {
  Result<void> written;
  {
    std::lock_guard lock(msgLock());
    loadLocked();
    std::optional<MsgConfig> before;
    if (revert) before = *msgCache();
    change(*msgCache());
    // A change may add entries freely, since the list is trimmed here before it is written.
    if (msgCache()->twilio.seen.size() > kSeenKept) {
      auto& seen = msgCache()->twilio.seen;
      seen.erase(seen.begin(), seen.end() - kSeenKept);
    }
    written = writeLocked();
    // The lock has been held since the copy was taken, so putting it back cannot undo another
    // thread's save, and no reader has seen the change that failed.
    if (!written && before) msgCache() = std::move(*before);
  }
  if (!written) {
    logf("[phone] saving settings: {}", written.error().message());
    return fail(written.error().wrap("saving settings"));
  }
  return {};
}

}  // namespace

Result<void> saveMsg(const std::function<void(MsgConfig&)>& change) {
  return saveMsgKeeping(change, false);
}

Result<void> saveMsgOrRevert(const std::function<void(MsgConfig&)>& change) {
  return saveMsgKeeping(change, true);
}

std::string maskSID(std::string_view sid) {
  // Three characters in front and two at the end are shown, so "AC1234567" becomes "AC1…67". Below
  // six characters that would give away the whole text, so nothing is shown.
  if (sid.size() < 6) return "";
  return std::string(sid.substr(0, 3)) + "…" + std::string(sid.substr(sid.size() - 2));
}

// Tokens are reported as set or not set, never by value, and the SID is masked. The pairing code
// is given in full, because the owner has to send it from the phone.
Json msgStatus() {
  const MsgConfig c = loadMsg();
  Json s = Json::object();
  s["connected"] = c.connected();
  s["telegram"] = Json{{"token", !c.telegram.token.empty()},
                       {"paired", c.telegram.chat_id != 0},
                       {"bot", c.telegram.bot},
                       {"pair_code", c.pair_code}};
  s["discord"] = Json{{"token", !c.discord.token.empty()},
                      {"user_id", c.discord.user_id},
                      {"ready", !c.discord.dm_channel.empty()}};
  s["sms"] = Json{{"sid", maskSID(c.twilio.sid)},
                  {"from", c.twilio.from},
                  {"to", c.twilio.to},
                  {"ready", !c.twilio.sid.empty() && !c.twilio.to.empty()}};
  s["ntfy"] = Json{{"server", c.ntfy.server}, {"topic", c.ntfy.topic}};
  s["daily_report"] = c.daily_report;
  s["report_hour"] = c.report_hour;
  return s;
}

// uniform gives 0 to 899999, so the code runs from 100000 to 999999 and has six digits without a
// leading zero.
std::string pairCode() { return std::to_string(100000 + uniform(900000)); }

// The three fields belong together: a new code with the old time or the old count of tries would
// start out partly used up. This changes c alone; the caller has to save it.
void newPairCode(MsgConfig& c) {
  c.pair_code = pairCode();
  c.pair_made = unixNow();
  c.pair_tries = 0;
}

std::string randomTopic() {
  // Without i, l, o, 0 and 1, which are easily misread when the topic is typed into a phone. On a
  // public ntfy server whoever knows a topic can read it, so the 14 random characters out of 31 do
  // the work of a password.
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  std::string t = "tavrin-";
  for (int i = 0; i < 14; ++i) t += kAlphabet[uniform(kAlphabet.size())];
  return t;
}

// Returns the change and saves nothing itself; the caller passes it to a save. The name is moved
// into the function, which may outlive the argument. Reading positions such as offset, last_id,
// seen and since stay, as does the ntfy server, and an unknown name changes nothing.
std::function<void(MsgConfig&)> disconnectChannel(std::string channel) {
  return [channel = std::move(channel)](MsgConfig& c) {
    if (channel == "telegram") {
      c.telegram.token.clear();
      c.telegram.chat_id = 0;
      c.telegram.bot.clear();
    } else if (channel == "discord") {
      c.discord.token.clear();
      c.discord.user_id.clear();
      c.discord.dm_channel.clear();
    } else if (channel == "sms") {
      c.twilio.sid.clear();
      c.twilio.token.clear();
      c.twilio.from.clear();
      c.twilio.to.clear();
    } else if (channel == "ntfy") {
      c.ntfy.topic.clear();
    }
  };
}

// The flags describe the file behind the cache, so they are cleared with it; the next load reads
// the file and sets them anew.
void resetMsgForTest() {
  std::lock_guard lock(msgLock());
  msgCache().reset();
  unreadable = false;
  broken = false;
}

}  // namespace tavrin
