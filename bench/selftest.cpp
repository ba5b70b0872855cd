// Self-test figures against the real model server (started by bench/selftest with one slot,
// reached through TAVRIN_ENGINE_URL):
//  - the wall time of one full self-test (eight exam items);
//  - the time to the first streamed chunk of a user request that starts in the middle of an exam
//    item (the user turn is counted in, so the self-test stops before its next item) beside the
//    same request on an idle server, and when the self-test returns after the turn began.
// Goal: the turn waits at most for the item in flight, under a quarter of the full self-test.
// Usage: tavrin_bench_selftest <model server URL> [rounds (3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/request/user_first.h"
#include "agent/upkeep/growth.h"
#include "base/context.h"
#include "base/thread_start.h"
#include "bench_result.h"
#include "first_chunk.h"
#include "store/settings.h"

using namespace tavrin;
using namespace tavrin::bench;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavrin_bench_selftest <model server URL> [rounds]\n");
    return 2;
  }
  const std::string base = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  initSettings();
  updateSettings([](Settings& s) { s.model_id = "mini"; });

  std::vector<double> full;
  int score = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    auto run = selfTest(Context());
    full.push_back(msSince(t));
    if (!run) {
      std::fprintf(stderr, "self-test: %s\n", run.error().message().c_str());
      return 1;
    }
    score = run->score;
  }
  const double fullMs = median(full);
  const double itemMs = fullMs / 8;
  std::printf("one full self-test (8 items): median %.0f ms over %d runs (last score %d/8)\n",
              fullMs, rounds, score);

  std::vector<double> idle, during, ended;
  int interrupted = 0;
  for (int r = 0; r < rounds; ++r) {
    idle.push_back(firstChunk(base, Clock::now()));

    // The user's request in the middle of an item (item 2, 3, 4, ... by round).
    std::string outcome;
    std::thread exam = startThread([&] {
      auto run = selfTest(Context());
      outcome = run ? "finished" : run.error().message();
    });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(itemMs * (1.5 + r % 6)));
    auto start = Clock::now();
    onUserTurn(true);
    during.push_back(firstChunk(base, start));
    exam.join();
    ended.push_back(msSince(start));
    onUserTurn(false);
    if (outcome == "interrupted — you started talking") ++interrupted;
  }
  const double i = median(idle), d = median(during), e = median(ended);
  std::printf("first streamed chunk of a user request, median of %d rounds:\n", rounds);
  std::printf("  on an idle server                          %8.1f ms\n", i);
  std::printf("  started in the middle of an exam item      %8.1f ms\n", d);
  std::printf("  self-test returned after the turn began    %8.1f ms (%d of %d interrupted)\n", e,
              interrupted, rounds);
  std::printf("  wait during the exam / full self-test: %.2f (goal under 0.25): %s\n", d / fullMs,
              d < fullMs / 4 ? "met" : "NOT met");
  bench::printResult({.figure = "first chunk during a self-test",
                      .goal = "< 0.25 of the full self-test",
                      .anchor = "the full self-test",
                      .anchorValue = fullMs,
                      .ours = d,
                      .met = d < fullMs / 4});
  return 0;
}
