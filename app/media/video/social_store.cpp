/*
 * Reads and writes the social settings as one JSON file, turning them into a SocialState and back.
 * Both public entry points take socialLock and go through readLocked, which sorts the file into
 * missing, unreadable, broken or good and then fills in defaults. updateSocial uses that verdict
 * to decide whether the callback runs and whether a copy must be made before the write.
 */
#include "media/video/social_store.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

// A build may carry a Meta app and a login relay of its own; ours carries none.
constexpr const char* kDefaultAppID = "";
constexpr const char* kDefaultRelay = "";

// Allocated once and never destroyed, so a thread still running at exit can lock it.
std::mutex& socialLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string socialPath() { return pathIn({"social.json"}); }

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// What reading the file found. REQUIRES: socialLock held.
struct SocialRead {
  SocialState state;
  bool unreadable = false;  // exists but cannot be read: never written over
  bool broken = false;      // read but did not decode: kept as a copy before a write
  std::string error;
};

// A missing file sets neither flag, so the first save simply creates it. Text that is not JSON, or
// is JSON but not an object, counts as broken and leaves the state empty. The defaults are applied
// in every case, so callers get a usable schedule even after a failed read.
SocialRead readLocked() {
  SocialRead r;
  const std::string path = socialPath();
  auto text = readStoredFile(path, kSmallFileLimit);
  if (!text) {
    if (!text.error().is(ErrorCode::kNotFound)) {
      r.unreadable = true;
      r.error = text.error().message();
    }
  } else if (auto j = parseJSON(*text); j && j->is_object()) {
    r.state = decodeSocialState(*j);
  } else {
    r.broken = true;
  }
  applySocialDefaults(r.state);
  return r;
}

}  // namespace

// Clamps on use only: autopostJSON still stores the raw per_day, so a 40 in the file stays 40.
int64_t Autopost::perDay() const { return std::clamp<int64_t>(per_day, 1, 25); }

Json autopostJSON(const Autopost& a) {
  Json j = Json::object();
  j["on"] = a.on;
  j["per_day"] = a.per_day;
  j["from"] = a.from;
  j["to"] = a.to;
  if (a.no_ai_label) j["no_ai_label"] = true;
  return j;
}

// Members written through putText vanish when empty and decode back to empty, so nothing is lost
// by leaving them out. The others are written even when empty.
Json socialStateJSON(const SocialState& s) {
  Json j = Json::object();
  putText(j, "app_id", s.app_id);
  putText(j, "relay", s.relay);
  putText(j, "nonce", s.nonce);
  if (!s.accounts.empty()) {
    Json list = Json::array();
    for (const SocialAccount& a : s.accounts) {
      Json o = Json::object();
      o["id"] = a.id;
      o["platform"] = a.platform;
      o["username"] = a.username;
      putText(o, "page_name", a.page_name);
      o["token"] = a.token;
      putText(o, "project", a.project);
      o["connected"] = a.connected;
      list.push_back(std::move(o));
    }
    j["accounts"] = std::move(list);
  }
  j["autopost"] = autopostJSON(s.autopost);
  if (!s.log.empty()) {
    Json list = Json::array();
    for (const PostLog& p : s.log) {
      Json o = Json::object();
      o["video"] = p.video;
      o["account"] = p.account;
      putText(o, "link", p.link);
      putText(o, "error", p.error);
      o["time"] = p.time;
      list.push_back(std::move(o));
    }
    j["log"] = std::move(list);
  }
  return j;
}

SocialState decodeSocialState(const Json& j) {
  SocialState s;
  readString(j, "app_id", s.app_id);
  readString(j, "relay", s.relay);
  readString(j, "nonce", s.nonce);
  forEachObject(j, "accounts", [&](const Json& o) {
    SocialAccount a;
    readString(o, "id", a.id);
    readString(o, "platform", a.platform);
    readString(o, "username", a.username);
    readString(o, "page_name", a.page_name);
    readString(o, "token", a.token);
    readString(o, "project", a.project);
    readInt(o, "connected", a.connected);
    s.accounts.push_back(std::move(a));
  });
  if (const Json* a = member(j, "autopost"); a && a->is_object()) {
    readBool(*a, "on", s.autopost.on);
    readInt(*a, "per_day", s.autopost.per_day);
    readInt(*a, "from", s.autopost.from);
    readInt(*a, "to", s.autopost.to);
    readBool(*a, "no_ai_label", s.autopost.no_ai_label);
  }
  forEachObject(j, "log", [&](const Json& o) {
    PostLog p;
    readString(o, "video", p.video);
    readString(o, "account", p.account);
    readString(o, "link", p.link);
    readString(o, "error", p.error);
    readInt(o, "time", p.time);
    s.log.push_back(std::move(p));
  });
  return s;
}

void applySocialDefaults(SocialState& s) {
  // The pair is replaced only as a whole: with either one set, neither default is mixed in.
  if (s.app_id.empty() && s.relay.empty()) {
    s.app_id = kDefaultAppID;
    s.relay = kDefaultRelay;
  }
  // A per_day of 0 means no schedule was set, and the hours are then replaced too: 0 per day from
  // 10 to 12 loads as 2 per day from 9 to 21.
  if (s.autopost.per_day == 0) {
    s.autopost.per_day = 2;
    s.autopost.from = 9;
    s.autopost.to = 21;
  }
}

SocialState loadSocial() {
  // A file that cannot be read is logged once by the stored-file reader.
  std::lock_guard lock(socialLock());
  return readLocked().state;
}

// The callback runs with socialLock held, and the lock is not recursive, so it must not call
// loadSocial or updateSocial. It is not called at all when the file is unreadable.
Result<SocialState> updateSocial(const std::function<bool(SocialState&)>& change) {
  Result<void> written;
  SocialState state;
  {
    std::lock_guard lock(socialLock());
    SocialRead r = readLocked();
    if (r.unreadable) {
      written = fail(
          Error::io("social.json could not be read (" + r.error + "), so it is not written over"));
    } else if (!change(r.state)) {
      // A declined change is a success without a write; anything the callback altered before
      // declining is still in the returned state.
      return std::move(r.state);
    } else {
      if (r.state.log.size() > kSocialLogKept) {
        // Entries are appended, so the oldest are at the front: with 501 entries, only the first
        // is erased.
        r.state.log.erase(r.state.log.begin(), r.state.log.end() - kSocialLogKept);
      }
      const std::string path = socialPath();
      if (r.broken) {
        auto kept = keepBrokenCopy(path);
        // Not found here means the file went away after it was read, so there is nothing left to
        // keep and the save may go on.
        if (!kept && !kept.error().is(ErrorCode::kNotFound)) written = fail(kept.error());
      }
      // Writes only if the copy did not fail; otherwise the broken file would be replaced with no
      // copy of it left.
      if (written) written = writeJSON(path, socialStateJSON(r.state), 0600);
      state = std::move(r.state);
    }
  }
  // Logging happens after the lock is released, so other callers do not wait for it.
  if (!written) {
    logf("[social] saving: {}", written.error().message());
    return fail(written.error().wrap("saving social settings"));
  }
  return state;
}

}  // namespace tavrin
