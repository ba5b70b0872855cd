// The social settings: social.json in the data directory (written 0600: it holds the accounts'
// page tokens), its records, and the store that reads it (loadSocial) and changes it
// (updateSocial), both under socialLock. Every change is one load-change-save under the lock, so
// no writer loses another's change.
// Broken files: a missing file reads as the defaults; one that exists but cannot be read is never
// written over (the change is refused and logged); one that does not decode reads as what decoded
// before the error plus the defaults, and is kept as social.json.broken-<unix time> before the
// first save replaces it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

struct SocialAccount {
  std::string id;
  std::string platform;  // "instagram"
  std::string username;
  std::string page_name;
  std::string token;
  std::string project;
  int64_t connected = 0;
};

struct Autopost {
  bool on = false;
  int64_t per_day = 0;
  int64_t from = 0;
  int64_t to = 0;
  bool no_ai_label = false;

  // per_day clamped to 1..25.
  int64_t perDay() const;
};

struct PostLog {
  std::string video;
  std::string account;
  std::string link;
  std::string error;
  int64_t time = 0;
};

struct SocialState {
  std::string app_id;
  std::string relay;
  std::string nonce;
  std::vector<SocialAccount> accounts;
  Autopost autopost;
  std::vector<PostLog> log;
};

// Posting attempts kept in the file: the newest this many.
inline constexpr size_t kSocialLogKept = 500;

Json socialStateJSON(const SocialState& s);
Json autopostJSON(const Autopost& a);
// Field by field over the empty record; wrongly typed members stay empty.
SocialState decodeSocialState(const Json& j);
// The defaults every load applies: the build's app id and relay when neither is set (both empty
// here); per_day 2, from 9, to 21 when per_day is 0.
void applySocialDefaults(SocialState& s);

// The state as stored, with the defaults. Never fails.
SocialState loadSocial();

// Loads the state under socialLock, runs `change`, and unless it returns false keeps the newest
// kSocialLogKept log entries and writes the file (mode 0600). Returns the state as it stands
// afterwards. Errors (also logged "[social] saving: ..."): the file exists but cannot be read
// (it is not written over); the copy of a broken file or the write failed.
[[nodiscard]] Result<SocialState> updateSocial(const std::function<bool(SocialState&)>& change);

}  // namespace tavrin
