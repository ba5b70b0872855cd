// Mission preemption against the real model server (started by bench/mission_preempt with one
// slot, reached through TAVRIN_ENGINE_URL): the time to the first streamed chunk of a user request
// that starts while a mission agent turn is generating (the user turn preempts it), beside the
// same request on an idle server, five rounds each. Goal: within 300 ms of each other.
// Usage: tavrin_bench_mission_preempt <model server URL> [rounds (5)]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/request/user_first.h"
#include "base/context.h"
#include "base/ids.h"
#include "bench_result.h"
#include "first_chunk.h"
#include "missions/mission.h"
#include "missions/runner.h"
#include "store/settings.h"
#include "tools/table/tool_table.h"

using namespace tavrin;
using namespace tavrin::bench;

namespace {

Mission plantMission() {
  Mission m;
  m.id = newID();
  m.goal = "Sell hand-made candles online";
  m.name = "candles";
  m.status = MissionStatus::kRunning;
  m.tasks.push_back({.id = "1",
                     .cycle = 1,
                     .title = "Write the shop's story",
                     .agent = "core",
                     .instructions = "Write a long, detailed story of the candle shop, at least "
                                     "2000 words, in plain text. Do not use tools.",
                     .status = TaskStatus::kTodo});
  if (!saveMission(m)) std::exit(1);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavrin_bench_mission_preempt <model server URL> [rounds]\n");
    return 2;
  }
  const std::string base = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  initSettings();
  updateSettings([](Settings& s) {
    s.cloud_boost = "off";
    s.internet_tools = false;
  });
  assembleTools();

  std::vector<double> idle, preempted;
  int paused = 0;
  for (int r = 0; r < rounds; ++r) {
    idle.push_back(firstChunk(base, Clock::now()));

    const Mission m = plantMission();
    std::thread worker([&] { runNextTask(m); });
    while (missionTurn() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Let the turn's request reach the server and start generating.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto start = Clock::now();
    onUserTurn(true);  // the mission turn is cancelled
    preempted.push_back(firstChunk(base, start));
    onUserTurn(false);
    worker.join();
    if (auto after = loadMission(m.id); after && after->tasks[0].status == TaskStatus::kTodo)
      ++paused;
    (void)removeMission(m.id);
  }
  const double a = median(idle), p = median(preempted);
  std::printf("mission turns still generating when preempted: %d of %d\n", paused, rounds);
  std::printf("first streamed chunk of a user request, median of %d rounds:\n", rounds);
  std::printf("  on an idle server                          %8.1f ms\n", a);
  std::printf("  while a mission turn generates (preempted) %8.1f ms\n", p);
  std::printf("  difference %+.1f ms (goal within 300 ms): %s\n", p - a,
              p - a <= 300 ? "met" : "NOT met");
  bench::printResult({.figure = "first chunk, mission turn preempted",
                      .goal = "within 300 ms",
                      .anchor = "on an idle server",
                      .anchorValue = a,
                      .ours = p,
                      .met = p - a <= 300});
  return 0;
}
