// Texts to the owner's phone: notify (every connected channel, in the caller's thread), sendVia
// (one channel, holding each service's wire format), the small HTTP helpers the phone channels
// share (postJSON, getJSON: through one client limit, answers read up to a cap, errors that name
// neither the address nor a token) and the byte cuts. Also the phone channels'
// timings in one record, which tests shorten. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace tavrin {

struct PhonePace {
  using ms = std::chrono::milliseconds;
  ms client{40'000};           // every phone request but the long poll
  ms send{30'000};             // one channel of a notice
  ms telegramHold{60'000};     // the long poll's own limit
  int telegramWaitSeconds = 45;  // how long Telegram holds a long poll open
  ms telegramBackoff{15'000};  // after a failed long poll
  ms telegramIdle{5'000};      // between looks while no token is stored
  ms slowEvery{10'000};        // between passes of the Discord, SMS and ntfy poll
  ms slowPass{25'000};         // all requests of one such pass
  ms reportEvery{60'000};      // between checks of the daily report
  ms turn{30 * 60'000};        // one phone turn
};

// The timings in force (a copy); the defaults are the real ones.
PhonePace phonePace();
// Tests: replaces the timings before anything starts.
void setPhonePaceForTest(const PhonePace& pace);

// The title the program puts on its own ntfy messages; reading the topic skips them.
inline constexpr std::string_view kNtfyTitle = "Tavrin";

// Cap on a service's answer that is read.
inline constexpr int64_t kAnswerMax = int64_t{1} << 20;

// `text` cut to at most `limit` bytes on a whole character, followed by "\n…[truncated N chars]"
// with the number of bytes left out; unchanged when it fits.
std::string cutWhole(std::string_view text, size_t limit);

// `text` as one escaped path segment or query value: every byte but letters, digits, "-", "_",
// "." and "~" as %XX.
std::string escapeURLPart(std::string_view text);

// POST of `body` as JSON with `headers` added. Status below 300: the answer decoded into `out`
// when given (a decode failure is no error). Errors: the transport's cause (without the address,
// `secrets` replaced); "HTTP <status>: <answer cut to 200 bytes>".
[[nodiscard]] Result<void> postJSON(const Context& ctx, const std::string& url, const Json& body,
                                    const HttpHeaders& headers, Json* out,
                                    const std::vector<std::string>& secrets = {});
// GET with `headers`; status below 300: the answer decoded into `out` (a decode failure is the
// error). `limit`: the request's own time limit (zero: the client's). Errors as postJSON's.
[[nodiscard]] Result<void> getJSON(const Context& ctx, const std::string& url,
                                   const HttpHeaders& headers, Json& out,
                                   const std::vector<std::string>& secrets = {},
                                   std::chrono::milliseconds limit = {});

// One phone request through the shared client: the client's limit unless `req.timeout` is set,
// the answer capped at `maxBody`. Errors are the transport's cause alone, never the address, with
// each of `secrets` replaced by "[redacted]".
[[nodiscard]] Result<HttpResponse> phoneRequest(const Context& ctx, HttpRequest req,
                                                const std::vector<std::string>& secrets,
                                                int64_t maxBody = kAnswerMax);

// Sends `text` over one channel ("telegram", "discord", "sms", "ntfy") with the current settings,
// cut to the channel's limit (4000, 1900, 1500, 3800 bytes). Errors: "unknown channel %q"; the
// request's failure.
[[nodiscard]] Result<void> sendVia(const Context& ctx, std::string_view channel,
                                   std::string_view text);

// Sends `text` over every connected channel, one after another, each within its own 30 s. The
// names of the channels that took it; each failure is logged "[phone] send via <ch> failed: ...".
// Errors: "no phone channel is set up yet"; the last channel's error when none took it.
[[nodiscard]] Result<std::vector<std::string>> notify(const std::string& text);

}  // namespace tavrin
