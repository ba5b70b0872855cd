// Event stream benchmark.
//  1. With N = 1, 10 and 50 clients connected to GET /api/events over loopback, broadcasts events
//     and measures the time from broadcast to each event's arrival at each client (median and 99th
//     percentile per delivery, and per event until the last client had it). Goal: p99 < 2 ms at 50.
//  2. Requests per second for a small embedded file with keep-alive, measured with wrk when it is
//     installed.
// Usage: tavrin_bench_events [events per round (default 2000)] [wrk seconds (default 5)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/event_hub.h"
#include "core/http_server.h"
#include "core/listen_port.h"
#include "core/raw_http_client_for_test.h"
#include "core/routes.h"
#include "platform/tcp_socket.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
int gapUs = 500;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Client {
  RawConn conn;
  std::vector<Clock::time_point> arrival;  // by event number
  std::thread reader;
};

void runRound(int port, int clients, int events) {
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>();
    c->conn = RawConn(port);
    c->conn.send(fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    if (!c->conn.readHead() || !c->conn.readChunkedUntil("\n\n")) {
      fmt::print("client {} could not connect\n", i);
      return;
    }
    c->arrival.resize(static_cast<size_t>(events));
    cs.push_back(std::move(c));
  }
  while (eventHub().clientCount() < static_cast<size_t>(clients)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& c : cs) {
    Client* cp = c.get();
    cp->reader = std::thread([cp, events] {
      int got = 0;
      while (got < events) {
        auto f = cp->conn.readChunkedUntil("\n\n", std::chrono::seconds(10));
        if (!f) return;
        auto now = Clock::now();
        // data: {"data":N,"kind":"bench"}
        auto at = f->find("\"data\":");
        if (at == std::string::npos) continue;  // a ping
        int n = std::atoi(f->c_str() + at + 7);
        if (n >= 0 && n < events) cp->arrival[static_cast<size_t>(n)] = now;
        ++got;
      }
    });
  }
  std::vector<Clock::time_point> sent(static_cast<size_t>(events));
  for (int n = 0; n < events; ++n) {
    sent[static_cast<size_t>(n)] = Clock::now();
    eventHub().broadcast("bench", n);
    // Spaced out so that each measurement is one event's trip, not a queue's backlog.
    std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
  }
  for (auto& c : cs) c->reader.join();
  std::vector<double> perDelivery, perEvent;
  size_t missing = 0;
  for (int n = 0; n < events; ++n) {
    double worst = 0;
    for (auto& c : cs) {
      auto a = c->arrival[static_cast<size_t>(n)];
      if (a == Clock::time_point()) {
        ++missing;
        continue;
      }
      double us = std::chrono::duration<double, std::micro>(a - sent[static_cast<size_t>(n)]).count();
      perDelivery.push_back(us);
      worst = std::max(worst, us);
    }
    perEvent.push_back(worst);
  }
  fmt::print("{:>3} clients, {} events: per delivery median {:.0f} us, p99 {:.0f} us; "
             "until every client had it: median {:.0f} us, p99 {:.0f} us{}\n",
             clients, events, percentile(perDelivery, 0.5), percentile(perDelivery, 0.99),
             percentile(perEvent, 0.5), percentile(perEvent, 0.99),
             missing ? fmt::format(" ({} deliveries missing)", missing) : std::string());
  cs.clear();
  while (eventHub().clientCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 2000;
  int wrkSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3) gapUs = std::atoi(argv[3]);
  auto fd = openLoopbackListener(0);
  if (!fd) {
    fmt::print("listen: {}\n", fd.error().message());
    return 1;
  }
  int port = socketLocalPort(*fd);
  setListenPort(port);
  startHttpServer(*fd);

  fmt::print("event stream latency (broadcast to arrival, loopback):\n");
  for (int n : {1, 10, 50}) runRound(port, n, events);

  fmt::print("\nsmall embedded file with keep-alive (wrk -t2 -c16 -d{}s http://127.0.0.1:{}/):\n",
             wrkSeconds, port);
  std::string cmd = fmt::format("wrk -t2 -c16 -d{}s --latency http://127.0.0.1:{}/ 2>&1", wrkSeconds, port);
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) fmt::print("  {}", line);
    if (pclose(p) != 0) fmt::print("  (wrk failed or is not installed: apt-get install wrk)\n");
  }
  shutdownHttpServer(std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(0);
}
