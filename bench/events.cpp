// Event stream benchmark.
//  1. With N = 1, 10 and 50 clients connected to GET /api/events over loopback, broadcasts events
//     and measures the time from broadcast to each event's arrival at each client (median and 99th
//     percentile per delivery, and per event until the last client had it). Goal: p99 < 2 ms at 50.
//  2. The chat-list event as a turn sends it (the list of a data directory of 2,000 chats, built
//     and broadcast), from the start of building the list to its last byte at the last page: one
//     page (the anchor) against 50 pages, their ratio and the goal (within 2x one page). Then where
//     the 50-page case's time goes: building the list, the hub, the streams' start of writing, each
//     page's transfer, the process's CPU time (user, kernel), and the per-stream framing the hub
//     now does once (measured on its own for comparison).
//  3. Requests per second for a small embedded file with keep-alive, measured with wrk when it is
//     installed.
// Beside the human output, one machine-readable `RESULT {...}` line per figure.
// Usage: tavrin_bench_events [events per round (2000)] [wrk seconds (5; 0 skips)] [gap between
//        events in microseconds (1000)]
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "bench_home.h"
#include "bench_result.h"
#include "bench_time.h"
#include "chat/chat.h"
#include "chat/chat_list.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "http/listen_port.h"
#include "http/server.h"
#include "platform/tcp_socket.h"
#include "program/routes.h"
#include "tests/support/raw_http_client.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
int gapUs = 1000;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One event-stream client.
struct Client {
  RawConn conn;
  std::vector<std::chrono::system_clock::time_point> arrival;   // last byte, by event number
  std::vector<std::chrono::system_clock::time_point> first;     // first byte, by event number
  int seen = 0;                                                 // list events so far
};

// Reads the next chunk of `fd` exactly (size line, then data and CRLF), so that its kernel
// receive times are its own: `first` when its size line came, `at` when its last byte did.
// Returns false at the end of the stream or on a malformed chunk; sets `data` to "" when the size
// line is not complete yet.
bool readOneChunk(int fd, std::string& data, std::chrono::system_clock::time_point& at,
                  std::chrono::system_clock::time_point* first = nullptr) {
  data.clear();
  char line[32];
  auto peek = recvStamped(fd, line, sizeof line, RecvMode::kPeek);
  if (!peek || peek->bytes == 0) return false;
  std::string_view l(line, peek->bytes);
  size_t eol = l.find("\r\n");
  if (eol == std::string_view::npos) return true;
  auto head = recvStamped(fd, line, eol + 2, RecvMode::kExact);
  if (!head || head->bytes != eol + 2) return false;
  size_t n = std::strtoul(line, nullptr, 16);
  if (n == 0) return false;
  data.resize(n + 2);
  auto body = recvStamped(fd, data.data(), n + 2, RecvMode::kExact);
  if (!body || body->bytes != n + 2) return false;
  data.resize(n);
  at = body->received;
  if (at == std::chrono::system_clock::time_point()) at = std::chrono::system_clock::now();
  if (first) {
    *first = head->received;
    if (*first == std::chrono::system_clock::time_point()) *first = at;
  }
  return true;
}

using SysTime = std::chrono::system_clock::time_point;

double usBetween(SysTime from, SysTime to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// User and kernel CPU time of the whole process (server and reading clients), in ms.
std::pair<double, double> processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto msOf = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3;
  };
  return {msOf(u.ru_utime), msOf(u.ru_stime)};
}

struct RoundFigures {
  double deliveryMedian = 0, deliveryP99 = 0, everyMedian = 0, everyP99 = 0;
  // Chat-list rounds only, medians over the lists in us: building the list, the hub's broadcast
  // (framing and offering), broadcast end to the first byte at the first and at the last page to
  // get one, one page's first to last byte (median page and last page), and CPU ms per list.
  double build = 0, hub = 0, firstStart = 0, lastStart = 0, transfer = 0, slowestTransfer = 0;
  double userMs = 0, sysMs = 0;
};

