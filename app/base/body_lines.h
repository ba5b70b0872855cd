// BodyLines: the lines of a body that arrives in pieces (server-sent events, JSON lines), handed
// over as each piece completes them. Each byte is searched for a line end once, however the body
// is cut, and a line that lies whole inside one piece is handed over without a copy.
//
//   BodyLines lines(16 << 20);
//   auto fed = lines.feed(piece, [&](std::string_view line) { return handle(line); });
//
// Not thread-safe: one reader's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class BodyLines {
 public:
  enum class Fed {
    kMore,     // every complete line was handed over; the rest waits for the next piece
    kStopped,  // onLine returned false
    kTooLong,  // the unfinished line passed the limit; its bytes are dropped
  };

  // Lines (without their "\n") up to `maxLine` bytes.
  explicit BodyLines(size_t maxLine) : maxLine_(maxLine) {}

  // Hands `onLine` each line that `piece` completes, in order, without its "\n" (a "\r" before it
  // stays). The view is valid only during the call. After kStopped or kTooLong the splitting has
  // ended: later pieces are ignored and get the same answer.
  Fed feed(std::string_view piece, const std::function<bool(std::string_view)>& onLine);

  // The unfinished last line (a body may end without a line end); the splitter is empty after.
  std::string takeRest();

  // Bytes searched for line ends so far: at most the bytes fed.
  size_t searchedBytes() const { return searched_; }

 private:
  const size_t maxLine_;
  std::string pending_;  // the unfinished line: holds no "\n"
  size_t searched_ = 0;
  std::optional<Fed> ended_;  // kStopped or kTooLong once the splitting has ended
};

}  // namespace tavrin
