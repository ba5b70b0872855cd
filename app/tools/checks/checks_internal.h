// Helpers shared by the code checkers: line numbers of byte positions and the pattern options.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tavrin::checks_internal {

// The line (1 + the line breaks before it) of byte positions asked mostly in increasing order:
// each call counts only the bytes between the last position and the new one.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  int at(size_t pos) {
    pos = std::min(pos, text_.size());
    const char* b = text_.data();
    if (pos >= pos_) {
      line_ += static_cast<int>(std::count(b + pos_, b + pos, '\n'));
    } else {
      line_ -= static_cast<int>(std::count(b + pos, b + pos_, '\n'));
    }
    pos_ = pos;
    return line_;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Patterns see bytes, not UTF-8: invalid sequences and NUL bytes are ordinary characters, so a
// stray byte does not hide a script block or a lint hit. The patterns themselves are ASCII.
inline RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Calls fn(m) for every match of `pattern` in `text`, from the start, with m[0] the whole match and
// m[1..N] its groups, until fn returns false. Anchors and \b see the bytes before each match.
template <size_t N, typename Fn>
void forEachMatch(std::string_view text, const RE2& pattern, Fn fn) {
  re2::StringPiece piece(text.data(), text.size());
  re2::StringPiece sp[N + 1];
  std::string_view m[N + 1];
  size_t pos = 0;
  while (pos <= text.size() &&
         pattern.Match(piece, pos, text.size(), RE2::UNANCHORED, sp, static_cast<int>(N + 1))) {
    for (size_t k = 0; k <= N; ++k) m[k] = std::string_view(sp[k].data(), sp[k].size());
    if (!fn(m)) return;
    const size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    pos = m[0].empty() ? end + 1 : end;
  }
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace tavrin::checks_internal