// With `chatList`, each event is the chat list built and broadcast the way a turn does; the event
// numbers are then the order of arrival of the list events at each client.
RoundFigures runRound(int port, int clients, int events, bool chatList = false) {
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>();
    c->conn = RawConn(port);
    c->conn.send(fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    if (!c->conn.readHead() || !c->conn.readChunkedUntil("\n\n")) {
      fmt::print("client {} could not connect\n", i);
      return {};
    }
    c->arrival.resize(static_cast<size_t>(events));
    c->first.resize(static_cast<size_t>(events));
    cs.push_back(std::move(c));
  }
  while (eventHub().clientCount() < static_cast<size_t>(clients)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<int> fds;
  for (auto& c : cs) {
    fds.push_back(c->conn.fd());
    enableReceiveTimes(c->conn.fd());
  }
  // The kernel turns receive times on in the background; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One reader for all clients. Each frame is read on its own and its arrival is when the kernel
  // received it, so the figures are the server's latency, not the reader's scheduling.
  std::thread reader([&] {
    long want = static_cast<long>(events) * clients, got = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string data;
    while (got < want && Clock::now() < deadline) {
      auto ready = waitReadable(fds, Clock::now() + std::chrono::milliseconds(100));
      if (!ready) return;
      for (size_t i : *ready) {
        Client& c = *cs[i];
        SysTime at, first;
        if (!readOneChunk(fds[i], data, at, &first)) {
          fmt::print("client {} stream ended early\n", i);
          return;
        }
        int ev = -1;
        if (chatList) {
          // {"data":[...],"kind":"chats"}: a large frame may come in several chunks; the one
          // with the kind is its end.
          if (data.find("\"kind\":\"chats\"") == std::string::npos) continue;
          ev = c.seen++;
        } else {
          // data: {"data":N,"kind":"bench"}
          if (data.find("\"kind\":\"bench\"") == std::string::npos) continue;  // a ping
          auto pos = data.find("\"data\":");
          if (pos == std::string::npos) continue;
          ev = std::atoi(data.c_str() + pos + 7);
        }
        if (ev >= 0 && ev < events) {
          c.arrival[static_cast<size_t>(ev)] = at;
          c.first[static_cast<size_t>(ev)] = first;
        }
        ++got;
      }
    }
  });
  std::vector<SysTime> sent(static_cast<size_t>(events)), built(sent.size()), offered(sent.size());
  auto cpuBefore = processCpuMs();
  // A turn sends the list right after saving its chat, so the kept list is built again each time:
  // one chat is saved before each event, outside the timed part.
  const std::string touched = chatList ? listChats().front().id : "";
  for (int n = 0; n < events; ++n) {
    if (chatList) {
      // The saving's CPU time is left out of the round's too.
      const auto beforeSave = processCpuMs();
      (void)updateChat(touched, [n](Chat& c) { c.title = fmt::format("Touched {}", n); });
      const auto afterSave = processCpuMs();
      cpuBefore.first += afterSave.first - beforeSave.first;
      cpuBefore.second += afterSave.second - beforeSave.second;
    }
    sent[static_cast<size_t>(n)] = std::chrono::system_clock::now();
    if (chatList) {
      auto list = encodedChatList();
      built[static_cast<size_t>(n)] = std::chrono::system_clock::now();
      broadcastEncoded("chats", *list);
      offered[static_cast<size_t>(n)] = std::chrono::system_clock::now();
    } else {
      eventHub().broadcast("bench", n);
    }
    // Spaced out so that each figure is one event's trip, not a backlog's.
    std::this_thread::sleep_for(std::chrono::microseconds(chatList ? 20 * gapUs : gapUs));
  }
  reader.join();
  const auto cpuAfter = processCpuMs();
  std::vector<double> perDelivery, perEvent, build, hub, firstStart, lastStart, transfer, slowest;
  size_t missing = 0;
  for (int n = 0; n < events; ++n) {
    const size_t k = static_cast<size_t>(n);
    double worst = 0, earliestStart = 1e18, latestStart = 0, worstTransfer = 0;
    for (auto& c : cs) {
      auto a = c->arrival[k];
      if (a == SysTime()) {
        ++missing;
        continue;
      }
      double us = usBetween(sent[k], a);
      perDelivery.push_back(us);
      worst = std::max(worst, us);
      if (chatList) {
        const double start = usBetween(offered[k], c->first[k]);
        earliestStart = std::min(earliestStart, start);
        latestStart = std::max(latestStart, start);
        transfer.push_back(usBetween(c->first[k], a));
        worstTransfer = std::max(worstTransfer, transfer.back());
      }
    }
    perEvent.push_back(worst);
    if (chatList) {
      build.push_back(usBetween(sent[k], built[k]));
      hub.push_back(usBetween(built[k], offered[k]));
      firstStart.push_back(earliestStart);
      lastStart.push_back(latestStart);
      slowest.push_back(worstTransfer);
    }
  }
  RoundFigures f{percentile(perDelivery, 0.5), percentile(perDelivery, 0.99),
                 percentile(perEvent, 0.5), percentile(perEvent, 0.99)};
  if (chatList) {
    f.build = bench::median(build);
    f.hub = bench::median(hub);
    f.firstStart = bench::median(firstStart);
    f.lastStart = bench::median(lastStart);
    f.transfer = bench::median(transfer);
    f.slowestTransfer = bench::median(slowest);
    f.userMs = (cpuAfter.first - cpuBefore.first) / events;
    f.sysMs = (cpuAfter.second - cpuBefore.second) / events;
  }
  fmt::print(
      "{:>3} clients, {} {} {} us apart: per delivery median {:.0f} us, p99 {:.0f} us; "
      "until every client had it: median {:.0f} us, p99 {:.0f} us{}\n",
      clients, events, chatList ? "chat lists" : "events", chatList ? 20 * gapUs : gapUs,
      percentile(perDelivery, 0.5), percentile(perDelivery, 0.99),
      percentile(perEvent, 0.5), percentile(perEvent, 0.99),
      missing ? fmt::format(" ({} deliveries missing)", missing) : std::string());
  cs.clear();
  while (eventHub().clientCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return f;
}

// A data directory of `n` chats of four messages, stored as the store writes them.
void writeChats(int n) {
  const std::string dir = std::string(std::getenv("TAVRIN_HOME")) + "/chats";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    Chat c;
    c.id = newID();
    c.title = fmt::format("Chat number {} about a \"quoted\" thing", i);
    c.created = 1700000000 + i;
    c.updated = 1700000000 + i * 3;
    for (int m = 0; m < 4; ++m) {
      Message msg;
      msg.id = newID();
      msg.time = c.created + m;
      msg.role = m % 2 ? "assistant" : "user";
      msg.content = fmt::format("message {} of chat {}, some words to make it a real line", m, i);
      c.messages.push_back(std::move(msg));
    }
    std::ofstream(dir + "/" + c.id + ".json", std::ios::binary) << toJSONIndent(chatToJSON(c));
  }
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
  const auto home = bench::benchHome("events");
  constexpr int kChats = 2000;
  writeChats(kChats);
  if (auto served = startHttpServer(*fd, routes()); !served) {
    fmt::print("serve: {}\n", served.error().message());
    return 1;
  }

  fmt::print("event stream latency (broadcast to arrival, loopback):\n");
  std::vector<RoundFigures> small;
  for (int n : {1, 10, 50}) small.push_back(runRound(port, n, events));

  const std::string listJSON = *encodedChatList();
  const std::string frameJSON = EventHub::encodeEncoded("chats", listJSON);
  fmt::print(
      "\nthe chat-list event of {} chats ({:.0f} KiB), from building the list to its last byte "
      "at the last page:\n",
      kChats, static_cast<double>(frameJSON.size()) / 1024);
  const int lists = std::max(5, events / 40);
  std::vector<RoundFigures> listRounds;
  for (int pages : {1, 50}) listRounds.push_back(runRound(port, pages, lists, true));
  const RoundFigures& one = listRounds[0];
  const RoundFigures& fifty = listRounds[1];
  const double oneMs = one.everyMedian / 1e3, fiftyMs = fifty.everyMedian / 1e3;
  const double ratio = oneMs > 0 ? fiftyMs / oneMs : 0;
  const bool met = oneMs > 0 && fiftyMs <= 2 * oneMs;
  fmt::print(
      "  one page {:.1f} ms, 50 pages (last arrival) {:.1f} ms, ratio {:.2f}; goal: within 2x "
      "one page: {}\n",
      oneMs, fiftyMs, ratio, met ? "met" : "not met");

  // What each stream did before the hub framed events: copy the event into its own frame.
  std::string sink;
  const double framing = bench::medianMs(9, [&] {
    for (int i = 0; i < 50; ++i) {
      std::string frame;
      frame.reserve(frameJSON.size() + 8);
      frame.append("data: ").append(frameJSON).append("\n\n");
      sink.swap(frame);
    }
  });
  fmt::print(
      "  where the 50-page case goes (medians per list; one page in brackets):\n"
      "    building the list                          {:6.2f} ms ({:.2f})\n"
      "    the hub: frame once, offer to the queues   {:6.2f} ms ({:.2f})\n"
      "    broadcast to first byte at the first page  {:6.2f} ms ({:.2f})\n"
      "    broadcast to first byte at the last page   {:6.2f} ms  (the streams wake and start "
      "writing)\n"
      "    a page's first to last byte                {:6.2f} ms ({:.2f})  (write and kernel "
      "copy)\n"
      "    the slowest page's first to last byte      {:6.2f} ms\n"
      "    process CPU per list, user / kernel        {:.1f} / {:.1f} ms ({:.1f} / {:.1f})\n"
      "    per-stream framing the hub now does once   {:6.2f} ms for 50 copies on one thread\n"
      "  (a first byte before the broadcast returns: the streams it wakes take the CPU from it)\n",
      fifty.build / 1e3, one.build / 1e3, fifty.hub / 1e3, one.hub / 1e3, fifty.firstStart / 1e3,
      one.firstStart / 1e3, fifty.lastStart / 1e3, fifty.transfer / 1e3, one.transfer / 1e3,
      fifty.slowestTransfer / 1e3, fifty.userMs, fifty.sysMs, one.userMs, one.sysMs, framing);
  bench::printResult({.figure = "chat list to 50 pages",
                      .goal = "within 2x one page",
                      .anchor = "chat list to one page",
                      .anchorValue = oneMs,
                      .ours = fiftyMs,
                      .ratio = ratio,
                      .met = met});
  const double smallP99 = small[2].everyP99 / 1e3;
  bench::printResult({.figure = "small event to 50 pages, p99",
                      .goal = "< 2 ms",
                      .anchor = "the goal",
                      .anchorValue = 2,
                      .ours = smallP99,
                      .ratio = smallP99 / 2,
                      .met = smallP99 < 2});
  std::filesystem::remove_all(home);

  if (wrkSeconds <= 0) {
    shutdownHttpServer(std::chrono::seconds(2));
    std::fflush(stdout);
    std::_Exit(0);
  }
  fmt::print("\nsmall embedded file with keep-alive (wrk -t2 -c16 -d{}s http://127.0.0.1:{}/):\n",
             wrkSeconds, port);
  std::string cmd =
      fmt::format("wrk -t2 -c16 -d{}s --latency http://127.0.0.1:{}/ 2>&1", wrkSeconds, port);
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) fmt::print("  {}", line);
    if (pclose(p) != 0) fmt::print("  (wrk failed or is not installed: apt-get install wrk)\n");
  }
  shutdownHttpServer(std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(0);
}
