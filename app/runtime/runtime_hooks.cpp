#include "runtime/runtime_hooks.h"

#include <utility>

#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<RuntimeHooks>& slot() {
  static auto* s = new Guarded<RuntimeHooks>();  // never freed: read by threads until exit
  return *s;
}

}  // namespace

void setRuntimeHooks(RuntimeHooks hooks) { slot().set(std::move(hooks)); }

RuntimeHooks runtimeHooks() { return slot().get(); }

}  // namespace tavrin
