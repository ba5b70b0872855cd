#include "agent/agent_hooks.h"

#include <utility>

#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<AgentHooks>& slot() {
  static auto* s = new Guarded<AgentHooks>();  // never freed: read by threads until exit
  return *s;
}

}  // namespace

AgentHooks agentHooks() { return slot().get(); }

void setAgentHooks(AgentHooks hooks) { slot().set(std::move(hooks)); }

}  // namespace tavrin
