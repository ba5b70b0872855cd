/*
 * Defines prewarm and noteSlotUse with empty bodies: calling them changes nothing.
 */
#include "runtime/prompt_cache.h"

namespace tavrin {

void prewarm() {}

void noteSlotUse(const Context&) {}

}  // namespace tavrin
