// Error: the one error value of the program. Fallible functions return
// std::expected<T, Error>. An Error carries a code to branch on and a short lowercase text that
// each layer wraps once with what it was doing ("reading settings: permission denied").
// Plain value type; safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavrin {

enum class ErrorCode {
  kUnknown,
  kInvalidArgument,  // bad input from a user, a file or a peer
  kNotFound,         // a file, record or route that does not exist
  kAlreadyExists,
  kPermissionDenied,
  kConflict,  // busy, or the state does not allow the request
  // A peer or service that failed or is not running (an error answer, a TLS failure).
  kUnavailable,
  // The peer was never reached: its name or the proxy's did not resolve, or the connection was
  // refused, had no route or timed out before it was made. Never an answer with an error status.
  kUnreachable,
  // The peer dropped the connection before its answer was whole, or said it is restarting (503).
  kPeerDown,
  kCanceled,          // the Context was cancelled
  kDeadlineExceeded,  // the Context's deadline or a time limit passed
  kTooLarge,          // a body or file over its cap
  kIO,                // a read, write or system call failed
  kInternal,          // a bug or an unexpected exception
};

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error invalid(std::string m) { return {ErrorCode::kInvalidArgument, std::move(m)}; }
  static Error notFound(std::string m) { return {ErrorCode::kNotFound, std::move(m)}; }
  static Error io(std::string m) { return {ErrorCode::kIO, std::move(m)}; }
  static Error internal(std::string m) { return {ErrorCode::kInternal, std::move(m)}; }
  static Error unavailable(std::string m) { return {ErrorCode::kUnavailable, std::move(m)}; }
  static Error conflict(std::string m) { return {ErrorCode::kConflict, std::move(m)}; }
  static Error canceled() { return {ErrorCode::kCanceled, "context canceled"}; }
  static Error deadline() { return {ErrorCode::kDeadlineExceeded, "context deadline exceeded"}; }

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool is(ErrorCode c) const { return code_ == c; }

  // Returns the same error with "context: " put in front of its text; the code is kept.
  Error wrap(std::string_view context) const {
    std::string m;
    m.reserve(context.size() + 2 + message_.size());
    m.append(context).append(": ").append(message_);
    return {code_, std::move(m)};
  }

 private:
  ErrorCode code_ = ErrorCode::kUnknown;
  std::string message_;
};

// The failed side of a std::expected, for `return fail(err.wrap("reading x"));`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(ErrorCode c, std::string m) {
  return std::unexpected<Error>(Error(c, std::move(m)));
}

template <typename T = void>
using Result = std::expected<T, Error>;

}  // namespace tavrin
