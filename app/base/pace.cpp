/*
 * Reports whether the test-pace environment switch is on, asking at each call.
 */
#include "base/pace.h"

#include "base/env_switches.h"

namespace tavrin {

bool testPace() { return envSwitchOn(EnvSwitch::kTestPace); }

}  // namespace tavrin
