#include "media/video/video_loop.h"

#include <chrono>

#include "base/channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "media/video/video_pipeline.h"

namespace tavrin {

using namespace std::chrono_literals;

void videoLoop(const Context& ctx) {
  requeueVoicing();
  while (!ctx.done()) {
    // A fresh 20 s each time; a kick cuts the wait short.
    videoKick().recvUntil(ctx, std::chrono::steady_clock::now() + 20s);
    if (ctx.done()) return;
    try {
      videoPass(ctx);
    } catch (const std::exception& e) {
      logf("[video] internal error: {}", e.what());
    }
  }
}

}  // namespace tavrin
