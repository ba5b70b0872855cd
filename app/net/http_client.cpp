#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "net/proxy_rules_internal.h"
#include "net/service_url.h"
#include "platform/dir_files.h"
#include "platform/tcp_socket.h"

namespace tavrin {

using namespace std::chrono_literals;

namespace {

using net_internal::noProxyList;
using net_internal::proxyInEnvironment;
using net_internal::urlNamesLocalPort;

constexpr size_t kMaxIdlePerHost = 8;
constexpr size_t kMaxIdleTotal = 64;
constexpr auto kIdleLimit = 90s;
constexpr long kCurlBufferSize = 128 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "scheme://host:port" in lower case: the key under which idle connections wait.
std::string originOf(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", p + 3);
  std::string o(url.substr(0, end == std::string_view::npos ? url.size() : end));
  std::transform(o.begin(), o.end(), o.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Process-wide libcurl state: global init and the share handle (DNS answers and TLS sessions).
// Connections are not shared through it: libcurl does not support sharing them across threads.
struct CurlGlobal {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<CurlGlobal*>(p)->locks[static_cast<size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<CurlGlobal*>(p)->locks[static_cast<size_t>(d)].unlock();
  }
  static CurlGlobal& get() {
    static CurlGlobal* g = new CurlGlobal();  // never freed: transfers may run during exit
    return *g;
  }
};

// One transfer slot: an easy handle and the multi handle that drives it. The multi handle owns the
// connection cache, so the connection stays open between requests made through the pair.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SteadyTime idleSince;

  Conn() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

// Lets a Context's done callback wake the transfer loop without racing its end.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the transfer loop has ended
};

// The state of one send(), reached from libcurl's callbacks.
struct Transfer {
  const HttpRequest* req = nullptr;
  const HttpHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  HttpResponse resp;
  // Header block being read.
  int blockStatus = 0;
  HttpHeaders blockHeaders;
  bool headDone = false;
  // Start of the wait for the current hop's headers.
  SteadyTime awaitSince;
  bool requestSent = false;
  // The current hop's connection was made (or taken from the cache): its peer was reached.
  bool connected = false;
  int64_t bodyBytes = 0;
  // Low-speed watch: the body count at the last time the stream was fast enough.
  SteadyTime speedMarkAt;
  int64_t speedMarkBytes = 0;
  bool tooLarge = false;
  bool stopped = false;
  // refusedLocalPort: whether a proxy may make the connections, so that the URL must be checked
  // too; and the hop it stopped.
  bool proxied = false;
  std::optional<std::string> refusedURL;
  std::optional<Error> handlerError;
  // The body read from a file (HttpRequest::bodyFile): the file, and the offset of the next piece.
  const FileReader* bodyFile = nullptr;
  uint64_t bodyOffset = 0;
  std::optional<Error> bodyError;
};

bool isHead(const HttpRequest& req) { return equalFoldASCII(req.method, "HEAD"); }

int parseStatus(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
  if (ec != std::errc() || p != rest.data() + 3) return 0;
  return code;
}

int64_t parseLength(const std::string* v) {
  if (!v) return -1;
  std::string_view s = trim(*v);
  int64_t n = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return -1;
  return n;
}

// Runs a user callback; an escaping exception becomes the transfer's error.
template <typename F>
bool callHandler(Transfer* t, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    t->handlerError = Error::internal(std::string("internal error: ") + e.what());
  } catch (...) {
    t->handlerError = Error::internal("internal error: unknown exception");
  }
  t->stopped = true;
  return false;
}

// Called at the blank line that ends the final answer's headers.
bool finishHead(Transfer* t) {
  t->headDone = true;
  t->speedMarkAt = std::chrono::steady_clock::now();
  t->speedMarkBytes = t->bodyBytes;
  HttpResponse& r = t->resp;
  r.status = t->blockStatus;
  r.headers = std::move(t->blockHeaders);
  char* eff = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r.url = eff;
  r.contentLength = parseLength(r.header("Content-Length"));
  int64_t cap = t->req->maxBodyBytes;
  if (cap > 0 && !isHead(*t->req) && r.contentLength > cap) {
    t->tooLarge = true;
    return false;
  }
  if (t->handlers && t->handlers->onHead) {
    if (!callHandler(t, [&] { return t->handlers->onHead(r); })) {
      t->stopped = true;
      return false;
    }
  }
  return true;
}

size_t onHeaderLine(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->headDone) return len;  // trailers of a chunked body
  std::string_view raw(buf, len);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->blockStatus = parseStatus(line);
    t->blockHeaders.clear();
  } else if (line.empty()) {
    bool hasLocation =
        std::any_of(t->blockHeaders.begin(), t->blockHeaders.end(),
                    [](const auto& h) { return equalFoldASCII(h.first, "Location"); });
    int s = t->blockStatus;
    bool interim =
        (s >= 100 && s < 200) || (t->req->followRedirects && s >= 300 && s < 400 && hasLocation);
    if (interim) {
      // libcurl goes on with the next answer (after 1xx) or the redirect target, whose peer is
      // reached anew.
      t->awaitSince = std::chrono::steady_clock::now();
      if (s >= 300) t->connected = false;
      return len;
    }
    if (!finishHead(t)) return 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !t->blockHeaders.empty()) {
    t->blockHeaders.back().second += " ";
    t->blockHeaders.back().second += trim(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->blockHeaders.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

size_t onBodyPiece(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->bodyBytes += static_cast<int64_t>(len);
  int64_t cap = t->req->maxBodyBytes;
  if (cap > 0 && t->bodyBytes > cap) {
    t->tooLarge = true;
    return 0;
  }
  if (t->handlers && t->handlers->onBody) {
    std::string_view piece(buf, len);
    if (!callHandler(t, [&] { return t->handlers->onBody(piece); })) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->resp.body.append(buf, len);
  return len;
}

// The next piece of a body read from a file.
size_t onBodyRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  auto got = t->bodyFile->readAt(t->bodyOffset, buf, size * n);
  if (!got) {
    t->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  t->bodyOffset += *got;
  return *got;
}

// Back to the start of a body read from a file, for a redirect or a retried connection.
int onBodySeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  t->bodyOffset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// libcurl calls this once the connection of a hop is made (or taken from the cache, and through
// any proxy and TLS handshake), before the request goes out on it. Through a proxy the address is
// the proxy's, so the URL decides.
int beforeRequest(void* ud, char* peerIP, char*, int peerPort, int) {
  auto* t = static_cast<Transfer*>(ud);
  t->connected = true;
  int port = t->req->refusedLocalPort;
  if (port <= 0) return CURL_PREREQFUNC_OK;
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  bool refused = (peerPort == port && peerIP && isLoopbackOrUnspecified(peerIP)) ||
                 (t->proxied && url && urlNamesLocalPort(url, port));
  if (!refused) return CURL_PREREQFUNC_OK;
  t->refusedURL = url ? url : t->req->url;
  return CURL_PREREQFUNC_ABORT;
}

// `connected`: the last hop's connection was made, so a time-out came after its peer was reached.
Error transportError(const HttpRequest& req, CURLcode code, const char* errbuf, bool connected) {
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  ErrorCode ec = ErrorCode::kUnavailable;
  switch (code) {
    // Every way of not reaching the peer: no address for its name or the proxy's, refused, no
    // route, or a connection (name lookup, TCP, proxy tunnel, TLS handshake) that did not come up
    // in time. Callers tell an offline PC from a peer that answered badly by this one code.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      ec = ErrorCode::kUnreachable;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      ec = connected ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnreachable;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      ec = ErrorCode::kInvalidArgument;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      text = "too many redirects";
      break;
    // Reset, an empty reply or a body cut short: the peer is no longer there.
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      ec = ErrorCode::kPeerDown;
      break;
    default:
      break;
  }
  return Error(ec, fmt::format("{} {}: {}", req.method, redactURL(req.url), lowerFirst(text)));
}

// Sets every option of one request on a freshly reset easy handle. `headers` must outlive the
// transfer.
void configure(CURL* e, Transfer& t, curl_slist*& headers, char* errbuf) {
  const HttpRequest& req = *t.req;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.maxRedirects)));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLimit.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
  curl_easy_setopt(e, CURLOPT_SHARE, CurlGlobal::get().share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyPiece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // An empty proxy turns off the one the environment names. Otherwise loopback, unspecified and
  // localhost hosts are exempt on every hop: a proxy would reach its own machine, not this one,
  // and would see what the request carries.
  // libcurl's own no-proxy match misses some spellings of this machine (an IPv4-mapped IPv6
  // address), so the first hop is also decided by the parsed host.
  if (req.direct || urlNamesLocalPort(req.url.c_str(), 0)) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
  }
  if (req.refusedLocalPort > 0) t.proxied = proxyInEnvironment();
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &beforeRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  bool hasAgent = false;
  for (const auto& [name, value] : req.headers) {
    if (equalFoldASCII(name, "User-Agent")) hasAgent = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!hasAgent) curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());

