#include "http/state_broadcast.h"

namespace tavrin {

void broadcastState() {}

}  // namespace tavrin
