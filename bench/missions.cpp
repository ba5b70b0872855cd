// The missions listing each open page asks for every 5 s: GET /api/missions over 20 missions at
// their caps (80 tasks with 4,000-byte results, 300 log entries), beside reading and parsing the
// same files with plain nlohmann::json and writing the same answer. Run from the Release build:
//   build-release/bench/tavrin_bench_missions
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/ids.h"
#include "bench_home.h"
#include "bench_result.h"
#include "bench_time.h"
#include "http/listen_port.h"
#include "http/route_group.h"
#include "http/server.h"
#include "missions/mission.h"
#include "missions/routes.h"
#include "platform/tcp_socket.h"
#include "tests/support/raw_http_client.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// These caps set the size of the data: 20 x 80 = 1,600 tasks, each with 4,000 bytes of result and
// 300 of instructions, come to about 6.9 MB before JSON syntax, titles and logs are added.
constexpr int kMissions = 20;
constexpr int kTasks = 80;
constexpr int kLog = 300;
constexpr int kRuns = 30;

Mission makeMission(int index) {
  Mission m;
  m.id = newID();
  m.goal = "Run shop number " + std::to_string(index) + " for <Roblox> fans";
  m.name = "shop-" + std::to_string(index);
  m.status = MissionStatus::kRunning;
  m.autopilot = true;
  m.pace = "steady";
  m.created = 1'800'000'000;
  m.cycle = 4;
  for (int i = 0; i < kTasks; ++i) {
    // Integer division spreads the tasks over the cycles: 0 to 19 fall in cycle 1 and 60 to 79 in
    // cycle 4, which agrees with `m.cycle`. The last ten stay to do, so the running mission still
    // has open work.
    MTask t{.id = newID(),
            .cycle = 1 + i / 20,
            .title = "Task " + std::to_string(i),
            .agent = "developer",
            .instructions = std::string(300, 'i'),
            .status = i < 70 ? TaskStatus::kDone : TaskStatus::kTodo};
    t.result = std::string(4000, 'r');
    // The newline and the quote must be escaped in JSON, so neither side can copy a result through
    // untouched.
    t.result[10] = '\n';
    t.result[20] = '"';
    m.tasks.push_back(std::move(t));
  }
  for (int i = 0; i < kLog; ++i) m.log.push_back({1'800'000'000 + i, "Step " + std::to_string(i)});
  m.summary = "A summary of the work so far.";
  return m;
}

// The plain form: every file parsed with nlohmann::json, the same answer written.
std::string plainListing(const std::string& dir) {
  // Directory order is unspecified, so the missions may come out in a different order from the
  // route's answer. Only the size of this answer is used.
  nlohmann::json missions = nlohmann::json::array();
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    missions.push_back(nlohmann::json::parse(ss.str()));
  }
  nlohmann::json out = {{"missions", std::move(missions)},
                        {"approvals", nlohmann::json::array()},
                        {"ledger", nlohmann::json::array()},
                        {"money", "💰 No money recorded yet."},
                        {"activity", ""}};
  // An indent of -1 writes compact JSON on one line. The `replace` handler turns invalid UTF-8
  // into replacement characters, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

int main() {
  const fs::path root = bench::benchHome("missions");
  // The listing below reads the files that `saveMission` wrote, so this path has to match the data
  // directory the store uses.
  const std::string home = (root / "data").string();
  for (int i = 0; i < kMissions; ++i) {
    Mission m = makeMission(i);
    if (!saveMission(m)) return 1;
  }
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(home + "/missions")) bytes += e.file_size();
  std::printf("%d missions of %d tasks and %d log entries: %.1f MB of JSON\n", kMissions, kTasks,
              kLog, bytes / 1e6);

  // Port 0 lets the system pick a free port, so the bench can run beside other servers. The number
  // is then read back from the socket and recorded with `setListenPort` before the server starts.
  auto fd = openLoopbackListener(0);
  if (!fd) return 1;
  const int port = socketLocalPort(*fd);
  setListenPort(port);
  Router r;
  RouteGroup group(r);
  missionRoutes(group);
  // Routes have to be registered before this move, because the router is const from here on. The
  // handler holds its own shared pointer, which keeps the router alive as long as the server can
  // call it.
  auto router = std::make_shared<const Router>(std::move(r));
  HttpServer server([router](Request& req, ResponseWriter& w) { router->serve(req, w); });
  if (!server.start(*fd)) return 1;

  size_t answer = 0;
  const double route = bench::medianMs(kRuns, [&] {
    // Each run opens a new connection, so the time covers connecting, the route's work and reading
    // the whole answer.
    RawConn conn(port);
    conn.send("GET /api/missions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n");
    auto resp = conn.readResponse();
    // An error answer would be short and quick, so it ends the bench instead of entering the
    // median.
    if (!resp || resp->status != 200) std::abort();
    answer = resp->body.size();
  });
  size_t plainSize = 0;
  const double plain =
      bench::medianMs(kRuns, [&] { plainSize = plainListing(home + "/missions").size(); });
  std::printf("GET /api/missions over loopback HTTP   median %8.2f ms  answer %zu bytes\n", route,
              answer);
  std::printf("plain nlohmann::json read + dump       median %8.2f ms  answer %zu bytes\n", plain,
              plainSize);
  // A route median of 30 ms against a plain one of 20 ms prints 1.50 and meets the goal.
  std::printf("ratio %.2f (goal: within 2x)\n", route / plain);
  bench::printResult({.figure = "GET /api/missions",
                      .goal = "within 2x",
                      .anchor = "plain nlohmann::json read + dump",
                      .anchorValue = plain,
                      .ours = route,
                      .met = route <= 2 * plain});

  // The `error_code` overload keeps a failed cleanup from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
