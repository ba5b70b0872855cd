#include "tests/support/temp_home.h"

#include <chrono>

#include "agent/turn/turn.h"
#include "agent/upkeep/compaction.h"

namespace tavrin {

void waitForHomeWork() {
  waitUntil(
      [] {
        return turnTasksRunningForTest() == 0 &&
               compactionsPendingForTest() == compactionsDueForTest();
      },
      std::chrono::seconds(10));
}

}  // namespace tavrin
