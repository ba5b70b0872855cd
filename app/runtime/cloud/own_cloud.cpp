/*
 * Finds the address of the own cloud, identifies this installation to it and makes three kinds of
 * calls. Each call first asks tavrinCloudURL for a base address and stops when it is empty;
 * otherwise it builds a request through cloudRequest, directly or by way of jsonPost, sends it on
 * the shared client and maps the result to its own kind of answer. The address is worked out again
 * for each call, so a changed setting takes effect at the next one. Building a request calls
 * cloudToken, which may create a token and write the settings.
 */
#include "runtime/cloud/own_cloud.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/env_switches.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "store/settings.h"
#include "store/settings_save.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Body limits in bytes: 64 << 10 is 65536 and 16 << 10 is 16384.
constexpr int64_t kSmallAnswer = 64 << 10;
constexpr int64_t kNameAnswer = 16 << 10;

std::string withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Accepts only four decimal parts of one to three digits, each at most 255, with 127 first. Short
// forms are refused: "127.1" has valid parts but only two of them.
bool isLoopbackV4(std::string_view host) {
  int parts = 0;
  int first = -1;
  size_t i = 0;
  // The bound includes host.size() so that a trailing dot is seen as an empty last part: in
  // "127.0.0.1." the index reaches 10, the size, and the host is refused. Without a trailing dot
  // the index ends one past the size and the loop stops.
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(i, dot - i);
    // The length limit also keeps the number below at 999 or less, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

// The host of an http URL's authority (after any user part; brackets kept off IPv6).
std::string_view hostOf(std::string_view rest) {
  // A backslash ends the authority too, since some URL parsers read it as a slash and would
  // otherwise see another host than this check does.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    // An unclosed bracket gives an empty host, which isSafeCloudURL refuses for both schemes.
    if (close == std::string_view::npos) return {};
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// Logs a refused address once per address.
void noteRefused(const std::string& url) {
  // Shared by all threads for the life of the process. The lock covers only the insert, so the log
  // line is written without holding it.
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mu);
    if (!seen.insert(url).second) return;
  }
  logf("[cloud] not using {}: only https or a local http address is allowed", url);
}

std::string checked(std::string url) {
  url = withoutTrailingSlashes(url);
  // An empty address passes through without a log line; only a non-empty one that fails the check
  // is reported.
  if (url.empty() || isSafeCloudURL(url)) return url;
  noteRefused(url);
  return {};
}

// A request to the own cloud: the bearer token, JSON, no redirect followed (the token must not
// travel to a host the address did not name).
HttpRequest cloudRequest(std::string method, std::string url, std::chrono::milliseconds timeout,
                         int64_t cap) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + cloudToken()}};
  req.followRedirects = false;
  req.timeout = timeout;
  req.maxBodyBytes = cap;
  return req;
}

HttpRequest jsonPost(std::string url, const Json& body, std::chrono::milliseconds timeout,
                     int64_t cap) {
  HttpRequest req = cloudRequest("POST", std::move(url), timeout, cap);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = toJSON(body);
  return req;
}

Json errorBody(std::string_view text) {
  Json o = Json::object();
  o["error"] = std::string(text);
  return o;
}

}  // namespace

bool isSafeCloudURL(std::string_view url) {
  if (startsWithFold(url, "https://")) return !hostOf(url.substr(8)).empty();
  if (!startsWithFold(url, "http://")) return false;
  std::string_view host = hostOf(url.substr(7));
  return equalFoldASCII(host, "localhost") || host == "::1" || isLoopbackV4(host);
}

std::string tavrinCloudURL() {
  // A variable that is not blank settles the matter: if it is refused the result is empty, and the
  // setting is not tried.
  if (std::string env(trimSpace(envSwitchText(EnvSwitch::kCloudURL))); !env.empty()) {
    return checked(env);
  }
  std::string setting(trimSpace(getSettings().cloud_url));
  if (!setting.empty()) return checked(setting);
  return withoutTrailingSlashes(TAVRIN_BUILTIN_CLOUD_URL);
}

