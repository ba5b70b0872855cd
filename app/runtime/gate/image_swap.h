// The image server's share of the brain gate: whether the model server was stopped to make room for
// drawing, and the count of drawings in flight. It lives beside the gate, which reads it on every
// chat request; the image server process itself (images/) comes with image generation and will
// stop through here.
// One process-wide instance; thread-safe: mu_ guards every field but `swapping`.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace tavrin {

class ImgEngine {
 public:
  // Set while a drawing is taking over the memory (set and cleared by brainStepAside); read
  // without the lock on every chat request, hence atomic.
  std::atomic<bool> swapping{false};

  struct SwapView {
    bool swapped = false;  // the model server was stopped to make room for drawing
    int busy = 0;          // drawings in flight
    // The drawing that stepped the server aside has not begun yet (and its hold, asideHold from
    // the step-aside, has not lapsed): the memory is still spoken for.
    bool reserved = false;
  };
  // `swapped`, `busy` and `reserved`, read together under the lock.
  SwapView swapView();

  // Whether the local model server was stopped to make room for drawing.
  bool isSwapped();
  // Marks the model server as stopped for drawing (brainStepAside, holding the brain lock), and
  // holds the memory for the drawing that asked until it calls begin() (or end(), giving up),
  // for at most asideHold: nobody brings the server back in between.
  void markSwapped();
  // Whether an image-engine install runs.
  bool installing();

  // A drawing starts / ends: `busy` up and down (never below 0). Either ends the hold of
  // markSwapped.
  void begin();
  void end();

  // Stops the image server, if any, ends a swap and, when there was one, brings the model server
  // back (restartBrain). Never fails.
  void stop();

 private:
  std::mutex mu_;
  // Guarded by mu_:
  bool swapped_ = false;
  int busy_ = 0;
  bool install_ = false;
  std::chrono::steady_clock::time_point heldUntil_{};  // markSwapped's hold; past: none
};

// The one record, created on first use and never freed.
ImgEngine& imageEngine();

}  // namespace tavrin
