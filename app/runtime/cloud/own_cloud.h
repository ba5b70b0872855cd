// The program's own cloud service: its address, the install token that identifies this
// installation, the hint headers of its chat requests, the hard-task pattern, and the review,
// account and leaderboard-name calls. An empty address means the own cloud is off: every call
// then does nothing or reports it. Requests go through the shared HTTP client, carry the token
// only in their Authorization header and follow no redirect.
// Thread-safe: the calls share nothing but the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "net/http_client.h"

namespace re2 {
class RE2;
}

namespace tavrin {

// Whether an address may carry the install token: https to any host, or http to a loopback host
// (127.0.0.0/8, [::1], localhost). Anything else (another scheme, a LAN address) is refused.
bool isSafeCloudURL(std::string_view url);

// The own cloud's address without trailing "/": TAVRIN_CLOUD_URL when set and not blank, else the
// trimmed cloud_url setting when not blank, else the built-in address. An address from the
// variable or the setting that isSafeCloudURL refuses counts as none: the result is then empty
// and one log line (once per address) says so.
std::string tavrinCloudURL();

// The install token, "tv_" and 48 lowercase hex characters. Made on first need and saved only
// while the setting is still empty, so concurrent first uses all return the token saved first;
// an emptied setting gets a new one on next use.
std::string cloudToken();

// The work-words pattern (case-insensitive, whole words), compiled once.
const re2::RE2& hardTaskPattern();
// Whether `text` holds one of the work words anywhere.
bool matchesHardTask(std::string_view text);

// The hints sent with chat requests to the own cloud.
struct CloudHint {
  bool work = false;
  bool background = false;
  bool trees = false;

  // Adds X-Tavrin-Work, X-Tavrin-Background and X-Tavrin-Trees ("1") for the hints that are on,
  // and always X-Tavrin-App with the program's version.
  void apply(HttpHeaders& headers) const;
};

// The fixes a final review of `answer` (to the user's `request`) asks for: POST
// <address>/v1/review, 90 s under `ctx`. Empty unless the service answered a decodable {"ok":
// false, "fixes": [...]} with fixes; no address, a transport error, any other answer or a cancelled
// `ctx` give none.
std::vector<std::string> cloudReview(const Context& ctx, const std::string& request,
                                     const std::string& answer);

// The account record (GET <address>/v1/me, 15 s): the decoded JSON object whatever the status,
// {"offline": true} when the service cannot be reached, nullopt with no address or when the body
// (read up to 64 KiB) is not one JSON object.
std::optional<Json> cloudMe(const Context& ctx);

// An answer passed on to the page as it is.
struct EcoNameReply {
  int status = 0;
  std::string body;  // JSON text
};

// Sets the name shown on the tree leaderboard (POST <address>/v1/eco/name, 15 s): the service's
// status and body (up to 16 KiB) unchanged; 400 {"error":"Tavrin Cloud isn't connected"} with no
// address; 502 {"error":"Couldn't reach Tavrin Cloud"} when the service cannot be reached.
EcoNameReply cloudEcoName(const Context& ctx, const std::string& name);

}  // namespace tavrin