std::string cloudToken() {
  if (std::string t = getSettings().cloud_token; !t.empty()) return t;
  const std::string made = "tv_" + randomHex(24);
  auto saved = saveSettings([&](Settings& s) {
    // Checked again inside the save because another thread may have stored a token since the read
    // above.
    if (s.cloud_token.empty()) s.cloud_token = made;
  });
  // Returns what was stored and not the local value, so a thread that lost the race uses the
  // winner's token.
  if (saved) return saved->cloud_token;
  logf("[cloud] {}", saved.error().message());  // this request still gets a token
  // This token is not stored, so the next call makes a different one as long as saving keeps
  // failing.
  return made;
}

const re2::RE2& hardTaskPattern() {
  // A local static is initialised once even when several threads arrive together. The word
  // boundaries keep "code" from matching in "codes".
  static const re2::RE2 re(
      "(?i)\\b(code|script|luau|lua|roblox|studio|debug|bug|error|fix|refactor|function|datastore|"
      "remote|website|site|app|game|build|make me|create|design|plan|strategy|business|marketing|"
      "explain why|how does|compare|analy[sz]e|write (a|an|me)|essay|story|optimi[sz]e)\\b");
  return re;
}

bool matchesHardTask(std::string_view text) { return RE2::PartialMatch(text, hardTaskPattern()); }

void CloudHint::apply(HttpHeaders& headers) const {
  if (work) headers.emplace_back("X-Tavrin-Work", "1");
  if (background) headers.emplace_back("X-Tavrin-Background", "1");
  if (trees) headers.emplace_back("X-Tavrin-Trees", "1");
  headers.emplace_back("X-Tavrin-App", appVersion());
}

std::vector<std::string> cloudReview(const Context& ctx, const std::string& request,
                                     const std::string& answer) {
  const std::string base = tavrinCloudURL();
  if (base.empty()) return {};
  Json body = Json::object();
  body["answer"] = answer;
  body["request"] = request;
  auto r = httpClient().send(ctx, jsonPost(base + "/v1/review", body, 90s, kSmallAnswer));
  if (!r) return {};
  auto decoded = parseJSON(r->body);
  if (!decoded) return {};
  // Starts as approval, so only a reply that plainly says false goes on to the fixes. The HTTP
  // status is not looked at: a decodable refusal with status 500 still counts.
  bool ok = true;
  std::vector<std::string> fixes;
  if (!readBool(*decoded, "ok", ok) || ok) return {};
  if (!readStrings(*decoded, "fixes", fixes)) return {};
  return fixes;
}

std::optional<Json> cloudMe(const Context& ctx) {
  const std::string base = tavrinCloudURL();
  if (base.empty()) return std::nullopt;
  auto r = httpClient().send(ctx, cloudRequest("GET", base + "/v1/me", 15s, kSmallAnswer));
  if (!r) {
    // An answer past the limit came through: it is a body that does not decode, not an outage.
    if (r.error().code() == ErrorCode::kTooLarge) return std::nullopt;
    return Json{{"offline", true}};
  }
  auto decoded = parseJSON(r->body);
  // Valid JSON of another kind, such as [1,2], is treated like a body that does not decode.
  if (!decoded || !decoded->is_object()) return std::nullopt;
  return std::move(*decoded);
}

EcoNameReply cloudEcoName(const Context& ctx, const std::string& name) {
  const std::string base = tavrinCloudURL();
  if (base.empty()) return {400, toJSON(errorBody("Tavrin Cloud isn't connected"))};
  Json body = Json::object();
  body["name"] = name;
  auto r = httpClient().send(ctx, jsonPost(base + "/v1/eco/name", body, 15s, kNameAnswer));
  if (!r) return {502, toJSON(errorBody("Couldn't reach Tavrin Cloud"))};
  // Error statuses of the service are passed on as they are; 502 above stands only for a request
  // that got no usable reply.
  return {r->status, std::move(r->body)};
}

}  // namespace tavrin
