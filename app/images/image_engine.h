// The image-server record: the one local image server process and whether the model server was
// stopped to make room for it. One process-wide instance; thread-safe.
#pragma once

#include "core/context.h"

namespace tavrin {

class ImgEngine {
 public:
  // Whether the local model server was stopped to make room for drawing.
  bool isSwapped();
  // Stops the image server, if any, and brings the model server back when it had been swapped
  // out. Never fails.
  void stop();
};

// The one record, created on first use and never freed.
ImgEngine& imageEngine();

// Every 15 s: stops an idle image server. Runs until `ctx` ends; start-up starts it once.
void imageIdleLoop(const Context& ctx);

}  // namespace tavrin
