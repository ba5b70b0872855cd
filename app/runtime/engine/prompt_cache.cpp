#include "runtime/engine/prompt_cache.h"

namespace tavrin {

void prewarm() {}

void noteSlotUse(const Context&) {}

const void* slotOwnerKey() {
  static const char key = 0;
  return &key;
}

}  // namespace tavrin
