// The Instagram routes: settings status, set-up, the login's start and end, removing an account,
// the schedule, and "Post now". Every change of social.json is one updateSocial.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "http/frame.h"
#include "http/listen_port.h"
#include "media/routes.h"
#include "media/social/graph.h"
#include "media/social/reels.h"
#include "media/video/autopost_wake.h"
#include "media/video/social_store.h"
#include "media/video/video_jobs.h"

namespace tavrin {
namespace {

constexpr size_t kRecentShown = 30;
constexpr std::string_view kExpired = "This login link expired — click Connect again.";

// The body's object within 64 KiB; an empty body reads as {}. Errors: kTooLarge for a longer
// body; kInvalidArgument for one that does not decode as an object (cut short, say), which must
// change nothing rather than be taken as far as it went.
Result<Json> bodyObject(Request& req) {
  std::string text;
  char buf[16 << 10];
  for (;;) {
    // Asks for at most one byte past the limit, which tells a body of exactly 64 KiB from a longer
    // one. With 65,536 bytes held, the next read asks for 1 byte: 0 read means the body fits, 1
    // means it is too large. The subtraction can't wrap, because a longer text has already
    // returned.
    auto n = req.readBody(buf, std::min(sizeof buf, kSmallBodyLimit + 1 - text.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > kSmallBodyLimit) {
      return fail(ErrorCode::kTooLarge, "the request body is too large");
    }
  }
  // Lets a route whose fields are all optional, such as "Post now", be called without a body.
  if (trimSpace(text).empty()) return Json::object();
  auto whole = parseJSON(text);
  if (!whole || !whole->is_object()) {
    return fail(Error::invalid("the request body is not a whole JSON object"));
  }
  return std::move(*whole);
}

// Answers a body bodyObject refused (413 when too large, else 400); false when it is usable.
bool answerBadBody(ResponseWriter& w, const Result<Json>& body) {
  if (body) return false;
  writeJSONError(w, body.error().is(ErrorCode::kTooLarge) ? 413 : 400, body.error().message());
  return true;
}

// `v` starts empty, so a missing field and an empty one look the same to the callers.
std::string textOf(const Json& body, std::string_view name) {
  std::string v;
  readString(body, name, v);
  return v;
}

// A callback that returns false has declined the change, which is no error here; only a failed
// update is answered with 500.
bool answerStoreError(ResponseWriter& w, const Result<SocialState>& saved) {
  if (saved) return false;
  writeJSONError(w, 500, saved.error().message());
  return true;
}

void getSocial(Request&, ResponseWriter& w) {
  const SocialState s = loadSocial();
  Json accounts = Json::array();
  // The fields are picked one by one so that the account's token stays out of the answer; don't
  // replace this with the stored form of the account.
  for (const SocialAccount& a : s.accounts) {
    accounts.push_back(Json{{"id", a.id},
                            {"platform", a.platform},
                            {"username", a.username},
                            {"page", a.page_name},
                            {"project", a.project}});
  }
  Json recent = nullptr;
  if (!s.log.empty()) {
    const Json log = socialStateJSON(s).at("log");
    recent = Json::array();
    for (size_t i = 0; i < log.size() && i < kRecentShown; ++i) {
      // The log keeps its newest entry last, and the answer turns that round. With 45 entries,
      // log[44] comes first and log[15] is the thirtieth and last.
      recent.push_back(log[log.size() - 1 - i]);
    }
  }
  writeJSONResp(w, 200,
                Json{{"app_id", s.app_id},
                     {"relay", s.relay},
                     {"ready", !s.app_id.empty() && !s.relay.empty()},
                     {"accounts", std::move(accounts)},
                     {"autopost", autopostJSON(s.autopost)},
                     {"recent", std::move(recent)}});
}

// Both values are replaced together, so a body with only one of them clears the other.
void postConfig(Request& req, ResponseWriter& w) {
  const Result<Json> decoded = bodyObject(req);
  if (answerBadBody(w, decoded)) return;
  const Json& body = *decoded;
  const std::string appID(trimSpace(textOf(body, "app_id")));
  // Trailing slashes come off so that a path appended to the relay address has a single slash
  // before it.
  std::string relay(trimSpace(textOf(body, "relay")));
  while (relay.ends_with('/')) relay.pop_back();
  auto saved = updateSocial([&](SocialState& s) {
    s.app_id = appID;
    s.relay = relay;
    return true;
  });
  if (answerStoreError(w, saved)) return;
  w.writeHeader(204);
}

void postConnect(Request&, ResponseWriter& w) {
  std::string url;
  // The set-up is checked and the nonce stored in one update, so the address is built from the
  // same state that is saved. Each new call replaces the nonce, which ends a login started
  // earlier.
  auto saved = updateSocial([&](SocialState& s) {
    if (s.app_id.empty() || s.relay.empty()) return false;
    s.nonce = randomHex(12);
    url = loginDialogURL(s.app_id, s.relay, s.nonce, listenPort());
    return true;
  });
  if (answerStoreError(w, saved)) return;
  // Store errors are already answered, so an empty `url` can only mean that the callback declined
  // for lack of set-up.
  if (url.empty()) {
    writeJSONResp(w, 200, Json{{"need_setup", true}});
    return;
  }
  writeJSONResp(w, 200, Json{{"url", url}});
}

// An empty nonce means no login is open and has to be refused explicitly, since a state of ".8080"
// would otherwise match it. The dot makes the whole nonce count; the port after it isn't compared.
bool nonceMatches(const std::string& nonce, const std::string& state) {
  return !nonce.empty() && state.starts_with(nonce + ".");
}

void postToken(Request& req, ResponseWriter& w) {
  const Result<Json> decoded = bodyObject(req);
  if (answerBadBody(w, decoded)) return;
  const Json& body = *decoded;
  const std::string error = textOf(body, "error"), state = textOf(body, "state"),
                    token = textOf(body, "access_token");
  // Comes before the state check and leaves the nonce alone, so the same login can still be
  // completed.
  if (!error.empty()) {
    writeJSONError(w, 400, "Login was cancelled or failed: " + error);
    return;
  }
  const std::string nonce = loadSocial().nonce;
  if (!nonceMatches(nonce, state) || token.empty()) {
    writeJSONError(w, 400, kExpired);
    return;
  }
  // Calls the Graph API between reading the nonce and the update, so the nonce may have changed by
  // the time it returns; the update compares it again. A failure here leaves the login open.
  auto found = connectAccounts(Context::background(), token);
  if (!found) {
    writeJSONError(w, 400, found.error().message());
    return;
  }
  bool stillPending = false;
  auto saved = updateSocial([&](SocialState& s) {
    // Another return of the same login may have finished meanwhile.
    stillPending = s.nonce == nonce;
    if (!stillPending) return false;
    // Works on a copy, because `found` is read again below for the names.
    for (SocialAccount a : *found) {
      auto same = [&](const SocialAccount& b) { return b.id == a.id; };
      auto at = std::find_if(s.accounts.begin(), s.accounts.end(), same);
      if (at == s.accounts.end()) {
        s.accounts.push_back(std::move(a));
        continue;
      }
      // The project belongs to the stored account and not to the login, so it is carried over
      // before the rest, token included, is replaced.
      a.project = at->project;
      *at = a;
      // Drops later entries with the same id: [X, Y, X] becomes [X, Y]. `same` still reads a.id,
      // which is why `a` was copied into place and not moved.
      s.accounts.erase(std::remove_if(at + 1, s.accounts.end(), same), s.accounts.end());
    }
    // Uses the login up, so a repeat of the same return is refused.
    s.nonce.clear();
    return true;
  });
  if (answerStoreError(w, saved)) return;
  if (!stillPending) {
    writeJSONError(w, 400, kExpired);
    return;
  }
  Json names = Json::array();
  for (const SocialAccount& a : *found) names.push_back("@" + a.username);
  broadcast("social", Json{{"connected", names}});
  writeJSONResp(w, 200, Json{{"connected", names}});
}

void deleteAccount(Request& req, ResponseWriter& w) {
  const std::string id = req.pathValue("id");
  // An unknown id changes nothing and still gets 204, so a repeated delete does no harm.
  auto saved = updateSocial([&](SocialState& s) {
    return std::erase_if(s.accounts, [&](const SocialAccount& a) { return a.id == id; }) > 0;
  });
  if (answerStoreError(w, saved)) return;
  w.writeHeader(204);
}

void postAutopost(Request& req, ResponseWriter& w) {
  const Result<Json> decoded = bodyObject(req);
  if (answerBadBody(w, decoded)) return;
  const Json& body = *decoded;
  // Starts from the struct's defaults and not from the stored schedule, so a field left out of the
  // body is reset.
  Autopost a;
  readBool(body, "on", a.on);
  readInt(body, "per_day", a.per_day);
  readInt(body, "from", a.from);
  readInt(body, "to", a.to);
  readBool(body, "no_ai_label", a.no_ai_label);
  a.per_day = a.perDay();
  // `from` must be settled first because `to` may be derived from it. With from 30 and to 0, from
  // becomes 9 and to 21; with 20 and 20, to would be 32 and is held at 24.
  if (a.from < 0 || a.from > 23) a.from = 9;
  if (a.from >= a.to || a.to > 24) a.to = std::min<int64_t>(a.from + 12, 24);
  auto saved = updateSocial([&](SocialState& s) {
    s.autopost = a;
    return true;
  });
  if (answerStoreError(w, saved)) return;
  // Comes after the save so that a scheduler woken by it finds the new schedule.
  autopostSoon();
  w.writeHeader(204);
}

void postNow(Request& req, ResponseWriter& w) {
  const Result<Json> decoded = bodyObject(req);
  if (answerBadBody(w, decoded)) return;
  const Json& body = *decoded;
  auto job = loadVideoJob(req.pathValue("id"));
  // An unknown id and an unfinished job get the same answer.
  if (!job || job->status != VideoStatus::kDone) {
    writeJSONError(w, 400, "That video isn't finished yet.");
    return;
  }
  const std::string wanted = textOf(body, "account");
  const SocialState s = loadSocial();
  // Without an account in the body the first connected one is taken.
  auto at = std::find_if(s.accounts.begin(), s.accounts.end(),
                         [&](const SocialAccount& a) { return wanted.empty() || a.id == wanted; });
  if (at == s.accounts.end()) {
    writeJSONError(w, 400, "Connect an Instagram account first.");
    return;
  }
  // The post may take minutes, so the request is answered without waiting for it. The job and the
  // account are captured by value because the thread outlives this function's variables.
  startThread([job = *job, account = *at] {
    auto [ctx, cancel] = withTimeout(Context::background(), socialPace().post);
    auto link = postVideo(ctx, job, account);
    cancel();
    // Only a failure is announced here; postVideo itself sends the event for a success.
    if (!link) broadcastVideos(Json{{"error", "Posting failed: " + link.error().message()}});
  }).detach();
  writeJSONResp(w, 200, Json{{"posting", "@" + at->username}});
}

}  // namespace

void socialRoutes(RouteGroup& routes) {
  routes.handle("GET /api/social", getSocial);
  routes.handle("POST /api/social/config", postConfig);
  routes.handle("POST /api/social/connect", postConnect);
  routes.handle("POST /api/social/token", postToken);
  routes.handle("DELETE /api/social/account/{id}", deleteAccount);
  routes.handle("POST /api/social/autopost", postAutopost);
  routes.handle("POST /api/video/{id}/post", postNow);
}

}  // namespace tavrin