  bool sendsBody = !req.body.empty() || t.bodyFile != nullptr ||
                   equalFoldASCII(req.method, "POST") || equalFoldASCII(req.method, "PUT") ||
                   equalFoldASCII(req.method, "PATCH");
  if (isHead(req)) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t.bodyFile != nullptr) {
    // A POST whose body libcurl asks for piece by piece.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t.bodyFile->info().size));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onBodyRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onBodySeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    headers = curl_slist_append(headers, "Expect:");
    if (!equalFoldASCII(req.method, "POST"))
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    if (!equalFoldASCII(req.method, "POST"))
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (!equalFoldASCII(req.method, "GET")) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

const std::string& userAgent() {
  static const std::string ua = std::string("Tavrin/") + TAVRIN_VERSION;
  return ua;
}

struct HttpClient::Impl {
  mutable std::mutex mu;
  // Guarded by mu: idle slots per origin, oldest first.
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  size_t idleTotal = 0;

  // Takes an idle slot for `origin` or makes a new one. Expired slots are closed outside the lock.
  std::unique_ptr<Conn> checkout(const std::string& origin) {
    std::vector<std::unique_ptr<Conn>> expired;
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      pruneLocked(expired);
      auto it = idle.find(origin);
      if (it != idle.end() && !it->second.empty()) {
        c = std::move(it->second.back());
        it->second.pop_back();
        --idleTotal;
      }
    }
    if (!c) c = std::make_unique<Conn>();
    return c;
  }

  void checkin(const std::string& origin, std::unique_ptr<Conn> c) {
    std::vector<std::unique_ptr<Conn>> dropped;
    c->idleSince = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      pruneLocked(dropped);
      auto& list = idle[origin];
      list.push_back(std::move(c));
      ++idleTotal;
      if (list.size() > kMaxIdlePerHost) {
        dropped.push_back(std::move(list.front()));
        list.erase(list.begin());
        --idleTotal;
      }
      while (idleTotal > kMaxIdleTotal) {
        // Drop the oldest slot of any origin.
        auto oldest = idle.end();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
          if (!it->second.empty() &&
              (oldest == idle.end() ||
               it->second.front()->idleSince < oldest->second.front()->idleSince)) {
            oldest = it;
          }
        }
        dropped.push_back(std::move(oldest->second.front()));
        oldest->second.erase(oldest->second.begin());
        --idleTotal;
      }
    }
  }

  void pruneLocked(std::vector<std::unique_ptr<Conn>>& out) {
    auto limit = std::chrono::steady_clock::now() - kIdleLimit;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      while (!list.empty() && list.front()->idleSince < limit) {
        out.push_back(std::move(list.front()));
        list.erase(list.begin());
        --idleTotal;
      }
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) { CurlGlobal::get(); }
HttpClient::~HttpClient() = default;

