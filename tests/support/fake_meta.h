// FakeMeta: the Meta services Instagram posting speaks to, on one loopback FakeHttp, each under
// its own prefix, for tests and (through fake_meta_main) shell checks:
//   /graph      Graph API v26.0: /me/accounts (user token), /<ig id>/media (a container, with or
//               without `uri`), /<container id> (status: in progress n times, then FINISHED,
//               ERROR, EXPIRED or never), /<ig id>/media_publish, /<media id> (permalink or an
//               error). Every call checks "Authorization: OAuth <token>".
//   /rupload    the resumable upload: checks "OAuth <page token>", offset 0 and file_size; the
//               reply carries "true" or not. Uploads can be held until released.
//   /facebook   the login dialog: 302 to redirect_uri with `code` and the same `state`, or `error`.
//   /relay      the owner's login relay: /fb-callback sends the browser to
//               http://127.0.0.1:<port from state>/oauth.html#access_token=...&state=...
// Control routes: POST /_script (a MetaScript as JSON, members as below), GET /_requests (every
// request so far). Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fakehttp.h"

namespace tavrin {

struct MetaPage {
  std::string name;
  std::string token;
  std::string igID;  // empty: no Instagram account linked
  std::string igUsername;
};

struct MetaScript {
  std::string userToken = "USER-TOKEN";
  std::vector<MetaPage> pages = {{"Other Page", "OTHER-PAGE-TOKEN", "", ""},
                                 {"Shop Page", "PAGE-TOKEN", "17841400000000001", "shop"}};
  bool containerURI = true;        // the container reply carries `uri`
  std::string containerReply;      // when set, the container reply's body as it is
  int inProgress = 1;              // IN_PROGRESS answers before the final status
  std::string final = "FINISHED";  // FINISHED, ERROR, EXPIRED, or "" (never finishes)
  std::string uploadReply = R"({"success":true})";
  bool permalink = true;     // false: the media lookup fails
  std::string loginError;    // the dialog answers `error` instead of a code
  bool holdUploads = false;  // uploads wait until released
};

Json metaScriptJSON(const MetaScript& s);
MetaScript decodeMetaScript(const Json& j);

class FakeMeta {
 public:
  explicit FakeMeta(MetaScript script = {});
  ~FakeMeta();
  FakeMeta(const FakeMeta&) = delete;
  FakeMeta& operator=(const FakeMeta&) = delete;

  // Listens (port 0: any free one). Returns the port.
  [[nodiscard]] Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  // "http://127.0.0.1:<port>/<service>" for "graph", "rupload", "facebook", "relay", "instagram".
  std::string base(const std::string& service) const;
  // Points TAVRIN_GRAPH_BASE, _FACEBOOK_, _RUPLOAD_ and _INSTAGRAM_ at this fake.
  void exportBases() const;

  void setScript(MetaScript script);
  MetaScript script() const;
  // Lets the held uploads go on.
  void releaseUploads();
  // Waits until an upload arrived (held or not); false after `timeout`.
  bool waitUpload(std::chrono::milliseconds timeout) const;

  FakeHttp& http();
  std::vector<FakeRequest> requests() const;
  // The form members of a request body.
  static std::string formValue(std::string_view body, std::string_view key);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace tavrin
