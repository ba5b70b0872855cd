// One connection of the HTTP/1.1 server: reads request heads (with the head time limit), frames
// request bodies (Content-Length or chunked, "100 Continue" on first read), runs the handler and
// frames its answer (Content-Length when the handler finishes before anything was sent, chunked
// once it flushes, close-delimited for HTTP/1.0), then keeps the connection for the next request.
#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "core/http_connection_internal.h"
#include "core/http_frame.h"
#include "core/log.h"
#include "platform/tcp_socket.h"

namespace tavrin::http_internal {
namespace {

constexpr size_t kMaxHeadBytes = (size_t{1} << 20) + 4096;
constexpr size_t kSendBufferLimit = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;
// Unread body left by a handler is read and dropped up to this much to keep the connection;
// beyond it the connection is closed instead.
constexpr size_t kDrainLimit = 256 * 1024;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header list `value` holds `token`.
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h.fields()) {
    if (!equalFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (equalFold(trimOWS(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<uint64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The socket plus the bytes read from it but not consumed yet.
struct ConnIO {
  int fd;
  std::string buf;
  size_t pos = 0;
  bool broken = false;  // framing was lost or the socket failed: the connection must end

  size_t buffered() const { return buf.size() - pos; }

  // Reads more bytes. Ok(false) at the end of the stream.
  Result<bool> fill(std::optional<SteadyTime> deadline) {
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos >= kReadChunk) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto n = recvSome(fd, buf.data() + old, kReadChunk, deadline);
    buf.resize(old + (n ? *n : 0));
    if (!n) return fail(n.error());
    return *n > 0;
  }

  // Up to `n` bytes, from the buffer first; fails with "unexpected EOF" at the end of the stream.
  Result<size_t> readSome(char* out, size_t n) {
    if (buffered() > 0) {
      size_t k = std::min(n, buffered());
      std::copy_n(buf.data() + pos, k, out);
      pos += k;
      return k;
    }
    auto got = recvSome(fd, out, n);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(Error::io("unexpected EOF"));
    return *got;
  }

  // One line without its CR LF, at most `max` bytes long.
  Result<std::string> readLine(size_t max) {
    size_t scan = pos;
    for (;;) {
      size_t nl = buf.find('\n', scan);
      if (nl != std::string::npos) {
        std::string line = buf.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffered() > max) return fail(Error::invalid("line too long"));
      scan = buf.size();
      size_t before = pos;
      auto more = fill(std::nullopt);
      scan -= before - pos;  // fill may move the unread bytes to the front
      if (!more) return fail(more.error());
      if (!*more) return fail(Error::io("unexpected EOF"));
    }
  }
};

struct Head {
  std::string method;
  std::string target;
  int minor = 1;
  Headers headers;
};

// A failure while reading a head: `status` 0 ends the connection without an answer.
struct HeadFailure {
  int status = 0;
};

std::expected<Head, HeadFailure> parseHead(std::string_view text) {
  auto bad = std::unexpected(HeadFailure{400});
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.empty()) return bad;
  Head h;
  std::string_view rl = lines[0];
  size_t sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return bad;
  size_t sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad;
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = rl.substr(sp2 + 1);
  if (!isToken(method)) return bad;
  if (target.empty() || target.front() != '/') return bad;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad;
  }
  if (proto == "HTTP/1.1") {
    h.minor = 1;
  } else if (proto == "HTTP/1.0") {
    h.minor = 0;
  } else if (proto.size() == 8 && proto.starts_with("HTTP/") && proto[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(proto[5])) &&
             std::isdigit(static_cast<unsigned char>(proto[7]))) {
    return std::unexpected(HeadFailure{505});
  } else {
    return bad;
  }
  h.method = std::string(method);
  h.target = std::string(target);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) break;
    // A folded continuation line, or a space before the colon, is refused: both are classic ways
    // to make two readers disagree about a request.
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return bad;
    std::string_view name = l.substr(0, colon);
    if (!isToken(name)) return bad;
    std::string_view value = trimOWS(l.substr(colon + 1));
    for (char c : value) {
      if (c == '\0' || c == '\r' || c == '\n') return bad;
    }
    h.headers.add(name, value);
  }
  return h;
}

// Reads one request head. Leading empty lines are skipped.
std::expected<Head, HeadFailure> readHead(ConnIO& io, SteadyTime deadline) {
  size_t scan = io.pos;
  for (;;) {
    while (io.buffered() > 0) {
      if (io.buf.compare(io.pos, 2, "\r\n") == 0) {
        io.pos += 2;
      } else if (io.buf[io.pos] == '\n') {
        io.pos += 1;
      } else {
        break;
      }
    }
    scan = std::max(scan, io.pos);
    size_t end = std::string::npos;
    for (size_t i = io.buf.find('\n', scan); i != std::string::npos; i = io.buf.find('\n', i + 1)) {
      if (i + 1 < io.buf.size() && io.buf[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (i + 2 < io.buf.size() && io.buf[i + 1] == '\r' && io.buf[i + 2] == '\n') {
        end = i + 3;
        break;
      }
    }
    if (end != std::string::npos) {
      auto head = parseHead(std::string_view(io.buf).substr(io.pos, end - io.pos));
      io.pos = end;
      return head;
    }
    if (io.buffered() > kMaxHeadBytes) return std::unexpected(HeadFailure{431});
    // Rescan the last bytes, which may hold the start of the blank line.
    scan = io.buf.size() >= 2 ? io.buf.size() - 2 : 0;
    size_t before = io.pos;
    auto more = io.fill(deadline);
    scan = scan >= before - io.pos ? scan - (before - io.pos) : 0;
    if (!more || !*more) return std::unexpected(HeadFailure{0});
  }
}

void sendSimple(ConnIO& io, int status) {
  std::string body = fmt::format("{} {}", status, statusText(status));
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, statusText(status), body.size(), body);
  [[maybe_unused]] auto r = sendAll(io.fd, out);
}

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ConnIO& io, bool isHead, int minor, bool closeAfter, CancelFn onFail)
      : io_(io), isHead_(isHead), minor_(minor), closeAfter_(closeAfter), onFail_(std::move(onFail)) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (statusSet_) return;
    statusSet_ = true;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }

  bool write(std::string_view data) override {
    if (failed_) return false;
    writeHeader(200);
    written_ += data.size();
    if (!bodyAllowed()) return true;
    pending_.append(data);
    if (pending_.size() >= kSendBufferLimit) return send(false);
    return true;
  }

  bool flush() override {
    if (failed_) return false;
    writeHeader(200);
    return send(false);
  }

  bool canFlush() const override { return true; }

  // Completes the answer after the handler returned.
  void finish() {
    if (failed_) return;
    writeHeader(200);
    send(true);
    // A declared length the handler did not fill leaves the client waiting: end the connection.
    if (declaredLength_ && bodyAllowed() && sentBody_ != *declaredLength_) closeAfter_ = true;
  }

  // A handler threw: answer 500 when nothing was sent yet, else break the connection off so the
  // client sees the answer is incomplete.
  void abort() {
    if (failed_) return;
    if (committed_) {
      failed_ = true;
      io_.broken = true;
      return;
    }
    headers_ = Headers();
    pending_.clear();
    written_ = 0;
    statusSet_ = false;
    writeText(*this, 500, "500 Internal Server Error");
  }

  // Sends "100 Continue" when the handler starts reading a body the client holds back.
  void sendContinue() {
    if (committed_ || failed_) return;
    if (!sendAll(io_.fd, "HTTP/1.1 100 Continue\r\n\r\n")) fail();
  }

  bool failed() const { return failed_; }
  bool mustClose() const { return closeAfter_ || failed_; }

 private:
  bool bodyAllowed() const {
    return !isHead_ && status_ >= 200 && status_ != 204 && status_ != 304;
  }

  void fail() {
    failed_ = true;
    io_.broken = true;
    onFail_();
  }

  std::string buildHead(bool final) {
    headers_.remove("Transfer-Encoding");
    headers_.remove("Connection");
    if (headers_.has("Content-Length")) {
      declaredLength_ = parseDecimal(headers_.get("Content-Length"));
      headers_.remove("Content-Length");
    }
    std::string framing;
    if (status_ < 200 || status_ == 204) {
      declaredLength_.reset();
    } else if (declaredLength_) {
      framing = fmt::format("Content-Length: {}\r\n", *declaredLength_);
    } else if (final) {
      if (!isHead_ || written_ > 0) {
        if (status_ != 304) framing = fmt::format("Content-Length: {}\r\n", written_);
      }
    } else if (!isHead_ && status_ != 304) {
      if (minor_ >= 1) {
        chunked_ = true;
        framing = "Transfer-Encoding: chunked\r\n";
      } else {
        closeAfter_ = true;  // HTTP/1.0: the end of the body is the end of the connection
      }
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
    for (const auto& [k, v] : headers_.fields()) {
      // Header text from handlers never carries line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += framing;
    if (closeAfter_) {
      out += "Connection: close\r\n";
    } else if (minor_ == 0) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool send(bool final) {
    std::string head;
    if (!committed_) {
      head = buildHead(final);
      committed_ = true;
    }
    std::string body;
    if (bodyAllowed() && !pending_.empty()) {
      std::string_view data = pending_;
      if (declaredLength_) {
        // Never send more than declared; the rest would be read as the next answer.
        uint64_t room = *declaredLength_ > sentBody_ ? *declaredLength_ - sentBody_ : 0;
        data = data.substr(0, static_cast<size_t>(std::min<uint64_t>(room, data.size())));
      }
      if (chunked_ && !data.empty()) {
        body = fmt::format("{:x}\r\n", data.size());
        body.append(data);
        body += "\r\n";
      } else {
        body.assign(data);
      }
      sentBody_ += data.size();
    }
    pending_.clear();
    if (final && chunked_) body += "0\r\n\r\n";
    if (head.empty() && body.empty()) return true;
    if (!sendAll(io_.fd, head, body)) {
      fail();
      return false;
    }
    return true;
  }

  ConnIO& io_;
  const bool isHead_;
  const int minor_;
  bool closeAfter_;
  CancelFn onFail_;
  Headers headers_;
  int status_ = 200;
  bool statusSet_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::optional<uint64_t> declaredLength_;
  uint64_t written_ = 0;
  uint64_t sentBody_ = 0;
  std::string pending_;
};

class ConnBody : public BodySource {
 public:
  enum class Mode { kNone, kLength, kChunked };

  ConnBody(ConnIO& io, Mode mode, uint64_t length, ConnWriter* continueVia)
      : io_(io), mode_(mode), left_(length), continueVia_(continueVia) {
    if (mode_ == Mode::kLength && left_ == 0) mode_ = Mode::kNone;
  }

  Result<size_t> read(char* out, size_t n) override {
    if (error_) return fail(*error_);
    if (mode_ == Mode::kNone || done_ || n == 0) return size_t{0};
    if (continueVia_ != nullptr) {
      continueVia_->sendContinue();
      continueVia_ = nullptr;
    }
    auto r = mode_ == Mode::kLength ? readLength(out, n) : readChunked(out, n);
    if (!r) {
      error_ = r.error();
      io_.broken = true;
    }
    return r;
  }

  // Reads and drops what the handler left unread, up to kDrainLimit. True when the connection can
  // carry another request.
  bool drain() {
    if (mode_ == Mode::kNone || done_) return true;
    if (continueVia_ != nullptr || error_) return false;  // the client still holds the body back
    char buf[kReadChunk];
    size_t total = 0;
    while (!done_ && total < kDrainLimit) {
      auto n = read(buf, sizeof buf);
      if (!n) return false;
      total += *n;
    }
    return done_;
  }

 private:
  Result<size_t> readLength(char* out, size_t n) {
    auto got = io_.readSome(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (!got) return got;
    left_ -= *got;
    if (left_ == 0) done_ = true;
    return got;
  }

  Result<size_t> readChunked(char* out, size_t n) {
    for (;;) {
      if (done_) return size_t{0};
      if (left_ > 0) {
        auto got = io_.readSome(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
        if (!got) return got;
        left_ -= *got;
        if (left_ == 0) needCRLF_ = true;
        return got;
      }
      if (needCRLF_) {
        auto line = io_.readLine(kMaxChunkLine);
        if (!line) return fail(line.error());
        if (!line->empty()) return fail(Error::invalid("malformed chunked encoding"));
        needCRLF_ = false;
      }
      auto line = io_.readLine(kMaxChunkLine);
      if (!line) return fail(line.error());
      std::string_view sizeText = *line;
      sizeText = trimOWS(sizeText.substr(0, sizeText.find(';')));
      if (sizeText.empty() || sizeText.size() > 15) return fail(Error::invalid("malformed chunked encoding"));
      uint64_t size = 0;
      for (char c : sizeText) {
        int d = std::isxdigit(static_cast<unsigned char>(c))
                    ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)
                    : -1;
        if (d < 0) return fail(Error::invalid("malformed chunked encoding"));
        size = size * 16 + static_cast<uint64_t>(d);
      }
      if (size == 0) {
        // Trailer fields up to the blank line; they are not kept.
        for (;;) {
          auto t = io_.readLine(kMaxChunkLine);
          if (!t) return fail(t.error());
          if (t->empty()) break;
        }
        done_ = true;
        return size_t{0};
      }
      left_ = size;
    }
  }

  ConnIO& io_;
  Mode mode_;
  uint64_t left_;
  ConnWriter* continueVia_;
  bool done_ = false;
  bool needCRLF_ = false;
  std::optional<Error> error_;
};

// Handles one request whose head was read. Returns true when the connection may carry another.
bool handleOne(ServerCore& core, ConnIO& io, Head& h) {
  // Body framing. Both framings at once, or an unknown coding, could make us and a proxy in front
  // disagree about where the next request starts: refuse them.
  ConnBody::Mode mode = ConnBody::Mode::kNone;
  uint64_t length = 0;
  size_t teCount = h.headers.count("Transfer-Encoding");
  if (teCount > 0) {
    if (h.headers.has("Content-Length")) {
      sendSimple(io, 400);
      return false;
    }
    if (teCount != 1 || !equalFold(h.headers.get("Transfer-Encoding"), "chunked")) {
      sendSimple(io, 501);
      return false;
    }
    mode = ConnBody::Mode::kChunked;
  } else if (h.headers.has("Content-Length")) {
    std::optional<uint64_t> v;
    for (const auto& [k, val] : h.headers.fields()) {
      if (!equalFold(k, "Content-Length")) continue;
      auto n = parseDecimal(val);
      if (!n || (v && *v != *n)) {
        sendSimple(io, 400);
        return false;
      }
      v = n;
    }
    mode = ConnBody::Mode::kLength;
    length = *v;
  }
  if (h.headers.count("Host") > 1) {
    sendSimple(io, 400);
    return false;
  }
  bool expectContinue = false;
  if (h.headers.has("Expect")) {
    if (!equalFold(h.headers.get("Expect"), "100-continue")) {
      sendSimple(io, 417);
      return false;
    }
    expectContinue = h.minor >= 1 && mode != ConnBody::Mode::kNone;
  }
  bool closeAfter = hasToken(h.headers, "Connection", "close") ||
                    (h.minor == 0 && !hasToken(h.headers, "Connection", "keep-alive")) ||
                    core.closing.done();

  Request req;
  req.method = h.method;
  req.target = h.target;
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  req.minorVersion = h.minor;
  req.host = h.headers.get("Host");
  req.headers = std::move(h.headers);
  auto [ctx, cancel] = withCancel(core.cutoff);
  req.ctx = ctx;
  req.closing = core.closing;

  uint64_t watchId = core.watcher ? core.watcher->watch(io.fd, cancel) : 0;
  ConnWriter w(io, req.method == "HEAD", h.minor, closeAfter, cancel);
  ConnBody body(io, mode, length, expectContinue ? &w : nullptr);
  req.setBody(&body);
  try {
    core.handler(req, w);
  } catch (const std::exception& e) {
    logf("[http] {} {}: internal error: {}", req.method, req.path, e.what());
    w.abort();
  } catch (...) {
    logf("[http] {} {}: internal error", req.method, req.path);
    w.abort();
  }
  w.finish();
  if (watchId != 0) core.watcher->unwatch(watchId);
  cancel();
  if (w.mustClose() || io.broken) return false;
  return body.drain() && !io.broken;
}

void serveLoop(ServerCore& core, uint64_t id, ConnIO& io) {
  for (;;) {
    if (!core.setActive(id, false)) return;
    SteadyTime deadline = std::chrono::steady_clock::now() + core.options.headerTimeout;
    auto head = readHead(io, deadline);
    if (!head) {
      if (head.error().status != 0) sendSimple(io, head.error().status);
      return;
    }
    core.setActive(id, true);
    if (!handleOne(core, io, *head)) return;
  }
}

}  // namespace

void runConnection(const std::shared_ptr<ServerCore>& core, uint64_t id, int fd) {
  ConnIO io{fd, {}, 0, false};
  try {
    serveLoop(*core, id, io);
  } catch (const std::exception& e) {
    logf("[http] connection failed: {}", e.what());
  } catch (...) {
  }
  core->removeConn(id);
  closeSocket(fd);
}

}  // namespace tavrin::http_internal
