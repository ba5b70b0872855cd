#include "agent/watchdog.h"

namespace tavrin {

void watchdogRestart() {}

}  // namespace tavrin
