// Chat store figures: listChats over 2,000 chats of 50 messages (about 40 MB of JSON) and the
// answer for one chat of 1,000 messages. Prints its figures; run from the Release build:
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

// Stored as saveChat writes it, without its per-file fsync, to keep the set-up short.
void writeChat(const std::string& home, const Chat& c, uintmax_t& bytes) {
  std::string text = toJSONIndent(chatToJSON(c));
  std::ofstream(home + "/chats/" + c.id + ".json", std::ios::binary) << text;
  bytes += text.size();
}

struct Figures {
  double min, median, max;
};

Figures measure(int runs, const std::function<void()>& before, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    auto t = std::chrono::steady_clock::now();
    work();
    ms.push_back(msSince(t));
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
  std::string home = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("TAVRIN_HOME", home.c_str(), 1);
  fs::create_directories(home + "/chats");

  uintmax_t bytes = 0;
  std::vector<std::string> paths;
  for (int i = 0; i < kChats; ++i) {
    Chat c = makeChat(i, kMessages);
    writeChat(home, c, bytes);
    paths.push_back(home + "/chats/" + c.id + ".json");
  }
  std::printf("%d chats of %d messages: %.1f MB of JSON\n", kChats, kMessages, bytes / 1e6);

  size_t listed = 0;
  auto list = [&] { listed = listChats().size(); };
  // The first listing in a process reads and scans every file.
  print("listChats, first call (every file read)", measure(1, nullptr, list));
  std::printf("  listed %zu chats (mission chats left out)\n", listed);
  // Every file changed since the last listing: all are read again.
  int round = 0;
  auto touchAll = [&] {
    auto t = fs::file_time_type::clock::now() + std::chrono::seconds(++round);
    for (const auto& p : paths) fs::last_write_time(p, t);
  };
  print("listChats, every file changed (every file read)", measure(5, touchAll, list));
  print("listChats, files unchanged", measure(20, nullptr, list));
  auto touchOne = [&] {
    fs::last_write_time(paths[0], fs::file_time_type::clock::now() + std::chrono::hours(++round));
  };
  print("listChats, one file changed", measure(20, touchOne, list));
  print("for comparison: loadChat of all 2,000 chats", measure(1, nullptr, [&] {
          for (const auto& p : paths) {
            auto c = loadChat(fs::path(p).stem().string());
            if (!c) std::abort();
          }
        }));

  uintmax_t longBytes = 0;
  Chat longChat = makeChat(1, kLongChat);
  longChat.source.clear();
  writeChat(home, longChat, longBytes);
  std::printf("one chat of %d messages: %.2f MB of JSON\n", kLongChat, longBytes / 1e6);
  size_t answerBytes = 0;
  print("loadChat + compact JSON answer (GET /api/chats/{id} work)", measure(30, nullptr, [&] {
          auto c = loadChat(longChat.id);
          if (!c) std::abort();
          answerBytes = toJSON(chatToJSON(*c)).size() + 1;
        }));
  std::printf("  answer %zu bytes\n", answerBytes);

  RouteServer server;
  if (!server.start()) return 1;
  print("GET /api/chats/{id} over loopback HTTP, 1,000 messages", measure(30, nullptr, [&] {
          answerBytes = server.get("/api/chats/" + longChat.id).size();
        }));
  print("GET /api/chats over loopback HTTP, files unchanged",
        measure(20, nullptr, [&] { answerBytes = server.get("/api/chats").size(); }));

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
