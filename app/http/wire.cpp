/*
 * Turns the bytes of a connection into request heads and bodies. ConnIO keeps what was received
 * but not consumed, with `pos` marking where reading goes on; readHead stops right after the blank
 * line, and ConnBody takes the body from that same place. A body therefore has to be read or
 * drained to its end before readHead is called again on the connection. When a body read fails,
 * the error is kept and `broken` is set, because the place within the framing is then lost.
 */
#include <algorithm>
#include <cctype>

#include "base/decoding.h"
#include "base/text.h"
#include "http/wire_internal.h"
#include "platform/tcp_socket.h"

namespace tavrin::http_internal {

namespace {
// Limits the lines read for a chunked body: the size line, the line end after the data and each
// trailer field.
constexpr size_t kMaxChunkLine = 4096;
// Unread body left by a handler is read and dropped up to this much to keep the connection;
// beyond it the connection is closed instead.
constexpr size_t kDrainLimit = 256 * 1024;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// all_of is true for an empty range, so the empty name needs its own test.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

}  // namespace

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Looks through each field called `name`, not just the first, and each comma-separated part of it.
// The value "keep-alive, Upgrade" matches both "upgrade" and "Keep-Alive".
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h.fields()) {
    if (!equalFoldASCII(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (equalFoldASCII(trimOWS(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<uint64_t> parseDecimal(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop cannot overflow. Leading
  // zeros count towards the 18.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Consumed bytes are dropped when nothing is left unread or once they reach kReadChunk, which
// saves moving the rest on every call. Offsets into buf that a caller holds must then be lowered
// by as much as pos fell, and views into buf do not survive the call.
Result<bool> ConnIO::fill(std::optional<SteadyTime> deadline) {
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
  // Cuts the buffer back to what really arrived, on failure too; otherwise the unused room would
  // be taken for received bytes.
  buf.resize(old + (n ? *n : 0));
  if (!n) return fail(n.error());
  return *n > 0;
}

// Worked out afresh for each wait, so it limits the silence between bytes and not the time a whole
// body takes.
std::optional<SteadyTime> ConnIO::idleDeadline() const {
  if (readIdle.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + readIdle;
}

// Gives buffered bytes without touching the socket, even if fewer than n. With an empty buffer it
// receives straight into `out`. Unlike in fill, the end of the stream is an error here, since
// callers ask only while the framing promises more.
Result<size_t> ConnIO::readSome(char* out, size_t n) {
  if (buffered() > 0) {
    size_t k = std::min(n, buffered());
    std::copy_n(buf.data() + pos, k, out);
    pos += k;
    return k;
  }
  auto got = recvSome(fd, out, n, idleDeadline());
  if (!got) return fail(got.error());
  if (*got == 0) return fail(Error::io("unexpected EOF"));
  return *got;
}

Result<std::string> ConnIO::readLine(size_t max) {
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
    // These bytes hold no line end, so the next search starts behind them.
    scan = buf.size();
    size_t before = pos;
    auto more = fill(idleDeadline());
    // For example, with pos 20000 and 20010 bytes in buf, fill drops the first 20000, and scan
    // goes from 20010 to 10.
    scan -= before - pos;  // fill may move the unread bytes to the front
    if (!more) return fail(more.error());
    if (!*more) return fail(Error::io("unexpected EOF"));
  }
}

namespace {

// Works on views into `text` and copies into the Head only what has passed its checks. Lines may
// end in LF or CR LF.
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
  // The target ends at the second space. In "GET /a b HTTP/1.1" the version would read "b
  // HTTP/1.1", which is answered with 400.
  size_t sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad;
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = rl.substr(sp2 + 1);
  if (!isToken(method)) return bad;
  // Only targets that begin with a slash are taken; "*" and absolute URLs get 400.
  if (target.empty() || target.front() != '/') return bad;
  for (char c : target) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad;
  }
  if (proto == "HTTP/1.1") {
    h.minor = 1;
  } else if (proto == "HTTP/1.0") {
    h.minor = 0;
  } else if (proto.size() == 8 && proto.starts_with("HTTP/") && proto[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(proto[5])) &&
             std::isdigit(static_cast<unsigned char>(proto[7]))) {
    // A well-formed but different version, such as "HTTP/2.0", gets 505; anything else, such as
    // "HTTP/1.10", gets 400.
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
      // Only a CR right before the LF was stripped, so one found here stands inside the value.
      if (c == '\0' || c == '\r' || c == '\n') return bad;
    }
    h.headers.add(name, value);
  }
  return h;
}

}  // namespace

// `deadline` is one fixed moment for the whole head, so a client sending a byte now and then
// cannot stretch it.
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
    // Looks for an LF followed by LF or CR LF; `end` is one past the blank line. For "GET /
    // HTTP/1.1" plus two CR LF at the buffer's start, the LF is at 15 and end is 18.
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
      if (end - io.pos > kMaxHeadBytes) return std::unexpected(HeadFailure{431});
      auto head = parseHead(std::string_view(io.buf).substr(io.pos, end - io.pos));
      io.pos = end;
      return head;
    }
    if (io.buffered() > kMaxHeadBytes) return std::unexpected(HeadFailure{431});
    // Rescan the last bytes, which may hold the start of the blank line.
    scan = io.buf.size() >= 2 ? io.buf.size() - 2 : 0;
    size_t before = io.pos;
    auto more = io.fill(deadline);
    // If the buffer was wholly consumed, fill drops more bytes than scan counts; the test keeps
    // the unsigned subtraction from wrapping.
    scan = scan >= before - io.pos ? scan - (before - io.pos) : 0;
    if (!more || !*more) return std::unexpected(HeadFailure{0});
  }
}

// A length of 0 becomes kNone, so such a body never triggers beforeFirstRead. For kChunked
// `length` must be 0, since left_ counts the rest of the current chunk and no size line has been
// read yet.
ConnBody::ConnBody(ConnIO& io, Mode mode, uint64_t length, std::function<void()> beforeFirstRead)
    : io_(io), mode_(mode), left_(length), beforeFirstRead_(std::move(beforeFirstRead)) {
  if (mode_ == Mode::kLength && left_ == 0) mode_ = Mode::kNone;
}

Result<size_t> ConnBody::read(char* out, size_t n) {
  if (error_) return fail(*error_);
  if (mode_ == Mode::kNone || done_ || n == 0) return size_t{0};
  if (beforeFirstRead_) {
    // Moved out and cleared before the call so that it runs once; a moved-from std::function is
    // not guaranteed to be empty.
    auto f = std::move(beforeFirstRead_);
    beforeFirstRead_ = nullptr;
    f();
  }
  auto r = mode_ == Mode::kLength ? readLength(out, n) : readChunked(out, n);
  if (!r) {
    error_ = r.error().is(ErrorCode::kDeadlineExceeded)
                 ? Error(ErrorCode::kDeadlineExceeded, "request body stalled")
                 : r.error();
    io_.broken = true;
    return fail(*error_);
  }
  return r;
}

bool ConnBody::drainable() const {
  if (mode_ == Mode::kNone || done_) return true;
  if (beforeFirstRead_ || error_) return false;
  // The rest of an unfinished chunked body has no known size, so it does not count as drainable.
  return mode_ == Mode::kLength && left_ <= kDrainLimit;
}

bool ConnBody::drain() {
  if (mode_ == Mode::kNone || done_) return true;
  if (beforeFirstRead_ || error_) return false;  // the client still holds the body back
  char buf[kReadChunk];
  size_t total = 0;
  // The total is checked before each read, so the last one may pass the limit by less than one
  // buffer.
  while (!done_ && total < kDrainLimit) {
    auto n = read(buf, sizeof buf);
    if (!n) return false;
    total += *n;
  }
  return done_;
}

Result<size_t> ConnBody::readLength(char* out, size_t n) {
  // Never asks for more than left_, because the bytes after it belong to the next request. Taking
  // the minimum in 64 bits keeps a large length intact where size_t is narrower.
  auto got = io_.readSome(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
  if (!got) return got;
  left_ -= *got;
  if (left_ == 0) done_ = true;
  return got;
}

// Each call returns data of the current chunk or moves on to the next size line. For "5", "hello",
// "0" and a blank line, the first call reads the size and gives up to 5 bytes; once those are out,
// the next call takes the line end, the 0 and the blank line and returns 0.
Result<size_t> ConnBody::readChunked(char* out, size_t n) {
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
    // Extensions after ";" are ignored: "1A;x=y" is a chunk of 26 bytes.
    sizeText = trimOWS(sizeText.substr(0, sizeText.find(';')));
    // Fifteen hex digits are 60 bits, so the size cannot overflow.
    if (sizeText.empty() || sizeText.size() > 15)
      return fail(Error::invalid("malformed chunked encoding"));
    uint64_t size = 0;
    for (char c : sizeText) {
      int d = hexDigitValue(c);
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
      // Set only after the trailers are consumed, so that the connection stands at the next
      // request.
      done_ = true;
      return size_t{0};
    }
    left_ = size;
  }
}

}  // namespace tavrin::http_internal
