#include "agent/request/agent_pace.h"

#include <mutex>

namespace tavrin {
namespace {

std::mutex& paceMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
AgentPace& paceRecord() {  // guarded by paceMu()
  static auto* p = new AgentPace();
  return *p;
}

}  // namespace

AgentPace agentPace() {
  std::lock_guard lock(paceMu());
  return paceRecord();
}

void setAgentPaceForTest(const AgentPace& pace) {
  std::lock_guard lock(paceMu());
  paceRecord() = pace;
}

}  // namespace tavrin
