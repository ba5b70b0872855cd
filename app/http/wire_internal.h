// Internal to the HTTP server: the wire format of requests. Reading request heads from a
// connection (with the head time limit), HTTP token helpers, and request bodies framed by
// Content-Length or chunked encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/types.h"

namespace tavrin::http_internal {

inline constexpr size_t kReadChunk = 16 * 1024;

std::string_view trimOWS(std::string_view s);
// True when a comma-separated header `name` holds `token` (case-free).
bool hasToken(const Headers& h, std::string_view name, std::string_view token);
// Plain decimal digits (at most 18); nullopt otherwise.
std::optional<uint64_t> parseDecimal(std::string_view s);

// The socket plus the bytes read from it but not consumed yet.
struct ConnIO {
  int fd;
  std::string buf;
  size_t pos = 0;
  bool broken = false;  // framing was lost or the socket failed: the connection must end
  // How long readSome and readLine wait for the next bytes (kDeadlineExceeded after); 0: forever.
  std::chrono::milliseconds readIdle{0};

  size_t buffered() const { return buf.size() - pos; }
  // Reads more bytes. Ok(false) at the end of the stream.
  Result<bool> fill(std::optional<SteadyTime> deadline);
  // Up to `n` bytes, from the buffer first; fails with "unexpected EOF" at the end of the stream.
  Result<size_t> readSome(char* out, size_t n);
  // One line without its CR LF, at most `max` bytes long.
  Result<std::string> readLine(size_t max);

 private:
  std::optional<SteadyTime> idleDeadline() const;
};

struct Head {
  std::string method;
  std::string target;
  int minor = 1;
  Headers headers;
};

// A failure while reading a head: the status to answer, 0 to end the connection silently.
struct HeadFailure {
  int status = 0;
};

// Request heads are refused (431) beyond this many bytes.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Reads and parses one request head, skipping empty lines before it. Fails with 400 (not HTTP),
// 431 (head over kMaxHeadBytes), 505 (another HTTP version) or 0 (end of stream, time limit, read
// error).
std::expected<Head, HeadFailure> readHead(ConnIO& io, SteadyTime deadline);

// A request body on the connection. `beforeFirstRead` (may be empty) runs once before the first
// byte is read: the server sends "100 Continue" there.
class ConnBody : public BodySource {
 public:
  enum class Mode { kNone, kLength, kChunked };

  ConnBody(ConnIO& io, Mode mode, uint64_t length, std::function<void()> beforeFirstRead);
  Result<size_t> read(char* out, size_t n) override;
  // Whether drain() can be expected to keep the connection: nothing is left unread, or a known
  // rest of at most 256 KiB that the client is already sending.
  bool drainable() const;
  // Reads and drops what the handler left unread, up to 256 KiB. True when the connection can
  // carry another request.
  bool drain();

 private:
  Result<size_t> readLength(char* out, size_t n);
  Result<size_t> readChunked(char* out, size_t n);

  ConnIO& io_;
  Mode mode_;
  uint64_t left_;
  std::function<void()> beforeFirstRead_;
  bool done_ = false;
  bool needCRLF_ = false;
  std::optional<Error> error_;
};

}  // namespace tavrin::http_internal
