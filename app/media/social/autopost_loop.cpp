/*
 * Waits for a kick or the pace's wake time, then runs one posting pass, until the context ends; an
 * exception from a pass is logged and the loop continues.
 */
#include "media/social/autopost_loop.h"

#include <chrono>

#include "base/channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "media/social/autopost.h"
#include "media/social/reels.h"
#include "media/video/autopost_wake.h"

namespace tavrin {

void autopostLoop(const Context& ctx) {
  while (!ctx.done()) {
    autopostKick().recvUntil(ctx, std::chrono::steady_clock::now() + socialPace().wake);
    if (ctx.done()) return;
    try {
      autopostPass(ctx);
    } catch (const std::exception& e) {
      logf("[social] internal error: {}", e.what());
    }
  }
}

}  // namespace tavrin
