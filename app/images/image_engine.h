// The image-server record: the one local image server process and whether the model server was
// stopped to make room for it. So far it carries what the brain gate uses: the swap flags and the
// count of drawings in flight; the server process itself comes with image generation.
// One process-wide instance; thread-safe: mu_ guards every field but `swapping`.
#pragma once

#include <atomic>
#include <mutex>

#include "core/context.h"

namespace tavrin {

class ImgEngine {
 public:
  // Set while a drawing is taking over the memory (set and cleared by brainStepAside); read
  // without the lock on every chat request, hence atomic.
  std::atomic<bool> swapping{false};

  struct SwapView {
    bool swapped = false;  // the model server was stopped to make room for drawing
    int busy = 0;          // drawings in flight
  };
  // `swapped` and `busy`, read together under the lock.
  SwapView swapView();

  // Whether the local model server was stopped to make room for drawing.
  bool isSwapped();
  // Marks the model server as stopped for drawing (brainStepAside, holding the brain lock).
  void markSwapped();
  // Whether an image-engine install runs.
  bool installing();

  // A drawing starts / ends: `busy` up and down (never below 0).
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
};

// The one record, created on first use and never freed.
ImgEngine& imageEngine();

// Every 15 s: stops an idle image server. Runs until `ctx` ends; start-up starts it once.
void imageIdleLoop(const Context& ctx);

}  // namespace tavrin
