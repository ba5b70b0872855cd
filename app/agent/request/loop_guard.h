// The loop guard: tells the stream reader where to cut an answer that has turned into an endless
// repetition of its own lines, keeping what came before the loop. Pure functions over the answer
// text, linear in its length; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin {

// A line that counts for loop detection: its key and the byte offset where it starts.
struct LoopLine {
  std::string text;
  size_t pos = 0;
};

// The answer's length to keep: 0 means no loop (go on); n > 0 means keep the first n bytes and
// stop. Nothing is cut below 1400 bytes, nor when fewer than 200 bytes would remain.
size_t loopCut(std::string_view text);

struct RepeatStart {
  size_t start = 0;  // offset of the trailing loop's first line; 0: no loop
  int heavy = 0;     // how many of the last 16 lines occur 3 or more times
};

// loopCut for a text that only grows (a streamed answer), checked again and again: each check
// gives what loopCut(text) gives, but the lines already complete are read only once, so checking
// every few hundred bytes stays linear in the answer's length. One per answer; not thread-safe.
class LoopWatch {
 public:
  // REQUIRES: `text` begins with the text of the previous call (of check or scan).
  size_t check(std::string_view text);
  // firstRepeatLine of `text`, reading only the lines that completed since the last call.
  RepeatStart scan(std::string_view text);

 private:
  struct Seen {
    size_t first = 0;  // index of the line's first occurrence
    int count = 0;
  };
  void add(std::string key, size_t pos);
  void removeLast();
  RepeatStart repeatStart() const;

  std::vector<LoopLine> lines_;  // substantive lines, the trailing partial one last while checking
  std::unordered_map<std::string, Seen> seen_;
  size_t done_ = 0;  // where the next incomplete line starts
  // The partial line's ASCII letters and digits counted so far, and up to where. Each such byte
  // stays one byte in a key, so a partial line with more of them than the longest key cannot
  // repeat an earlier line and is not normalised at all.
  size_t tailAlnum_ = 0;
  size_t tailScanned_ = 0;
  size_t maxKey_ = 0;
};

// The lines (split at "\n") that, trimmed, are longer than 13 bytes and do not begin with a code
// fence, keyed by normLoopLine.
std::vector<LoopLine> substantiveLines(std::string_view text);

// Where the trailing loop starts: needs 24 substantive lines, 10 of the last 16 repeating an
// earlier line.
RepeatStart firstRepeatLine(std::string_view text);

// The length to keep when cutting at `cut`: an open code block goes too, as do up to two lead-in
// lines (ending in ":" or ":**", or headings) before the cut. 0 when `cut` is not inside the text
// or fewer than 200 bytes would remain.
size_t trimLoop(std::string_view text, size_t cut);

// The line's words joined with one blank, lower-cased.
std::string normLoopLine(std::string_view line);

}  // namespace tavrin
