/*
 * Builds and sends requests to the Graph API and turns its replies into results or readable
 * errors. graphCall does the work for the others: it encodes the parameters, sends the token in a
 * header, collects a bounded reply and looks for an error object before it trusts the status.
 * connectAccounts uses it to turn a login's Pages into accounts, while the login address is only
 * put together here and not requested. Nothing is kept between calls.
 */
#include "media/social/graph.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "media/phone/phone_send.h"
#include "net/http_client.h"
#include "net/service_url.h"

namespace tavrin {
namespace {

constexpr size_t kGraphReplyMax = size_t{1} << 20;
constexpr std::chrono::seconds kGraphLimit{60};

}  // namespace

std::string formEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned because isalnum is undefined for negative values and the shift
  // below must give an index from 0 to 15. The byte 0xC3 gives 12 and 3, written as "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even a pair of empty strings adds "=", so `out` is empty only before the first pair and no
    // separator is lost.
    if (!out.empty()) out += '&';
    out += formEscape(k) + "=" + formEscape(v);
  }
  return out;
}

Result<void> graphCall(const Context& ctx, std::string_view method, std::string_view path,
                       const GraphParams& params, const std::string& token, Json* out) {
  HttpRequest req{
      .method = std::string(method),
      .url = serviceBase("GRAPH") + "/" + std::string(kGraphVersion) + std::string(path)};
  // The parameters come from a map, so they are encoded in key order whatever order the caller
  // wrote them in.
  const std::string form = formEncode({params.begin(), params.end()});
  if (method == "GET") {
    if (!form.empty()) req.url += "?" + form;
  } else if (!params.empty()) {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = form;
  }
  req.headers.emplace_back("Authorization", "OAuth " + token);
  req.timeout = kGraphLimit;
  req.maxBodyBytes = 0;
  std::string body;
  HttpHandlers handlers{.onHead = nullptr, .onBody = [&](std::string_view piece) {
                          // Never appends past the limit, so the subtraction can't wrap around.
                          // Returning false once the limit is reached ends the reading.
                          body.append(piece.substr(0, kGraphReplyMax - body.size()));
                          return body.size() < kGraphReplyMax;
                        }};
  auto r = httpClient().send(ctx, req, &handlers);
  if (!r) return fail(r.error());
  auto decoded = parseJSON(body);
  // Checked before the status because an error object can come with HTTP 200. A reply cut at the
  // limit no longer parses and is judged by its status alone.
  if (decoded && decoded->is_object()) {
    if (const Json* e = member(*decoded, "error"); e && e->is_object()) {
      std::string message;
      int64_t code = 0;
      readString(*e, "message", message);
      readInt(*e, "code", code);
      return fail(ErrorCode::kUnavailable,
                  fmt::format("Instagram: {} (code {})", cutWhole(message, 300), code));
    }
  }
  if (r->status < 300) {
    // A caller that passes no `out` cares only about success, so here even a body that isn't JSON
    // is accepted.
    if (!out) return {};
    if (!decoded) return fail(decoded.error());
    *out = std::move(*decoded);
    return {};
  }
  // A reply that is no Graph error is for the log, not the page.
  logf("[social] Graph answered HTTP {}: {}", r->status, cutWhole(body, 200));
  return fail(ErrorCode::kUnavailable, fmt::format("Instagram: HTTP {}", r->status));
}

Result<std::vector<SocialAccount>> connectAccounts(const Context& ctx,
                                                   const std::string& userToken) {
  Json reply;
  auto got = graphCall(
      ctx, "GET", "/me/accounts",
      {{"fields", "name,access_token,instagram_business_account{id,username}"}, {"limit", "50"}},
      userToken, &reply);
  if (!got) return fail(got.error());
  std::vector<SocialAccount> out;
  forEachObject(reply, "data", [&](const Json& page) {
    const Json* ig = member(page, "instagram_business_account");
    if (!ig || !ig->is_object()) return;
    SocialAccount a{.platform = "instagram", .connected = unixNow()};
    readString(*ig, "id", a.id);
    if (a.id.empty()) return;
    readString(*ig, "username", a.username);
    readString(page, "name", a.page_name);
    // The Page's own token is stored, not the user token of this call; publishing later signs its
    // requests with it.
    readString(page, "access_token", a.token);
    out.push_back(std::move(a));
  });
  if (out.empty()) {
    return fail(ErrorCode::kNotFound,
                "no Instagram professional account was found. In Instagram, switch to a Business "
                "or Creator account and link it to a Facebook Page, then connect again");
  }
  return out;
}

std::string loginDialogURL(const std::string& appID, const std::string& relay,
                           const std::string& nonce, int port) {
  // The pairs are passed as a list and not as GraphParams, which would sort them by key.
  return serviceBase("FACEBOOK") + "/" + std::string(kGraphVersion) + "/dialog/oauth?" +
         formEncode({{"client_id", appID},
                     {"redirect_uri", relay + "/fb-callback"},
                     {"response_type", "code"},
                     {"scope", std::string(kLoginScope)},
                     {"state", fmt::format("{}.{}", nonce, port)}});
}

std::string instagramProfile(const std::string& username) {
  return serviceBase("INSTAGRAM") + "/" + username;
}

}  // namespace tavrin
