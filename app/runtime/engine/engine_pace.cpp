#include "runtime/engine/engine_pace.h"

#include <mutex>

namespace tavrin {
namespace {

std::mutex& paceMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
EnginePace& paceRecord() {  // guarded by paceMu()
  static auto* p = new EnginePace();
  return *p;
}

}  // namespace

EnginePace enginePace() {
  std::lock_guard lock(paceMu());
  return paceRecord();
}

void setEnginePaceForTest(const EnginePace& pace) {
  std::lock_guard lock(paceMu());
  paceRecord() = pace;
}

}  // namespace tavrin
