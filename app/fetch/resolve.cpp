// resolve, hostOf and humanBytes of download.h.
#include <fmt/format.h>

#include <charconv>

#include "fetch/download.h"
#include "fetch/download_internal.h"
#include "net/http_client.h"
#include "net/service_url.h"

namespace tavrin {

using namespace std::chrono_literals;

namespace {

// Counts requests, not redirects: with 6, the final answer can be at most five redirects away.
constexpr int kMaxHeads = 6;

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

// Walks the redirect chain itself, one HEAD per hop, because the digest and size headers may sit
// on a redirect answer rather than on the last one. The first usable digest and the first size
// header win over later ones.
Result<Resolved> resolve(const Context& ctx, const std::string& url) {
  Resolved r;
  bool haveLength = false;
  std::string current = url;
  for (int i = 0; i < kMaxHeads; ++i) {
    HttpRequest req;
    req.method = "HEAD";
    req.url = current;
    req.followRedirects = false;
    req.timeout = 60s;
    auto resp = httpClient().send(ctx, req);
    if (!resp) return fail(resp.error());
    if (const std::string* etag = resp->header("X-Linked-Etag")) {
      std::string_view v = trimQuotes(*etag);
      // An etag that is not a SHA-256 in hex is passed over, and a later hop may still supply one.
      if (r.sha256.empty() && download_internal::isSha256Hex(v)) r.sha256 = std::string(v);
    }
    if (const std::string* len = resp->header("X-Linked-Size"); len && !haveLength) {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      // The whole value must parse: "123" gives 123, "123x" gives 0. Either way haveLength is set,
      // so the Content-Length is not used afterwards.
      r.length = ec == std::errc() && p == len->data() + len->size() ? n : 0;
      haveLength = true;
    }
    int status = resp->status;
    if (status >= 300 && status <= 399) {
      if (!resp->header("Location")) {
        return fail(Error::unavailable(
            fmt::format("{}: HTTP {} without a Location", redactURL(url), status)));
      }
      if (resp->redirectUrl.empty()) {
        return fail(Error::unavailable(fmt::format("{}: bad redirect location", redactURL(url))));
      }
      current = resp->redirectUrl;
      continue;
    }
    if (status == 200) {
      if (!haveLength) r.length = resp->contentLength;
      r.url = current;
      return r;
    }
    // A 4xx after a redirect still counts as resolved, with whatever digest and size the hops
    // gave; on the first request it is an error.
    if (status >= 400 && status <= 499 && i > 0) {
      r.url = current;
      return r;
    }
    // Signed links carry their secret in the query: errors reach the log and the page.
    return fail(Error::unavailable(fmt::format("{}: HTTP {}", redactURL(url), status)));
  }
  return fail(Error::unavailable("too many redirects"));
}

std::string hostOf(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  size_t slash = url.find('/');
  if (slash != std::string_view::npos && slash > 0) url = url.substr(0, slash);
  // Credentials in front of the host stay out of messages.
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// Units are powers of 1024: 1.5 * 2^30 gives "1.5 GB", and 1023 gives "0 KB" because the integer
// division drops the remainder.
std::string humanBytes(int64_t n) {
  constexpr int64_t kGiB = 1LL << 30;
  constexpr int64_t kMiB = 1LL << 20;
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n < kMiB) return fmt::format("{} KB", n / 1024);
  return fmt::format("{:.0f} MB", static_cast<double>(n) / kMiB);
}

}  // namespace tavrin
