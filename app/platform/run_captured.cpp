#include "platform/run_captured.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace tavrin {

using namespace std::chrono_literals;

namespace {

// Keeps the first and the last bytes of a stream within `cap` in all, and counts what falls
// between; the result joins the two with the cut marker.
class HeadAndTail {
 public:
  explicit HeadAndTail(size_t cap) : headCap_(cap - cap / 2), tailCap_(cap / 2) {}
  void append(std::string_view data) {
    size_t toHead = std::min(data.size(), headCap_ - head_.size());
    head_.append(data.substr(0, toHead));
    data.remove_prefix(toHead);
    if (data.empty()) return;
    tail_.append(data);
    // Trimmed only once twice the tail has gathered, so each byte is moved a bounded number of
    // times.
    if (tail_.size() > 2 * tailCap_ + 65536) trimTail();
  }
  std::string take() {
    trimTail();
    if (cut_ == 0) return std::move(head_) + tail_;
    return std::move(head_) + fmt::format("\n…[truncated {} chars]\n", cut_) + tail_;
  }

 private:
  void trimTail() {
    if (tail_.size() <= tailCap_) return;
    size_t drop = tail_.size() - tailCap_;
    cut_ += drop;
    tail_.erase(0, drop);
  }
  const size_t headCap_;
  const size_t tailCap_;
  std::string head_;
  std::string tail_;
  size_t cut_ = 0;
};

// After the child has ended, at most this much more is read: what it left in the pipe (the
// largest pipe an unprivileged process can have), not what a grandchild keeps writing.
constexpr size_t kDrainAfterExit = 1 << 20;

}  // namespace

CapturedRun runCaptured(SpawnOptions opts, std::chrono::milliseconds limit, size_t maxOutput) {
  return runCaptured(std::move(opts), CaptureRules{.limit = limit, .maxOutput = maxOutput});
}

CapturedRun runCaptured(SpawnOptions opts, const CaptureRules& rules) {
  CapturedRun res;
  opts.output = SpawnOptions::Output::kPipe;
  opts.killWithParent = true;
  auto child = spawnProcess(opts);
  if (!child) {
    res.startError = child.error();
    return res;
  }
  ChildProcess& c = **child;
  HeadAndTail output(rules.maxOutput);
  std::string chunk;
  bool eof = false;
  auto readInto = [&](std::chrono::milliseconds wait) {
    chunk.clear();
    eof = !c.readSome(chunk, wait);
    output.append(chunk);
    res.outputBytes += chunk.size();
    return chunk.size();
  };
  // Reads what is buffered now, never waiting on a grandchild that holds the pipe, and never more
  // than kDrainAfterExit while one keeps writing.
  auto drain = [&] {
    for (size_t budget = kDrainAfterExit; !eof && budget > 0;) {
      size_t n = readInto(0ms);
      if (n == 0) break;
      budget -= std::min(budget, n);
    }
  };
  auto deadline = std::chrono::steady_clock::now() + rules.limit;
  for (;;) {
    if (c.hasExited()) {
      drain();
      if (rules.killGroupAfterExit) c.kill();
      res.status = c.wait();
      res.output = output.take();
      return res;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      res.timedOut = true;
      break;
    }
    if (rules.ctx.done()) {
      res.canceled = true;
      break;
    }
    auto slice = std::min<std::chrono::milliseconds>(left, 20ms);
    if (eof) {
      // Output ends before the exit shows; waiting must not reap, or the group could no longer
      // be signalled.
      c.hasExited(slice);
    } else {
      readInto(slice);
    }
  }
  c.kill();
  c.wait();
  drain();
  res.output = output.take();
  return res;
}

}  // namespace tavrin