size_t HttpClient::idleCountForTest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idleTotal;
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req,
                                      const HttpHandlers* handlers) {
  if (ctx.done()) return fail(*ctx.err());
  std::string origin = originOf(req.url);
  if (origin.empty()) {
    return fail(
        Error::invalid(fmt::format("{} {}: not an absolute URL", req.method, redactURL(req.url))));
  }
  std::unique_ptr<Conn> conn = impl_->checkout(origin);
  CURL* e = conn->easy;
  CURLM* m = conn->multi;
  curl_easy_reset(e);

  Transfer t;
  t.req = &req;
  t.handlers = handlers;
  t.easy = e;
  std::optional<FileReader> bodyFile;
  if (!req.bodyFile.empty()) {
    auto opened = FileReader::openNoFollow(req.bodyFile);
    if (!opened) {
      impl_->checkin(origin, std::move(conn));
      return fail(opened.error().wrap(fmt::format("{} {}", req.method, redactURL(req.url))));
    }
    bodyFile = std::move(*opened);
    t.bodyFile = &*bodyFile;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  configure(e, t, headers, errbuf);

  std::optional<Error> abortErr;
  CURLcode result = CURLE_OK;
  bool finished = false;
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    curl_slist_free_all(headers);
    return fail(Error::internal("http client: cannot start transfer"));
  }
  DoneWatch watch = ctx.onDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  t.awaitSince = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      abortErr = Error::internal("http client: transfer loop failed");
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.done()) {
      abortErr = *ctx.err();
      break;
    }
    auto now = std::chrono::steady_clock::now();
    int waitMs = 1000;
    if (!t.headDone) {
      if (!t.requestSent) {
        // The header clock starts once the request is out; connecting has its own limit.
        long sent = 0;
        curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &sent);
        if (sent > 0) t.requestSent = true;
        t.awaitSince = now;
        waitMs = 50;
      } else if (req.headerTimeout.count() > 0) {
        auto deadline = t.awaitSince + req.headerTimeout;
        if (now >= deadline) {
          abortErr = Error(ErrorCode::kDeadlineExceeded,
                           fmt::format("{} {}: timeout awaiting response headers", req.method,
                                       redactURL(req.url)));
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count() + 1));
      }
    } else if (req.lowSpeedTime.count() > 0) {
      // The mark moves on once a whole window's worth of bytes has come since it; a window that
      // passes without them averaged under the limit.
      int64_t enough = std::max<int64_t>(1, req.lowSpeedBytes * req.lowSpeedTime.count() / 1000);
      if (t.bodyBytes - t.speedMarkBytes >= enough) {
        t.speedMarkAt = now;
        t.speedMarkBytes = t.bodyBytes;
      }
      auto deadline = t.speedMarkAt + req.lowSpeedTime;
      if (now >= deadline) {
        abortErr = Error(ErrorCode::kDeadlineExceeded,
                         fmt::format("{} {}: transfer stalled (under {} bytes/s for {:g} s)",
                                     req.method, redactURL(req.url), req.lowSpeedBytes,
                                     std::chrono::duration<double>(req.lowSpeedTime).count()));
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count() + 1));
    }
    curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  watch.reset();
  curl_multi_remove_handle(m, e);
  curl_slist_free_all(headers);

  std::optional<Error> err = abortErr;
  if (!err && t.refusedURL) {
    err = Error(ErrorCode::kPermissionDenied,
                fmt::format("{} {}: refusing to connect to local port {}", req.method,
                            redactURL(*t.refusedURL), req.refusedLocalPort));
  }
  if (!err && t.handlerError) err = t.handlerError;
  if (!err && t.bodyError) {
    err = t.bodyError->wrap(fmt::format("{} {}", req.method, redactURL(req.url)));
  }
  if (!err && t.tooLarge) {
    err = Error(ErrorCode::kTooLarge, fmt::format("{} {}: answer body over {} bytes", req.method,
                                                  redactURL(req.url), req.maxBodyBytes));
  }
  if (!err && finished && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped)) {
    err = transportError(req, result, errbuf, t.connected);
  }
  if (!err && !t.headDone) {
    err = Error(ErrorCode::kPeerDown, fmt::format("{} {}: connection closed before an answer",
                                                  req.method, redactURL(req.url)));
  }
  if (err) return fail(std::move(*err));  // the slot is dropped with its connection
  t.resp.stopped = t.stopped;
  if (t.resp.status >= 300 && t.resp.status < 400 && t.resp.redirectUrl.empty()) {
    // libcurl works the target out from Location only once the answer is complete.
    char* redir = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redir) == CURLE_OK && redir) {
      t.resp.redirectUrl = redir;
    }
  }
  impl_->checkin(origin, std::move(conn));
  return std::move(t.resp);
}

HttpClient& httpClient() {
  static HttpClient* c = new HttpClient();  // never freed: transfers may run during exit
  return *c;
}

}  // namespace tavrin
