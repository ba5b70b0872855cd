// A raw HTTP/1.1 client over a loopback socket, for server tests and benchmarks: sends bytes as
// given (malformed requests included) and reads answers with time limits. Not thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.h"
#include "platform/tcp_socket.h"

namespace tavrin {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(int port) {
    auto fd = connectLoopback(port);
    if (fd) fd_ = *fd;
  }
  ~RawConn() { close(); }
  RawConn(RawConn&& o) noexcept { *this = std::move(o); }
  RawConn& operator=(RawConn&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
      buf_ = std::move(o.buf_);
      chunkText_ = std::move(o.chunkText_);
      eof_ = o.eof_;
    }
    return *this;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) closeSocket(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) { return fd_ >= 0 && sendAll(fd_, data).has_value(); }

  // Reads until `needle` is among the unconsumed bytes; consumes through it. Returns what was
  // consumed, or nullopt at the time limit or the end of the stream.
  std::optional<std::string> readUntil(std::string_view needle,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t at = buf_.find(needle);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + needle.size());
        buf_.erase(0, at + needle.size());
        return out;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Reads exactly `n` bytes.
  std::optional<std::string> readBytes(size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Reads one answer head (status line and headers).
  std::optional<RawResponse> readHead(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto head = readUntil("\r\n\r\n", limit);
    if (!head) return std::nullopt;
    RawResponse r;
    std::string_view h = *head;
    if (!h.starts_with("HTTP/1.1 ") || h.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(h.substr(9, 3)));
    size_t line = h.find("\r\n") + 2;
    while (line < h.size()) {
      size_t end = h.find("\r\n", line);
      std::string_view l = h.substr(line, end - line);
      line = end + 2;
      if (l.empty()) break;
      size_t colon = l.find(':');
      std::string_view v = l.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.add(l.substr(0, colon), v);
    }
    return r;
  }

  // Reads one whole answer; `head` answers have no body. The body is framed by Content-Length,
  // chunked encoding, or the end of the connection.
  std::optional<RawResponse> readResponse(
      bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto r = readHead(limit);
    if (!r || head || r->status == 204 || r->status == 304 || r->status < 200) return r;
    if (r->headers.has("Content-Length")) {
      auto b = readBytes(std::stoul(r->headers.get("Content-Length")), limit);
      if (!b) return std::nullopt;
      r->body = *b;
    } else if (r->headers.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto chunk = readChunk(limit);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        r->body += *chunk;
      }
    } else {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (fill(deadline)) {
      }
      if (!eof_) return std::nullopt;
      r->body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // The next chunk of a chunked body; "" for the last one.
  std::optional<std::string> readChunk(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto sizeLine = readUntil("\r\n", limit);
    if (!sizeLine) return std::nullopt;
    size_t n = std::stoul(*sizeLine, nullptr, 16);
    auto data = readBytes(n + 2, limit);
    if (!data) return std::nullopt;
    data->resize(n);
    return data;
  }

  // Reads chunks until their text holds `needle`; returns that text (through the needle; the rest
  // of the chunk is kept for the next call).
  std::optional<std::string> readChunkedUntil(
      std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (;;) {
      size_t at = chunkText_.find(needle);
      if (at != std::string::npos) {
        std::string out = chunkText_.substr(0, at + needle.size());
        chunkText_.erase(0, at + needle.size());
        return out;
      }
      auto c = readChunk(limit);
      if (!c || c->empty()) return std::nullopt;
      chunkText_ += *c;
    }
  }

  // True when the server closes the connection (end of stream or reset) within `limit`.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  // Reads more bytes; false at the deadline or the end of the stream (eof_ set).
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    char tmp[16384];
    auto n = recvSome(fd_, tmp, sizeof tmp, deadline);
    if (!n) {
      if (!n.error().is(ErrorCode::kDeadlineExceeded)) eof_ = true;
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, *n);
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::string chunkText_;
  bool eof_ = false;
};

}  // namespace tavrin
