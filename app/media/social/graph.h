// The Instagram side of the Graph API: graphCall (every Graph request goes through it),
// connectAccounts (the accounts behind a login), and the login dialog's address. The addresses
// come from the service table: GRAPH, FACEBOOK (the login dialog), RUPLOAD (resumable uploads),
// INSTAGRAM (profile addresses). Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "media/video/social_store.h"

namespace tavrin {

inline constexpr std::string_view kGraphVersion = "v26.0";
inline constexpr std::string_view kLoginScope =
    "instagram_basic,instagram_content_publish,pages_show_list,pages_read_engagement,"
    "business_management";

using GraphParams = std::map<std::string, std::string>;

// `text` form-encoded: letters, digits and "-_.~" kept, blank as "+", every other byte %XX.
std::string formEscape(std::string_view text);
// key=value pairs joined by "&", in the order given.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// One Graph request to <GRAPH>/v26.0<path> with "Authorization: OAuth <token>", within 60 s:
// GET carries `params` as the query (keys sorted), other methods as a form body. At most 1 MiB of
// the reply is read. A JSON `error` object is the error "Instagram: <message> (code <code>)"
// (the message cut to 300 bytes) whatever the status; otherwise a status below 300 decodes the
// reply into `out` when given (a decoding error is returned); any other status is "Instagram:
// HTTP <status>", the reply going to the log. Transport errors are returned unchanged.
[[nodiscard]] Result<void> graphCall(const Context& ctx, std::string_view method,
                                     std::string_view path, const GraphParams& params,
                                     const std::string& token, Json* out);

// The Instagram professional accounts behind a user token: the first 50 Pages of /me/accounts
// that have a linked account, each with the Page's token and name and `connected` now. Errors:
// graphCall's; "no Instagram professional account was found. ..." when none is linked.
[[nodiscard]] Result<std::vector<SocialAccount>> connectAccounts(const Context& ctx,
                                                                 const std::string& userToken);

// The login dialog's address: client_id, redirect_uri (<relay>/fb-callback), response_type,
// scope and state "<nonce>.<port>", in that order.
std::string loginDialogURL(const std::string& appID, const std::string& relay,
                           const std::string& nonce, int port);

// The account's profile on the Instagram website.
std::string instagramProfile(const std::string& username);

}  // namespace tavrin
