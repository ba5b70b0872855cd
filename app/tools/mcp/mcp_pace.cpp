#include "tools/mcp/mcp_pace.h"

#include <mutex>

namespace tavrin {
namespace {

std::mutex& paceMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

MCPPace& paceRecord() {  // guarded by paceMu()
  static auto* p = new MCPPace();
  return *p;
}

}  // namespace

MCPPace mcpPace() {
  std::lock_guard lock(paceMu());
  return paceRecord();
}

void setMCPPaceForTest(const MCPPace& pace) {
  std::lock_guard lock(paceMu());
  paceRecord() = pace;
}

}  // namespace tavrin
