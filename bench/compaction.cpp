// Compaction figures against the real model server (started by bench/compaction with one slot
// and a 32K context, reached through TAVRIN_ENGINE_URL):
//  - one compaction of a chat at the threshold of a 32K window;
//  - the time to the first streamed chunk of a user request that starts while compaction's summary
//    is being written (the user turn preempts it) beside the same request just after an unrelated
//    structured answer has finished, five rounds each. Goal: within 300 ms of each other.
// Usage: tavrin_bench_compaction <model server URL> [rounds (5)]
#include "agent/upkeep/compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/request/user_first.h"
#include "agent/upkeep/llm_json.h"
#include "base/context.h"
#include "base/ids.h"
#include "bench_result.h"
#include "chat/store.h"
#include "first_chunk.h"
#include "store/settings.h"

using namespace tavrin;
using namespace tavrin::bench;

namespace {

// A chat whose estimate is just over the 45% threshold of a 32K window.
std::string thresholdChat() {
  Chat c;
  c.id = newID();
  c.edition = "tavrin";
  static const char* kWords[] = {"shop", "price", "logo", "blue", "launch", "friday", "email"};
  int64_t tokens = 0;
  for (int i = 0; tokens < 14745; ++i) {
    Message m;
    m.id = newID();
    m.role = i % 2 ? "assistant" : "user";
    for (int w = 0; m.content.size() < 2200; ++w)
      m.content += std::string(kWords[(i + w) % 7]) + " ";
    tokens += messageTokens(m);
    c.messages.push_back(std::move(m));
  }
  if (!saveChat(c)) std::exit(1);
  return c.id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavrin_bench_compaction <model server URL> [rounds]\n");
    return 2;
  }
  std::string base = argv[1];
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  initSettings();
  std::string chatID = thresholdChat();

  auto t = Clock::now();
  auto once = compactChat(Context(), chatID, 32768);
  double compactMs = msSince(t);
  std::printf("one compaction at the threshold of a 32K window: %.0f ms (%s)\n", compactMs,
              once ? "summary saved" : once.error().message().c_str());

  const Json schema = {{"type", "object"}, {"properties", {{"note", {{"type", "string"}}}}}};
  std::vector<double> after, preempted;
  for (int r = 0; r < rounds; ++r) {
    // An unrelated structured answer, then the user's request.
    Json out;
    (void)llmJSON(Context(), "You write short notes.", "A note about the weather.", schema, 32,
                  out);
    after.push_back(firstChunk(base, Clock::now()));

    // The user's request while compaction writes its summary.
    (void)updateChat(chatID, [](Chat& c) {
      c.summary.clear();
      c.summary_upto = 0;
    });
    std::thread fold([&] {
      BgJob job = bgContext(Context());
      (void)compactChat(job.ctx, chatID, 32768);
      job.release();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto start = Clock::now();
    onUserTurn(true);  // a user turn starts: the background job is cancelled
    preempted.push_back(firstChunk(base, start));
    onUserTurn(false);
    fold.join();
  }
  double a = median(after), p = median(preempted);
  std::printf("first streamed chunk of a user request, median of %d rounds:\n", rounds);
  std::printf("  after an unrelated structured answer   %8.1f ms\n", a);
  std::printf("  while compaction writes (preempted)    %8.1f ms\n", p);
  std::printf("  difference %+.1f ms (goal within 300 ms): %s\n", p - a,
              p - a <= 300 ? "met" : "NOT met");
  bench::printResult({.figure = "first chunk, compaction preempted",
                      .goal = "within 300 ms",
                      .anchor = "after an unrelated structured answer",
                      .anchorValue = a,
                      .ours = p,
                      .met = p - a <= 300});
  return 0;
}
