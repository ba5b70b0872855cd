/*
 * Carries a text from the program to the owner's phone. notify asks the settings which channels
 * are connected and calls sendVia for each; sendVia builds the request that the service expects
 * and hands it to phoneRequest, directly or through postJSON. phoneRequest sets the limits and
 * cleans transport errors, so an address or token does not travel on in an error message. The one
 * state held here is the timing record, read afresh where a limit is needed.
 */
#include "media/phone/phone_send.h"

#include <fmt/format.h>

#include <mutex>

#include "base/base64.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "media/phone/phone_settings.h"
#include "net/service_url.h"

namespace tavrin {
namespace {

// Created once and never deleted, so a thread that still runs while the program exits can read it.
Guarded<PhonePace>& paceSlot() {
  static auto* p = new Guarded<PhonePace>();
  return *p;
}

constexpr size_t kQuoteMax = 200;

// The transport's cause without the "METHOD url: " the client puts in front, with every secret
// hidden (an address can carry a token in its path).
Error scrubbed(const Error& e, const HttpRequest& req, const std::vector<std::string>& secrets) {
  std::string m = e.message();
  const std::string prefix = fmt::format("{} {}: ", req.method, redactURL(req.url));
  if (m.starts_with(prefix)) {
    m.erase(0, prefix.size());
  } else if (m.starts_with(req.method + " ")) {
    if (size_t colon = m.find(": "); colon != std::string::npos) m.erase(0, colon + 2);
  }
  for (const std::string& s : secrets) {
    // An empty secret would be found at every position, and the loop below would never end.
    if (s.empty()) continue;
    for (size_t at = m.find(s); at != std::string::npos; at = m.find(s, at)) {
      m.replace(at, s.size(), "[redacted]");
    }
  }
  // The code is kept, so a caller can still tell a timeout from other failures.
  return Error(e.code(), std::move(m));
}

// "<prefix> <status>". The service's own answer goes to the log, not to the page or the phone.
std::string statusError(std::string_view prefix, const HttpResponse& r) {
  logf("[phone] {} {}: {}", prefix, r.status, cutWhole(trimSpace(r.body), kQuoteMax));
  return fmt::format("{} {}", prefix, r.status);
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

PhonePace phonePace() { return paceSlot().get(); }

void setPhonePaceForTest(const PhonePace& pace) { paceSlot().set(pace); }

std::string cutWhole(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text is longer than limit here, so text[keep] exists. Example: "a" and one four-byte emoji
  // with limit 3. Bytes 3 and 2 are continuation bytes, byte 1 starts the emoji, so keep ends at 1
  // and the result holds "a" and the count 4.
  size_t keep = limit;
  // Back off continuation bytes so the cut falls before a character's first byte.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}\n…[truncated {} chars]", text.substr(0, keep), text.size() - keep);
}

std::string escapeURLPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned, so the two bytes of "é" give %C3%A9. A "+" becomes %2B, which
  // matters in a form body, where a bare "+" is read as a space.
  for (unsigned char ch : text) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

Result<HttpResponse> phoneRequest(const Context& ctx, HttpRequest req,
                                  const std::vector<std::string>& secrets, int64_t maxBody) {
  if (req.timeout.count() == 0) req.timeout = phonePace().client;
  req.maxBodyBytes = maxBody;
  // A long poll waits for its answer's head as long as its own limit allows.
  req.headerTimeout = req.timeout;
  // req is not moved into the call, because scrubbed needs its method and address afterwards.
  auto r = httpClient().send(ctx, req);
  if (!r) return fail(scrubbed(r.error(), req, secrets));
  return r;
}

Result<void> postJSON(const Context& ctx, const std::string& url, const Json& body,
                      const HttpHeaders& headers, Json* out,
                      const std::vector<std::string>& secrets) {
  HttpRequest req{.method = "POST", .url = url, .headers = headers, .body = toJSON(body)};
  req.headers.emplace_back("Content-Type", "application/json");
  auto r = phoneRequest(ctx, std::move(req), secrets);
  if (!r) return fail(r.error());
  // Redirects count as failures too: a status from 300 up means that the message was not taken.
  if (r->status >= 300) return fail(Error::unavailable(statusError("HTTP", *r)));
  if (out) {
    auto j = parseJSON(r->body);
    // An answer that does not decode leaves *out as the caller set it.
    if (j) *out = std::move(*j);
  }
  return {};
}

Result<void> getJSON(const Context& ctx, const std::string& url, const HttpHeaders& headers,
                     Json& out, const std::vector<std::string>& secrets,
                     std::chrono::milliseconds limit) {
  HttpRequest req{.method = "GET", .url = url, .headers = headers};
  req.timeout = limit;
  auto r = phoneRequest(ctx, std::move(req), secrets);
  if (!r) return fail(r.error());
  if (r->status >= 300) return fail(Error::unavailable(statusError("HTTP", *r)));
  auto j = parseJSON(r->body);
  if (!j) return fail(j.error());
  out = std::move(*j);
  return {};
}

Result<void> sendVia(const Context& ctx, std::string_view channel, std::string_view text) {
  // One copy of the settings serves the whole send, so a change saved meanwhile cannot mix old and
  // new values in a request.
  const MsgConfig c = loadMsg();
  if (channel == "telegram") {
    const std::string url = serviceBase("TELEGRAM") + "/bot" + escapeURLPart(c.telegram.token) +
                            "/sendMessage";
    // The token is part of the address, where ":" is escaped: "123:GOOD" travels as "123%3AGOOD".
    // Both spellings are given as secrets, since an error may hold either.
    return postJSON(ctx, url, Json{{"chat_id", c.telegram.chat_id}, {"text", cutWhole(text, 4000)}},
                    {}, nullptr, {c.telegram.token, escapeURLPart(c.telegram.token)});
  }
  if (channel == "discord") {
    const std::string url = serviceBase("DISCORD") + "/api/v10/channels/" +
                            escapeURLPart(c.discord.dm_channel) + "/messages";
    return postJSON(ctx, url, Json{{"content", cutWhole(text, 1900)}},
                    {{"Authorization", "Bot " + c.discord.token}}, nullptr, {c.discord.token});
  }
  if (channel == "sms") {
    HttpRequest req{.method = "POST",
                    .url = serviceBase("TWILIO") + "/2010-04-01/Accounts/" +
                           escapeURLPart(c.twilio.sid) + "/Messages.json"};
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Authorization", "Basic " + base64Encode(c.twilio.sid + ":" + c.twilio.token)}};
    // The text is cut before it is escaped, so the limit counts the text's own bytes and the cut
    // cannot split a %XX group.
    req.body = "To=" + escapeURLPart(c.twilio.to) + "&From=" + escapeURLPart(c.twilio.from) +
               "&Body=" + escapeURLPart(cutWhole(text, 1500));
    auto r = phoneRequest(ctx, std::move(req), {c.twilio.token});
    if (!r) return fail(r.error());
    if (r->status >= 300) return fail(Error::unavailable(statusError("Twilio", *r)));
    return {};
  }
  if (channel == "ntfy") {
    HttpRequest req{.method = "POST",
                    .url = trimSlashes(c.ntfy.server) + "/" + escapeURLPart(c.ntfy.topic)};
    req.headers = {{"Title", std::string(kNtfyTitle)},
                   {"Tags", "sparkles"},
                   {"Content-Type", "text/plain; charset=utf-8"}};
    req.body = cutWhole(text, 3800);
    auto r = phoneRequest(ctx, std::move(req), {});
    if (!r) return fail(r.error());
    if (r->status >= 300) return fail(Error::unavailable(fmt::format("ntfy HTTP {}", r->status)));
    return {};
  }
  return fail(Error::invalid("unknown channel " + quoteQ(channel)));
}

// Runs the channels in the order of connected() and blocks the caller meanwhile: with four
// channels and the default 30 s each, up to two minutes. One delivery is enough for success, and
// failed channels then show up in the log alone.
Result<std::vector<std::string>> notify(const std::string& text) {
  const std::vector<std::string> channels = loadMsg().connected();
  if (channels.empty()) return fail(Error::unavailable("no phone channel is set up yet"));
  std::vector<std::string> sent;
  Error last;
  const auto limit = phonePace().send;
  for (const std::string& ch : channels) {
    // Each channel gets a fresh context with its own deadline, so a slow service does not use up
    // the time of the next one.
    WithCancel scope = withTimeout(Context(), limit);
    auto r = sendVia(scope.ctx, ch, text);
    scope.cancel();
    if (r) {
      sent.push_back(ch);
    } else {
      logf("[phone] send via {} failed: {}", ch, r.error().message());
      last = r.error();
    }
  }
  // channels was not empty, so with nothing sent the loop has set last at least once.
  if (sent.empty()) return fail(last);
  return sent;
}

}  // namespace tavrin
