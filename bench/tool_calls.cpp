// Tool-call benchmark: one streamed message that asks for many tool calls at once, in one chunk of
// the scripted model server, through a whole turn (startTurn to its end). Each call that runs
// saves the chat; the calls past the per-message limit are answered in one save. The figures: the
// turn's time, the calls that ran and the tool messages stored, for 16, 200 and 2,000 calls.
// Goal: 200 calls well under a second.
// Usage: tavrin_bench_tool_calls [rounds (3)]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/turn/turn.h"
#include "base/json.h"
#include "bench_result.h"
#include "chat/store.h"
#include "chat_bench_home.h"
#include "tests/support/fake_engine.h"
#include "tests/support/tool_fixtures.h"
#include "tools/table/tool_table.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> gRuns{0};

// The model's script: one message of `calls` calls in a single chunk, then a short answer once
// the results are in (when the failure stop has not ended the turn first).
EngineScript manyCalls(int calls) {
  Json list = Json::array();
  for (int i = 0; i < calls; ++i) {
    list.push_back({{"index", i},
                    {"id", fmt::format("call_{}", i)},
                    {"name", "make_videos"},
                    {"arguments", R"({"what":"a clip"})"}});
  }
  Json first = {
      {"match", {{"tool_result", false}}},
      {"frames", Json::array({Json{{"tool_calls", list}}, Json{{"finish", "tool_calls"}}})}};
  Json second = {{"match", {{"tool_result", true}}},
                 {"frames", Json::array({Json{{"content", "Done."}}, Json{{"finish", "stop"}}})}};
  auto s = parseEngineScript(Json{{"replies", Json::array({first, second})}});
  if (!s) {
    fmt::print(stderr, "script: {}\n", s.error().message());
    std::exit(1);
  }
  return *s;
}

struct Round {
  double seconds = 0;
  int runs = 0;
  size_t toolMessages = 0;
};

Round runOnce(FakeEngine& fake, int calls) {
  fake.setScript(manyCalls(calls));
  gRuns = 0;
  const auto start = Clock::now();
  auto started = startTurn({.text = "make the clips", .mode = "fast"});
  if (!started) {
    fmt::print(stderr, "turn: {}\n", started.error().message());
    std::exit(1);
  }
  while (started->turn->events().recv()) {
  }
  Round r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.runs = gRuns.load();
  if (auto chat = loadChat(started->chat.id)) {
    for (const Message& m : chat->messages) r.toolMessages += m.role == "tool";
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto home = bench::chatBenchHome("tool-calls");

  // A stand-in tool that does nothing, so the figures are the loop's own.
  ToolRows rows;
  rows.videos.push_back(fakeToolRow("make_videos", "read"));
  rows.videos.back().run = [](const Context&, const Args&) {
    ++gRuns;
    return ToolOutcome{"made", true, std::nullopt};
  };
  assembleTools(std::move(rows));

  FakeEngine fake;
  if (auto ok = fake.start(); !ok) {
    fmt::print(stderr, "fake model server: {}\n", ok.error().message());
    return 1;
  }
  ::setenv("TAVRIN_ENGINE_URL", fake.baseURL().c_str(), 1);

  fmt::print("one message of N tool calls in one chunk, a whole turn, best of {} rounds\n", rounds);
  for (int calls : {16, 200, 2000}) {
    Round best;
    best.seconds = 1e9;
    for (int i = 0; i < rounds; ++i) {
      Round r = runOnce(fake, calls);
      if (r.seconds < best.seconds) best = r;
    }
    fmt::print("  {:>5} calls: {:>8.3f} s   ran {:>3}   tool messages stored {:>5}\n", calls,
               best.seconds, best.runs, best.toolMessages);
    bench::printResult(
        {.figure = fmt::format("turn of {} tool calls", calls),
         .goal = calls == 200 ? "< 1 s" : "-",
         .anchor = "-",
         .ours = best.seconds,
         .unit = "s",
         .met = calls == 200 ? std::optional<bool>(best.seconds < 1) : std::nullopt});
  }
  fmt::print("  goal: 200 calls well under a second\n");

  fake.stop();
  std::filesystem::remove_all(home);
  return 0;
}
