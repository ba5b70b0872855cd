/*
 * Settles a test home's background work in order: turn work first, because the later steps rely on
 * no turn still running.
 */
#include "tests/support/temp_home.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/instant/answer_memory.h"
#include "agent/turn/turn.h"
#include "agent/upkeep/compaction.h"
#include "runtime/setup/usage.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {

std::string settleHomeWork() {
  const auto turnWorkDone = [] {
    // Compactions found due are not waited for: 2 pending with 2 due counts as done.
    return turnTasksRunningForTest() == 0 && compactionsPendingForTest() == compactionsDueForTest();
  };
  if (!waitUntil(turnWorkDone, std::chrono::seconds(30))) {
    return fmt::format("{} turn tasks; {} chats in compaction, {} of them found due",
                       turnTasksRunningForTest(), compactionsPendingForTest(),
                       compactionsDueForTest());
  }
  // Turns are over, so nothing calls a server or counts a reply any more.
  mcpManager().clearServers();
  waitAnswerWritesForTest();
  flushUsage();
  // Comes after the flush, which still needs the counts.
  resetUsageForTest();
  return "";
}

}  // namespace tavrin
