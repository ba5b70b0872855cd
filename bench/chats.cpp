// Chat store figures: listChats over 2,000 chats of 50 messages (about 40 MB of JSON) and the
// answer for one chat of 1,000 messages. A changed file is replaced through a rename, as another
// writer does, with a new title, and every listing after a change is checked for the new titles:
// a figure the kept list answered without reading the changed files stops the benchmark. The
// anchor of the listings is loadChat of every chat. Prints its figures; run from the Release build:
//   build-release/bench/tavrin_bench_chats
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "bench_home.h"
#include "bench_result.h"
#include "bench_time.h"
#include "chat/chat.h"
#include "chat/routes.h"
#include "chat/store.h"
#include "http/listen_port.h"
#include "http/server.h"
#include "platform/tcp_socket.h"
#include "tests/support/raw_http_client.h"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

using bench::msSince;

constexpr int kChats = 2000;
constexpr int kMessages = 50;
constexpr int kLongChat = 1000;

std::string words(int n, int seed) {
  static const char* kWords[] = {"model", "answer",     "the",     "file", "project",
                                 "cat",   "<tag>",      "weather", "é",    "quickly",
                                 "and",   "\"quoted\"", "line\n"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[(seed * 31 + i * 7) % 13];
  }
  return s;
}

Chat makeChat(int index, int messages) {
  Chat c;
  c.id = newID();
  c.title = "Chat number " + std::to_string(index);
  c.created = 1700000000 + index;
  c.updated = 1700000000 + index * 3;
  if (index % 10 == 0) c.source = "mission";
  for (int i = 0; i < messages; ++i) {
    Message m;
    m.id = newID();
    m.time = c.created + i;
    if (i % 2 == 0) {
      m.role = "user";
      m.content = words(20, i);
    } else {
      m.role = "assistant";
      m.content = words(44, i + index);
      m.reasoning = words(14, i);
      m.stats = {{"tokens", Json(120 + i)}, {"tps", Json(18.5)}, {"model", Json("small")}};
    }
    c.messages.push_back(std::move(m));
  }
  return c;
}

// Stored as saveChat writes it (a new file renamed over the old one), without its per-file fsync,
// to keep the set-up short.
void writeChat(const std::string& home, const Chat& c, uintmax_t& bytes) {
  std::string text = toJSONIndent(chatToJSON(c));
  const std::string file = home + "/chats/" + c.id + ".json";
  std::ofstream(file + ".tmp", std::ios::binary) << text;
  fs::rename(file + ".tmp", file);
  bytes += text.size();
}

struct Figures {
  double min, median, max;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench/chats: %s\n", what.c_str());
  std::exit(1);
}

// `before` and `after` (a check of what `work` did) run outside the timing.
Figures measure(int runs, const std::function<void()>& before, const std::function<void()>& work,
                const std::function<void()>& after = nullptr) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    auto t = std::chrono::steady_clock::now();
    work();
    ms.push_back(msSince(t));
    if (after) after();
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms.back()};
}

void print(const char* what, const Figures& f) {
  std::printf("%-58s min %8.2f ms  median %8.2f ms  max %8.2f ms\n", what, f.min, f.median, f.max);
}

// The chat routes on a loopback server; `get` answers one request on a fresh connection.
class RouteServer {
 public:
  bool start() {
    auto fd = openLoopbackListener(0);
    if (!fd) return false;
    port_ = socketLocalPort(*fd);
    setListenPort(port_);
    Router r;
    RouteGroup group(r);
    chatRoutes(group);
    auto router = std::make_shared<const Router>(std::move(r));
    server_ = std::make_unique<HttpServer>(
        [router](Request& req, ResponseWriter& w) { router->serve(req, w); });
    return server_->start(*fd).has_value();
  }
  std::string get(const std::string& target) {
    RawConn conn(port_);
    conn.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nConnection: close\r\n\r\n");
    auto r = conn.readResponse();
    if (!r || r->status != 200) std::abort();
    return r->body;
  }

