/*
 * Gives start-up an edition-prompt call that does nothing.
 */
#include "runtime/engine/engine_seams.h"

namespace tavrin {

void fillEditionPrompts() {}

}  // namespace tavrin
