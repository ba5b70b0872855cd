#include "runtime/engine/brain_upgrade.h"

#include "runtime/catalog/catalog.h"
#include "runtime/hardware/hardware.h"
#include "store/settings.h"

namespace tavrin {

void pinBrainChoice(const std::string& id) {
  // The probe runs before the settings lock is taken: no other work under that lock.
  const bool pinned = id != recommend(detectHardware(false)).id;
  updateSettings([&](Settings& s) { s.brain_pinned = pinned; });
}

// No upgrade run exists yet: nothing to cancel, never switching, the never-run snapshot.
void cancelBrainUpgrade() {}

bool brainSwitching() { return false; }

Json brainUpgradeSnapshot() {
  Json o = Json::object();
  o["note"] = "";
  o["running"] = false;
  o["stage"] = "";
  o["target"] = "";
  return o;
}

}  // namespace tavrin