 private:
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace

int main() {
  const fs::path root = bench::benchHome("chats");
  const std::string home = (root / "data").string();
  fs::create_directories(home + "/chats");

  uintmax_t bytes = 0;
  std::vector<Chat> chats;
  for (int i = 0; i < kChats; ++i) {
    chats.push_back(makeChat(i, kMessages));
    writeChat(home, chats.back(), bytes);
  }
  std::printf("%d chats of %d messages: %.1f MB of JSON\n", kChats, kMessages, bytes / 1e6);

  std::vector<ChatSummary> listed;
  auto list = [&] { listed = listChats(); };
  // How many listed titles end with `mark`: a listing after a change must show the new titles.
  auto showing = [&](const std::string& mark) {
    return std::count_if(listed.begin(), listed.end(),
                         [&](const ChatSummary& s) { return s.title.ends_with(mark); });
  };
  const auto visible = std::count_if(chats.begin(), chats.end(),
                                     [](const Chat& c) { return c.source != "mission"; });
  // The first listing in a process reads and scans every file.
  const Figures first = measure(1, nullptr, list);
  print("listChats, first call (every file read)", first);
  std::printf("  listed %zu chats (mission chats left out)\n", listed.size());
  if (static_cast<long>(listed.size()) != visible) fail("the first listing missed chats");
  // Every file replaced by another writer with a new title: all are read again.
  int round = 0;
  std::string mark;
  auto changeAll = [&] {
    mark = " (round " + std::to_string(++round) + ")";
    uintmax_t ignored = 0;
    for (Chat& c : chats) {
      c.title = "Chat " + c.id.substr(0, 6) + mark;
      writeChat(home, c, ignored);
    }
  };
  const Figures all = measure(5, changeAll, list, [&] {
    if (showing(mark) != visible) {
      fail("a listing after every file changed showed " + std::to_string(showing(mark)) + " of " +
           std::to_string(visible) + " new titles: the kept list answered");
    }
  });
  print("listChats, every file changed (every file read)", all);
  const Figures unchanged = measure(20, nullptr, list);
  print("listChats, files unchanged", unchanged);
  Chat& one = chats[1];
  auto changeOne = [&] {
    mark = " (round " + std::to_string(++round) + ")";
    one.title = "The one changed chat" + mark;
    uintmax_t ignored = 0;
    writeChat(home, one, ignored);
  };
  const Figures single = measure(20, changeOne, list, [&] {
    if (showing(mark) != 1) fail("a listing after one file changed showed its old title");
  });
  print("listChats, one file changed", single);
  const Figures loadAll = measure(1, nullptr, [&] {
    for (const Chat& c : chats) {
      if (!loadChat(c.id)) std::abort();
    }
  });
  print("for comparison: loadChat of all 2,000 chats", loadAll);
  const std::string anchor = "loadChat of all 2,000 chats";
  bench::printResult({.figure = "chat list, first call",
                      .goal = "-",
                      .anchor = anchor,
                      .anchorValue = loadAll.median,
                      .ours = first.median});
  bench::printResult({.figure = "chat list, every file changed",
                      .goal = "-",
                      .anchor = anchor,
                      .anchorValue = loadAll.median,
                      .ours = all.median});
  bench::printResult({.figure = "chat list, one file changed",
                      .goal = "-",
                      .anchor = anchor,
                      .anchorValue = loadAll.median,
                      .ours = single.median});

  uintmax_t longBytes = 0;
  Chat longChat = makeChat(1, kLongChat);
  longChat.source.clear();
  writeChat(home, longChat, longBytes);
  std::printf("one chat of %d messages: %.2f MB of JSON\n", kLongChat, longBytes / 1e6);
  size_t answerBytes = 0;
  const Figures work = measure(30, nullptr, [&] {
    auto c = loadChat(longChat.id);
    if (!c) std::abort();
    answerBytes = toJSON(chatToJSON(*c)).size() + 1;
  });
  print("loadChat + compact JSON answer (GET /api/chats/{id} work)", work);
  std::printf("  answer %zu bytes\n", answerBytes);

  RouteServer server;
  if (!server.start()) return 1;
  const Figures route =
      measure(30, nullptr, [&] { answerBytes = server.get("/api/chats/" + longChat.id).size(); });
  print("GET /api/chats/{id} over loopback HTTP, 1,000 messages", route);
  bench::printResult({.figure = "GET /api/chats/{id}, 1,000 messages",
                      .goal = "-",
                      .anchor = "loadChat + compact JSON in the process",
                      .anchorValue = work.median,
                      .ours = route.median});
  print("GET /api/chats over loopback HTTP, files unchanged",
        measure(20, nullptr, [&] { answerBytes = server.get("/api/chats").size(); }));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
