/*
 * Checks the running engine's variant first, and looks up the selected model's catalog rank only
 * when that isn't "cpu".
 */
#include "runtime/engine/lean_mode.h"

#include "runtime/catalog/catalog.h"
#include "runtime/engine/engine.h"
#include "store/settings.h"

namespace tavrin {

bool isLean() {
  const Json snap = chatEngine().snapshot();
  if (snap.value("variant", "") == "cpu") return true;
  const ModelSpec* row = modelByID(getSettings().model_id);
  return row != nullptr && row->rank <= 25;
}

}  // namespace tavrin
