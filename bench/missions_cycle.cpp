// One mission from creation to done: created as the Missions panel creates it (createMission,
// "nonstop" pace, autopilot off) with the mission worker running, the scripted model server
// answering at once: a plan of one agent task, the task's answer, then a plan that says the goal
// is complete. Timed from creation to "done", with where the time goes: the model's answers (the
// same request's round trip on its own, times the requests made), the pace pause between tasks
// that the owner chose (the task's end to its `next_at`), and the program's own time, split by
// step (the worker's wake, a step's start, a turn's start and end, the wait after the pause).
// Goal: the program's own time under 300 ms per cycle of one task.
// Usage: tavrin_bench_missions_cycle [rounds (5)]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/turn/turn.h"
#include "base/context.h"
#include "base/json.h"
#include "bench_result.h"
#include "chat_bench_home.h"
#include "missions/mission.h"
#include "missions/worker.h"
#include "tests/support/fake_engine.h"
#include "tests/support/raw_http_client.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalMs = 300;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Json frames(const std::string& content) {
  return Json::array({Json{{"content", content}}, Json{{"finish", "stop"}}});
}

EngineScript script() {
  const Json first = {{"summary", "Write the page"},
                      {"goal_complete", false},
                      {"tasks", Json::array({Json{{"title", "Write the page"},
                                                  {"agent", "developer"},
                                                  {"instructions", "Write it."}}})}};
  const Json last = {{"summary", "All done"}, {"goal_complete", true}, {"tasks", Json::array()}};
  Json replies =
      Json::array({Json{{"match", {{"body_contains", "Plan the next cycle"}}},
                        {"frames", frames(toJSON(first))}},
                   Json{{"match", {{"body_contains", "Plan the next cycle"}}},
                        {"frames", frames(toJSON(last))},
                        {"repeat", true}},
                   Json{{"frames", frames("I wrote the page: index.html.")}, {"repeat", true}}});
  auto s = parseEngineScript(Json{{"replies", replies}});
  if (!s) {
    fmt::print(stderr, "script: {}\n", s.error().message());
    std::exit(1);
  }
  return *s;
}

// The mission's states as the bench saw them, with the first time each was seen.
struct Seen {
  Clock::time_point planned, taskDoing, taskDone, done;
  std::time_t nextAt = 0;
};

struct Round {
  double total = 0, model = 0, pace = 0, own = 0;
  std::vector<std::pair<std::string, double>> parts;
  int requests = 0;
};

