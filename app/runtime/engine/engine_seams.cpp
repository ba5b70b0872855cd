#include "runtime/engine/engine_seams.h"

namespace tavrin {

void brainAutoUpgrade() {}
void fillEditionPrompts() {}

}  // namespace tavrin
