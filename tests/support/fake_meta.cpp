#include "tests/support/fake_meta.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/decoding.h"
#include "http/types.h"

namespace tavrin {

namespace {

// Wraps the failure in an "error" object with message and code; the upload route answers with
// "debug_info" instead and so does not use this.
FakeReply graphError(int status, const std::string& message, int code) {
  return FakeReply::json(status, Json{{"error", {{"message", message}, {"code", code}}}});
}

FakeReply redirect(const std::string& to) {
  FakeReply r = FakeReply::text(302, "");
  r.headers.emplace_back("Location", to);
  return r;
}

// Plus signs become spaces before percent decoding, so an encoded plus survives: "a+b%2Bc" gives
// "a b+c". Text that cannot be percent-decoded comes back with only its plus signs replaced.
std::string decoded(std::string_view s) {
  std::string v(s);
  std::replace(v.begin(), v.end(), '+', ' ');
  auto d = percentDecode(v);
  return d ? *d : v;
}

}  // namespace

// The keys must stay in step with decodeMetaScript, since POST /_script decodes its body with that
// function and answers with this one, showing the caller the script now in force.
Json metaScriptJSON(const MetaScript& s) {
  Json pages = Json::array();
  for (const MetaPage& p : s.pages) {
    pages.push_back(Json{
        {"name", p.name}, {"token", p.token}, {"ig_id", p.igID}, {"ig_username", p.igUsername}});
  }
  return Json{{"user_token", s.userToken},
              {"pages", pages},
              {"container_uri", s.containerURI},
              {"container_reply", s.containerReply},
              {"in_progress", s.inProgress},
              {"final", s.final},
              {"upload_reply", s.uploadReply},
              {"permalink", s.permalink},
              {"login_error", s.loginError},
              {"hold_uploads", s.holdUploads}};
}

MetaScript decodeMetaScript(const Json& j) {
  MetaScript s;
  readString(j, "user_token", s.userToken);
  // The default pages are dropped only when the JSON holds a "pages" array. Without one they stay,
  // while an empty array leaves a script with no pages at all.
  if (const Json* pages = member(j, "pages"); pages && pages->is_array()) {
    s.pages.clear();
    forEachObject(j, "pages", [&](const Json& p) {
      MetaPage page;
      readString(p, "name", page.name);
      readString(p, "token", page.token);
      readString(p, "ig_id", page.igID);
      readString(p, "ig_username", page.igUsername);
      s.pages.push_back(page);
    });
  }
  readBool(j, "container_uri", s.containerURI);
  readString(j, "container_reply", s.containerReply);
  int n = s.inProgress;
  readInt(j, "in_progress", n);
  s.inProgress = n;
  readString(j, "final", s.final);
  readString(j, "upload_reply", s.uploadReply);
  readBool(j, "permalink", s.permalink);
  readString(j, "login_error", s.loginError);
  readBool(j, "hold_uploads", s.holdUploads);
  return s;
}

struct FakeMeta::State {
  FakeHttp http;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu:
  MetaScript script;
  // One counter feeds both container and media ids. After a first container 17900000000001,
  // publishing gives media 18000000000002; the differing prefixes keep the two kinds apart in the
  // status route.
  int next = 1;
  std::map<std::string, std::string> containerOwner;  // container id -> page token
  std::map<std::string, int> polls;                   // container id -> status answers given
  std::map<std::string, std::string> mediaOwner;      // media id -> page token
  // Counts uploads as they arrive, before their headers are checked, so refused ones count too. A
  // new script does not reset it.
  int uploads = 0;
  // Lets held uploads go on. It stays true for later uploads until a new script sets it back to
  // false.
  bool released = false;
  bool stopping = false;
};

// Returns the first match in a form body, decoding both key and value. Parts without an equals
// sign are skipped, and a missing key gives the same empty string as an empty value.
std::string FakeMeta::formValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && decoded(part.substr(0, eq)) == key) {
      return decoded(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return "";
}

FakeMeta::FakeMeta(MetaScript script) : st_(std::make_unique<State>()) {
  st_->script = std::move(script);
  State* st = st_.get();
  // Finds the page whose id and token both match the request; pages without an Instagram id never
  // match. The caller must hold mu, and the pointer is good only while it does, because a new
  // script replaces the vector.
  auto pageOf = [st](const FakeRequest& r, std::string igID) -> const MetaPage* {
    for (const MetaPage& p : st->script.pages) {
      if (!p.igID.empty() && p.igID == igID && r.header("Authorization") == "OAuth " + p.token) {
        return &p;
      }
    }
    return nullptr;
  };

  st->http.route("GET", "/graph/v26.0/me/accounts", [st](const FakeRequest& r) {
    std::lock_guard lock(st->mu);
    if (r.header("Authorization") != "OAuth " + st->script.userToken) {
      return graphError(400, "Invalid OAuth access token.", 190);
    }
    Json data = Json::array();
    for (const MetaPage& p : st->script.pages) {
      Json page{{"name", p.name}, {"access_token", p.token}, {"id", "page-" + p.token}};
      if (!p.igID.empty()) {
        page["instagram_business_account"] = {{"id", p.igID}, {"username", p.igUsername}};
      }
      data.push_back(page);
    }
    return FakeReply::json(200, Json{{"data", data}});
  });

  // Captures this as well as the state because the upload address is built with base().
  st->http.route("POST", "/graph/v26.0/*", [this, st, pageOf](const FakeRequest& r) {
    std::lock_guard lock(st->mu);
    std::string rest = r.path.substr(std::string("/graph/v26.0/").size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return graphError(400, "Unsupported post request.", 100);
    const std::string igID = rest.substr(0, slash), edge = rest.substr(slash + 1);
    const MetaPage* page = pageOf(r, igID);
    if (!page) return graphError(400, "Invalid OAuth access token.", 190);
    if (edge == "media") {
      if (formValue(r.body, "media_type") != "REELS" ||
          formValue(r.body, "upload_type") != "resumable") {
        return graphError(400, "Invalid parameter", 100);
      }
      // A scripted reply is sent as it stands and registers no container, so a later poll or
      // upload for an id named in it is refused.
      if (!st->script.containerReply.empty()) {
        return FakeReply::text(200, st->script.containerReply, "application/json");
      }
      const std::string id = "1790000000000" + std::to_string(st->next++);
      st->containerOwner[id] = page->token;
      Json reply{{"id", id}};
      // Points back at this server's own upload route, which takes the container id from the text
      // after the last slash.
      if (st->script.containerURI) reply["uri"] = base("rupload") + "/ig-api-upload/v26.0/" + id;
      return FakeReply::json(200, reply);
    }
    if (edge == "media_publish") {
      const std::string c = formValue(r.body, "creation_id");
      if (!st->containerOwner.contains(c)) return graphError(400, "Invalid creation_id", 100);
      const std::string id = "1800000000000" + std::to_string(st->next++);
      st->mediaOwner[id] = page->token;
      return FakeReply::json(200, Json{{"id", id}});
    }
    return graphError(400, "Unsupported post request.", 100);
  });

  st->http.route("GET", "/graph/v26.0/*", [st](const FakeRequest& r) {
    std::lock_guard lock(st->mu);
    const std::string id = r.path.substr(std::string("/graph/v26.0/").size());
    const std::string auth = r.header("Authorization");
    if (auto c = st->containerOwner.find(id); c != st->containerOwner.end()) {
      if (auth != "OAuth " + c->second) return graphError(400, "Invalid OAuth access token.", 190);
      // Counts the answers already given for this container. With inProgress 2, polls 0 and 1 say
      // IN_PROGRESS and the third gives the final status. An empty final status keeps the
      // container in progress forever.
      int n = st->polls[id]++;
      if (n < st->script.inProgress || st->script.final.empty()) {
        return FakeReply::json(200, Json{{"status_code", "IN_PROGRESS"},
                                         {"status", "In Progress: Media is still being processed."},
                                         {"id", id}});
      }
      return FakeReply::json(
          200, Json{{"status_code", st->script.final},
                    {"status", st->script.final == "FINISHED" ? "Finished: Media has been uploaded"
                                                              : "Error: Unsupported audio codec"},
                    {"id", id}});
    }
    if (auto m = st->mediaOwner.find(id); m != st->mediaOwner.end()) {
      if (!st->script.permalink) return graphError(500, "An unknown error occurred", 1);
      return FakeReply::json(
          200, Json{{"permalink", "https://www.instagram.com/reel/R" + id + "/"}, {"id", id}});
    }
    return graphError(400, "Unsupported get request.", 100);
  });

  st->http.route("POST", "/rupload/ig-api-upload/v26.0/*", [st](const FakeRequest& r) {
    // A unique_lock is needed because the wait below gives up mu while the upload is held, letting
    // other handlers and releaseUploads run.
    std::unique_lock lock(st->mu);
    ++st->uploads;
    // Wakes waitUpload before the hold begins, so a test can learn of an upload that is still
    // unanswered.
    st->cv.notify_all();
    if (st->script.holdUploads) {
      st->cv.wait(lock, [st] { return st->released || st->stopping; });
    }
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    auto owner = st->containerOwner.find(id);
    if (owner == st->containerOwner.end()) {
      return FakeReply::json(400, Json{{"debug_info", {{"message", "unknown container"}}}});
    }
    // The whole file must come in one request: offset 0, and a file_size equal to the number of
    // body bytes received.
    if (r.header("Authorization") != "OAuth " + owner->second || r.header("offset") != "0" ||
        r.header("file_size") != std::to_string(r.body.size())) {
      return FakeReply::json(400, Json{{"debug_info", {{"message", "bad upload headers"}}}});
    }
    return FakeReply::text(200, st->script.uploadReply, "application/json");
  });

  st->http.route("GET", "/facebook/v26.0/dialog/oauth", [st](const FakeRequest& r) {
    std::lock_guard lock(st->mu);
    const std::string to = r.param("redirect_uri"), state = r.param("state");
    if (to.empty() || r.param("client_id").empty()) return FakeReply::text(400, "bad dialog");
    // A redirect address that already has a query is extended with an ampersand rather than a
    // second question mark.
    const std::string sep = to.find('?') == std::string::npos ? "?" : "&";
    if (!st->script.loginError.empty()) {
      return redirect(to + sep + "error=" + st->script.loginError + "&state=" + state);
    }
    return redirect(to + sep + "code=CODE-1&state=" + state);
  });

  st->http.route("GET", "/relay/fb-callback", [st](const FakeRequest& r) {
    std::lock_guard lock(st->mu);
    const std::string state = r.param("state");
    // The port travels in the state after its first dot: "abc.8123" sends the browser to port 8123
    // on the loopback address.
    const std::string port = state.substr(state.find('.') + 1);
    std::string to = "http://127.0.0.1:" + port + "/oauth.html#";
    if (!r.param("error").empty() || r.param("code") != "CODE-1") {
      to += "error=" + (r.param("error").empty() ? std::string("bad_code") : r.param("error"));
    } else {
      // The token goes after the # sign, in the fragment, which a browser keeps to itself instead
      // of sending it to the server.
      to += "access_token=" + st->script.userToken;
    }
    return redirect(to + "&state=" + state);
  });

  st->http.route("POST", "/_script", [st](const FakeRequest& r) {
    std::lock_guard lock(st->mu);
    st->script = decodeMetaScript(r.json());
    st->released = false;
    st->cv.notify_all();
    return FakeReply::json(200, metaScriptJSON(st->script));
  });
  st->http.route("GET", "/_requests", [st](const FakeRequest&) {
    Json list = Json::array();
    for (const FakeRequest& q : st->http.requests()) {
      // Leaves out the control paths that begin with "/_", so the list holds only the traffic
      // under test; requests() does no such filtering.
      if (!q.path.starts_with("/_")) list.push_back(q.toJSON());
    }
    return FakeReply::json(200, list);
  });
}

FakeMeta::~FakeMeta() { stop(); }

Result<int> FakeMeta::start(const std::string& host, int port) {
  return st_->http.start(host, port);
}

// Sets stopping and wakes the waiters before stopping the server, since a handler held in an
// upload would otherwise go on waiting for a release. Nothing clears the flag afterwards.
void FakeMeta::stop() {
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
  }
  st_->http.stop();
}

std::string FakeMeta::base(const std::string& service) const {
  return st_->http.baseURL() + "/" + service;
}

// Overwrites values already set and changes the environment of the whole process. Call it after
// start, so that the addresses are those of the running server.
void FakeMeta::exportBases() const {
  ::setenv("TAVRIN_GRAPH_BASE", base("graph").c_str(), 1);
  ::setenv("TAVRIN_FACEBOOK_BASE", base("facebook").c_str(), 1);
  ::setenv("TAVRIN_RUPLOAD_BASE", base("rupload").c_str(), 1);
  ::setenv("TAVRIN_INSTAGRAM_BASE", base("instagram").c_str(), 1);
}

// Replaces the script only: containers, their owners and their poll counts carry over, so a
// container made earlier still expects the token it was created with.
void FakeMeta::setScript(MetaScript script) {
  std::lock_guard lock(st_->mu);
  st_->script = std::move(script);
  st_->released = false;
}

MetaScript FakeMeta::script() const {
  std::lock_guard lock(st_->mu);
  return st_->script;
}

void FakeMeta::releaseUploads() {
  std::lock_guard lock(st_->mu);
  st_->released = true;
  st_->cv.notify_all();
}

// Returns at once if any upload has arrived since construction, and false if none comes within the
// timeout.
bool FakeMeta::waitUpload(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] { return st_->uploads > 0; });
}

FakeHttp& FakeMeta::http() { return st_->http; }

std::vector<FakeRequest> FakeMeta::requests() const { return st_->http.requests(); }

}  // namespace tavrin
