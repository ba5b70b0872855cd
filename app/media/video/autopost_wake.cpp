/*
 * Keeps one heap-allocated channel that is never destroyed, so wakes during exit stay valid.
 */
#include "media/video/autopost_wake.h"

namespace tavrin {

Channel<bool>& autopostKick() {
  static auto* ch = new Channel<bool>(1);
  return *ch;
}

void autopostSoon() { autopostKick().trySend(true); }

}  // namespace tavrin
