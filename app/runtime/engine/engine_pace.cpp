/*
 * Keeps one guarded, process-wide record of timings, which holds the struct's defaults until a
 * test replaces it.
 */
#include "runtime/engine/engine_pace.h"

#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<EnginePace>& paceSlot() {
  static auto* p = new Guarded<EnginePace>();
  return *p;
}

}  // namespace

EnginePace enginePace() { return paceSlot().get(); }

void setEnginePaceForTest(const EnginePace& pace) { paceSlot().set(pace); }

}  // namespace tavrin
