#include "runtime/engine/prompt_cache.h"

namespace tavrin {

void prewarm() {}

void noteSlotUse(const Context&) {}

}  // namespace tavrin
