// The one shared HTTP client for every outbound request, on libcurl: TLS with peer checks, http and
// https only, redirects followed (at most 10) unless a request says otherwise, the proxy taken from
// the standard environment variables but never used for this machine (a loopback or unspecified
// address or localhost, on any hop, whatever no_proxy says), connections kept for reuse (at most 8
// idle per host, closed after 90 s idle), "Tavrin/<version>" as the User-Agent, and a time limit on
// the answer's headers (60 s after the request went out). A request ends when its Context does.
// Bodies are buffered (with a size cap) or handed to callbacks piece by piece.
//
//   auto r = httpClient().send(ctx, {.url = serviceBase("GITHUB_API") + "/repos/x/y/releases"});
//
// The outside services' base addresses (serviceBase) are in net/service_url.h. Thread-safe: any
// number of threads may send at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// Header lines in arrival order; names as sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// "Tavrin/<version>".
const std::string& userAgent();

struct HttpRequest {
  std::string method = "GET";
  std::string url = {};
  // Extra headers. A User-Agent given here replaces the default one.
  HttpHeaders headers = {};
  // Sent as the request body when not empty (or always for POST, PUT and PATCH).
  std::string body = {};
  // When not empty, the body is this regular file's content instead, read from disk a piece at a
  // time as it goes out (never held whole in memory), with its size when send opens it as the
  // Content-Length. A link at its end is refused. REQUIRES: `body` is empty.
  std::string bodyFile = {};
  bool followRedirects = true;
  // Redirects followed before "too many redirects".
  int maxRedirects = 10;
  // Limit on the whole exchange; zero: none (the Context bounds it).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30'000};
  // Limit from sending the request to the end of the answer's headers, per redirect hop; zero:
  // none (a server that answers only once its work has begun).
  std::chrono::milliseconds headerTimeout{60'000};
  // Cap on the body bytes received, buffered or streamed; zero or less: no cap.
  int64_t maxBodyBytes = 64 << 20;
  // Low-speed limit on the body: fewer than lowSpeedBytes bytes per second, on average over
  // lowSpeedTime, ends the transfer (a stalled stream). Zero lowSpeedTime: no limit.
  int64_t lowSpeedBytes = 0;
  std::chrono::milliseconds lowSpeedTime{0};
  // When positive, a port no request may reach on this machine: the request fails before a byte
  // of it is sent, on the first hop or any redirect, when its connection goes to a loopback or
  // unspecified address (127.0.0.0/8, ::1, 0.0.0.0, ::, and IPv4-mapped forms) on this port;
  // while a proxy variable is set in the environment, also when its URL names such an address or
  // localhost on this port (the proxy would connect there). Error: kPermissionDenied.
  int refusedLocalPort = 0;
  // Straight to the URL's host on every hop, never through a proxy from the environment (loopback
  // hosts go straight on without it).
  bool direct = false;
};

struct HttpResponse {
  int status = 0;
  // Headers of the final answer (after followed redirects).
  HttpHeaders headers;
  // The body, unless handlers took it.
  std::string body;
  // The URL that gave this answer.
  std::string url;
  // Absolute target of a redirect that was not followed; empty when there is none or the
  // Location header is missing or malformed.
  std::string redirectUrl;
  // Content-Length of the answer; -1 when the server gave none.
  int64_t contentLength = -1;
  // True when a handler declined the body or stopped reading it.
  bool stopped = false;

  // The first header named `name` (ASCII case-insensitive); null when missing.
  const std::string* header(std::string_view name) const;
};

// Callbacks for streaming an answer. Both run on the sending thread.
struct HttpHandlers {
  // Called once with the final answer's status, headers, URL and content length, before any body
  // byte. Returning false skips the body (send then returns the answer with `stopped`).
  std::function<bool(const HttpResponse&)> onHead;
  // Called for each piece of the body. Returning false stops reading (send returns the answer
  // with `stopped`).
  std::function<bool(std::string_view)> onBody;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and waits for the answer. With `handlers`, head and body go to them and
  // `body` stays empty. Any status is a successful exchange. Errors: the body file's open or read
  // error ("<method> <url>: reading <path>: ..."); the Context's own error when
  // it ended first; kUnreachable when the peer was not reached (its name or the proxy's did not
  // resolve, the connection was refused or had no route, or it was not made within
  // connectTimeout or timeout); kDeadlineExceeded for a time limit once connected ("timeout
  // awaiting response headers", "transfer stalled ..." under the low-speed limit, or the
  // transport's text); kTooLarge when the body passes maxBodyBytes; kInvalidArgument for a URL
  // that cannot be used; kPeerDown when the connection was reset or closed before the answer was
  // whole (no answer, an empty reply, a body cut short); kUnavailable for every other transport
  // failure ("too many redirects", TLS failures); kPermissionDenied for a request
  // refusedLocalPort stopped. Texts name the method and the URL without its query.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, const HttpRequest& req,
                                          const HttpHandlers* handlers = nullptr);

  // Number of idle connections kept (tests).
  size_t idleCountForTest() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client, created on first use and never freed.
HttpClient& httpClient();
}  // namespace tavrin
