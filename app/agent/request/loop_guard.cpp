/*
 * Finds the point where a streamed answer begins to repeat its own lines and works out how much of
 * it to keep. LoopWatch turns each complete line into a normalised key and remembers where that
 * key first occurred and how often. After each scan repeatStart judges the last lines, check
 * decides whether the repetition justifies a cut, and trimLoop moves the cut back to a clean
 * ending. The free functions run a fresh LoopWatch over the whole text, so both ways share one set
 * of rules.
 */
#include "agent/request/loop_guard.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

constexpr std::string_view kFence = "```";
constexpr size_t kMinText = 1400;
constexpr size_t kMinLineBytes = 14;
constexpr size_t kMinLines = 24;
constexpr size_t kTail = 16;
constexpr int kMinRepeats = 10;
constexpr int kMinHeavy = 8;
constexpr size_t kWindow = 500;
constexpr size_t kMinKept = 200;
// A last line longer than this counts as prose and is kept, even when it ends with a colon.
constexpr size_t kMaxLeadIn = 159;

// Phrases with which a model closes an answer: a loop right after one is a restart of the answer.
const RE2& signOff() {
  static const RE2* re = new RE2(
      "(?i)(would you like|let me know|want me to|hope (this|that) helps|final answer|feel free "
      "to|good luck|happy building|you're all set|should i |enjoy)");
  return *re;
}

std::string_view trimRightBreaks(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

size_t countFences(std::string_view s) {
  size_t n = 0;
  // Continuing three bytes on keeps matches from overlapping: six backticks in a row count as two
  // fences, not four.
  for (size_t at = s.find(kFence); at != std::string_view::npos; at = s.find(kFence, at + 3)) ++n;
  return n;
}

}  // namespace

std::string normLoopLine(std::string_view line) {
  std::string joined;
  for (std::string_view word : splitFields(line)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  return lowerCase(joined);
}

std::vector<LoopLine> substantiveLines(std::string_view text) {
  std::vector<LoopLine> out;
  size_t start = 0;
  // The "<=" also visits the empty piece after a final line break, which the length test drops;
  // start then passes the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(start, end - start));
    if (line.size() >= kMinLineBytes && !line.starts_with(kFence)) {
      out.push_back({normLoopLine(line), start});
    }
    start = end + 1;
  }
  return out;
}

RepeatStart firstRepeatLine(std::string_view text) { return LoopWatch().scan(text); }

size_t loopCut(std::string_view text) { return LoopWatch().check(text); }

void LoopWatch::add(std::string key, size_t pos) {
  maxKey_ = std::max(maxKey_, key.size());
  // Must run before the push_back: lines_.size() is the index this line is about to get. For a
  // known key try_emplace changes nothing, so `first` stays at the earliest occurrence.
  auto [it, fresh] = seen_.try_emplace(key, Seen{lines_.size(), 0});
  ++it->second.count;
  lines_.push_back({std::move(key), pos});
}

void LoopWatch::removeLast() {
  auto it = seen_.find(lines_.back().text);
  // A key left behind with count 0 would keep its `first`, and a later line with the same text
  // would wrongly pass for a repeat.
  if (--it->second.count == 0) seen_.erase(it);
  lines_.pop_back();
}

RepeatStart LoopWatch::repeatStart() const {
  const size_t n = lines_.size();
  if (n < kMinLines) return {};
  auto repeated = [&](size_t i) { return seen_.at(lines_[i].text).first < i; };
  int repeats = 0, heavy = 0;
  // The 24-line minimum above keeps n - kTail from wrapping below zero.
  for (size_t i = n - kTail; i < n; ++i) {
    if (repeated(i)) ++repeats;
    if (seen_.at(lines_[i].text).count >= 3) ++heavy;
  }
  if (repeats < kMinRepeats) return {};
  size_t candidate = n - 1;
  int gap = 0;
  // Walks back from the end to the earliest repeated line, passing over one or two new lines in a
  // row and stopping at the third. A line's first occurrence is not a repeat, so after 14 plain
  // lines and 20 equal ones the start is index 15, and one copy stays.
  for (size_t i = n; i-- > 0;) {
    if (repeated(i)) {
      candidate = i;
      gap = 0;
    } else if (++gap == 3) {
      break;
    }
  }
  return {lines_[candidate].pos, heavy};
}

RepeatStart LoopWatch::scan(std::string_view text) {
  // Complete lines are read once.
  for (size_t nl = text.find('\n', done_); nl != std::string_view::npos;
       nl = text.find('\n', done_)) {
    std::string_view line = trimSpace(text.substr(done_, nl - done_));
    if (line.size() >= kMinLineBytes && !line.starts_with(kFence)) add(normLoopLine(line), done_);
    done_ = nl + 1;
    tailAlnum_ = 0;
    tailScanned_ = done_;
  }
  for (; tailScanned_ < text.size(); ++tailScanned_) {
    if (std::isalnum(static_cast<unsigned char>(text[tailScanned_]))) ++tailAlnum_;
  }
  // The trailing partial line counts for this scan only. One too long to equal an earlier line
  // gets the key "", which no substantive line has.
  std::string_view tail = trimSpace(text.substr(done_));
  const bool withTail = tail.size() >= kMinLineBytes && !tail.starts_with(kFence);
  if (withTail) {
    const size_t keep = maxKey_;
    add(tailAlnum_ > maxKey_ ? std::string() : normLoopLine(tail), done_);
    // removeLast does not undo maxKey_, so it is restored here. Otherwise a growing partial line
    // would raise the limit itself and be normalised again at each scan.
    maxKey_ = keep;
  }
  RepeatStart r = repeatStart();
  if (withTail) removeLast();
  return r;
}

size_t LoopWatch::check(std::string_view text) {
  if (text.size() < kMinText) return 0;
  RepeatStart r = scan(text);
  if (r.start == 0) return 0;
  size_t from = r.start > kWindow ? r.start - kWindow : 0;
  std::string_view window = text.substr(from, r.start - from);
  // The window ends where the loop starts, so a closing phrase inside the loop does not count. An
  // answer given just twice has no line occurring three times and is cut only after such a phrase.
  if (RE2::PartialMatch(window, signOff()) || r.heavy >= kMinHeavy) return trimLoop(text, r.start);
  return 0;
}

size_t trimLoop(std::string_view text, size_t cut) {
  if (cut == 0 || cut > text.size()) return 0;
  std::string_view before = text.substr(0, cut);
  // An odd number of fences means the last one opened a block that the cut would leave unclosed.
  if (countFences(before) % 2 == 1) before = before.substr(0, before.rfind(kFence));
  std::string_view kept = trimRightBreaks(before);
  for (int i = 0; i < 2; ++i) {
    size_t nl = kept.rfind('\n');
    if (nl == std::string_view::npos || nl < 1) break;
    std::string_view last = trimSpace(kept.substr(nl + 1));
    bool leadIn = last.size() <= kMaxLeadIn &&
                  (last.ends_with(":") || last.ends_with(":**") || last.starts_with("#"));
    if (!leadIn) break;
    kept = trimRightBreaks(kept.substr(0, nl));
  }
  return kept.size() >= kMinKept ? kept.size() : 0;
}

}  // namespace tavrin