// The round trip of one plain streamed chat request to the fake on a fresh connection, read to
// its last line: the model's share of each request.
double modelRoundTrip(const FakeEngine& fake) {
  const std::string body =
      toJSON(Json{{"model", "tavrin"},
                  {"stream", true},
                  {"messages", Json::array({Json{{"role", "user"}, {"content", "Write it."}}})}});
  const std::string request = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    RawConn conn(fake.port());
    if (!conn.send(request) || !conn.readUntil("[DONE]")) {
      fmt::print(stderr, "model round trip failed\n");
      std::exit(1);
    }
    times.push_back(ms(Clock::now() - start));
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

Round runOnce(FakeEngine& fake, double roundTrip) {
  fake.setScript(script());
  const size_t before = fake.requests().size();
  const auto start = Clock::now();
  auto made = createMission("Make a page for the candle shop", false, "nonstop");
  if (!made) {
    fmt::print(stderr, "create: {}\n", made.error().message());
    std::exit(1);
  }
  Seen seen;
  const auto limit = start + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    auto m = loadMission(made->id);
    const auto now = Clock::now();
    if (m && !m->tasks.empty()) {
      const MTask& t = m->tasks.front();
      if (seen.planned == Clock::time_point{}) seen.planned = now;
      if (t.status == TaskStatus::kDoing && seen.taskDoing == Clock::time_point{})
        seen.taskDoing = now;
      if (t.status == TaskStatus::kDone && seen.taskDone == Clock::time_point{}) {
        seen.taskDone = now;
        seen.nextAt = m->next_at;
      }
    }
    if (m && m->status == MissionStatus::kDone) {
      seen.done = now;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (seen.done == Clock::time_point{}) {
    fmt::print(stderr, "the mission was not done within 60 s\n");
    std::exit(1);
  }
  std::vector<FakeRequest> reqs = fake.requests();
  reqs.erase(reqs.begin(), reqs.begin() + static_cast<std::ptrdiff_t>(before));
  std::erase_if(reqs, [](const FakeRequest& r) { return !r.path.ends_with("/chat/completions"); });
  if (reqs.size() < 3) {
    fmt::print(stderr, "expected 3 model requests, saw {}\n", reqs.size());
    std::exit(1);
  }
  Round r;
  r.requests = static_cast<int>(reqs.size());
  r.total = ms(seen.done - start);
  r.model = roundTrip * r.requests;
  // The pause the pace asks for: from the task's end to its next_at, on the wall clock.
  const auto wallDone = std::chrono::system_clock::now() - (Clock::now() - seen.taskDone);
  r.pace = std::max(0.0, std::chrono::duration<double, std::milli>(
                             std::chrono::system_clock::from_time_t(seen.nextAt) - wallDone)
                             .count());
  r.own = r.total - r.model - r.pace;
  const auto& plan1 = reqs[0].at;
  const auto& task = reqs[1].at;
  const auto& plan2 = reqs.back().at;
  r.parts.emplace_back("creation to the first plan request", ms(plan1 - start));
  r.parts.emplace_back("first plan: request to the plan seen saved", ms(seen.planned - plan1));
  r.parts.emplace_back("plan saved to the task's turn request", ms(task - seen.planned));
  r.parts.emplace_back("task turn: request to the task seen done", ms(seen.taskDone - task));
  r.parts.emplace_back("task done to the last plan request", ms(plan2 - seen.taskDone));
  r.parts.emplace_back("  of which the pace pause (to next_at)", r.pace);
  r.parts.emplace_back("  of which the wait after next_at", ms(plan2 - seen.taskDone) - r.pace);
  r.parts.emplace_back("last plan: request to done seen", ms(seen.done - plan2));
  return r;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto home = bench::chatBenchHome("missions-cycle");

  FakeEngine fake;
  if (auto ok = fake.start(); !ok) {
    fmt::print(stderr, "fake model server: {}\n", ok.error().message());
    return 1;
  }
  ::setenv("TAVRIN_ENGINE_URL", fake.baseURL().c_str(), 1);
  fake.setScript(script());
  const double roundTrip = modelRoundTrip(fake);

  WithCancel worker = withCancel(Context());
  std::thread thread([&] { missionWorker(worker.ctx); });

  std::vector<Round> all;
  for (int i = 0; i < rounds; ++i) all.push_back(runOnce(fake, roundTrip));

  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const Round& r : all) v.push_back(field(r));
    return median(v);
  };
  const double total = pick([](const Round& r) { return r.total; });
  const double model = pick([](const Round& r) { return r.model; });
  const double pace = pick([](const Round& r) { return r.pace; });
  const double own = pick([](const Round& r) { return r.own; });
  fmt::print("one mission, one cycle of one task, created to done, median of {} rounds:\n", rounds);
  fmt::print("  total                                       {:>9.1f} ms\n", total);
  fmt::print("  the model's answers ({} requests x {:.1f} ms)   {:>9.1f} ms\n", all[0].requests,
             roundTrip, model);
  fmt::print("  the pace pause between tasks (owner's choice) {:>7.1f} ms\n", pace);
  fmt::print("  the program's own time                      {:>9.1f} ms\n", own);
  fmt::print("where the time goes (medians; a step with a model request includes its answer):\n");
  for (size_t i = 0; i < all[0].parts.size(); ++i) {
    const std::string& name = all[0].parts[i].first;
    const double v = pick([&](const Round& r) { return r.parts[i].second; });
    fmt::print("  {:<45} {:>9.1f} ms\n", name, v);
  }
  const bool met = own < kGoalMs;
  fmt::print("program's own time per cycle of one task: {:.1f} ms (goal < {:.0f} ms): {}\n", own,
             kGoalMs, met ? "met" : "not met");
  bench::printResult({.figure = "mission cycle, program's own time",
                      .goal = "< 300 ms",
                      .anchor = "the goal",
                      .anchorValue = kGoalMs,
                      .ours = own,
                      .met = met});

  worker.cancel();
  thread.join();
  fake.stop();
  std::filesystem::remove_all(home);
  return 0;
}
