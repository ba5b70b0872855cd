/*
 * Cuts a stream of pieces into lines, keeping just the unfinished line between calls; once a feed
 * ends the splitting, that answer is stored and repeated.
 */
#include "base/body_lines.h"

namespace tavrin {

BodyLines::Fed BodyLines::feed(std::string_view piece,
                                     const std::function<bool(std::string_view)>& onLine) {
  if (ended_) return *ended_;
  // Only the new piece is searched: the pending part holds no line end.
  for (size_t from = 0;;) {
    const size_t nl = piece.find('\n', from);
    const std::string_view part =
        piece.substr(from, nl == std::string_view::npos ? nl : nl - from);
    searched_ += part.size() + (nl == std::string_view::npos ? 0 : 1);
    // Checked before appending, so the pending part never outgrows the limit: with a limit of 8, 4
    // + 4 bytes pass and 5 + 5 do not.
    if (pending_.size() + part.size() > maxLine_) {
      pending_.clear();
      // clear() alone may keep the buffer's memory.
      pending_.shrink_to_fit();
      ended_ = Fed::kTooLong;
      return *ended_;
    }
    if (nl == std::string_view::npos) {
      pending_.append(part);
      return Fed::kMore;
    }
    bool goOn;
    if (pending_.empty()) {
      goOn = onLine(part);
    } else {
      pending_.append(part);
      goOn = onLine(pending_);
      pending_.clear();
    }
    if (!goOn) {
      ended_ = Fed::kStopped;
      return *ended_;
    }
    from = nl + 1;
  }
}

std::string BodyLines::takeRest() {
  std::string rest = std::move(pending_);
  // A moved-from string has no promised content, so it is emptied explicitly.
  pending_.clear();
  return rest;
}

}  // namespace tavrin
