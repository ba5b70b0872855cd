// Instant answers and answer memory benchmark.
//  (a) POST /api/chat with "what's 12 x 7?" from sending the request to its `done` event, answered
//      by the calculator; beside it, with a model server URL (the real llama-server, started by
//      bench/instant), the time to the first token (text, reasoning or tool call) of the same
//      question in words ("what's twelve times seven?"), which the calculator leaves to that
//      server.
//      The answer memory is full (as in (b)) from the first turn on. The first turn (the first of
//      this process) is shown alone and counted in the median and p99.
//      Goal: the instant answer's p99 under 20 ms over 200 turns or more.
//  (b) recallAnswer against a full answers.json (1,500 entries with a 600-byte question and a
//      2,400-byte answer each): the first call, which reads and decodes the file, timed on its own;
//      then misses and hits, beside reading and decoding that file once, and the background
//      rewrite that follows the hits.
//      Goal: under 2 ms per call.
// Usage: tavrin_bench_instant [model server URL for (a)] [rounds (200)]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/agent_hooks.h"
#include "agent/instant/answer_memory.h"
#include "agent/turn/turn_routes.h"
#include "base/ids.h"
#include "base/json.h"
#include "bench_result.h"
#include "bench_time.h"
#include "chat_bench_home.h"
#include "http/listen_port.h"
#include "http/route_group.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/fs.h"
#include "platform/tcp_socket.h"
#include "program/turn_hooks.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "tests/support/raw_http_client.h"
#include "tools/table/tool_table.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::ms;

double worst(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(v.size() - 1, i)];
}

struct ChatTiming {
  double firstText = 0;  // ms to the first piece of text, reasoning or tool call
  double done = 0;       // ms to the done event
  std::string text;      // the first piece
};

void stopTurn(int port, const std::string& turnID) {
  RawConn conn(port);
  const std::string body = toJSON(Json{{"TurnID", turnID}});
  conn.send(
      fmt::format("POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                  "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  port, body.size(), body));
  (void)conn.readHead(std::chrono::seconds(10));
}

// One chat turn over the route. With `stopAtFirst` the turn is stopped once its first piece of
// text arrives (the model's further steps are not part of the figure).
ChatTiming chat(int port, const std::string& body, bool stopAtFirst = false) {
  ChatTiming t;
  RawConn conn(port);
  const auto sent = Clock::now();
  conn.send(
      fmt::format("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                  "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  port, body.size(), body));
  auto head = conn.readHead(std::chrono::seconds(60));
  if (!head || head->status != 200) {
    fmt::print(stderr, "POST /api/chat answered {}\n", head ? head->status : 0);
    return t;
  }
  std::string turnID;
  while (auto frame = conn.readChunkedUntil("\n\n", std::chrono::seconds(120))) {
    std::string_view f = *frame;
    const size_t at = f.find("data: ");
    if (at == std::string_view::npos) continue;
    auto j = parseJSON(f.substr(at + 6));
    if (!j) continue;
    const std::string type = j->value("type", "");
    if (type == "turn") turnID = j->value("turn_id", "");
    const bool token =
        type == "content" || type == "reasoning" || type == "tool_pending" || type == "tool_args";
    if (token && t.firstText == 0) {
      t.firstText = ms(Clock::now() - sent);
      t.text = type == "tool_pending" ? "(a tool call)" : j->value("delta", "");
      if (stopAtFirst) stopTurn(port, turnID);
    }
    if (type == "done") {
      t.done = ms(Clock::now() - sent);
      break;
    }
  }
  return t;
}

// A full answer memory: 1,500 entries of the largest size, each question ~100 words of a
// vocabulary of 20,000.
std::vector<std::vector<std::string>> writeFullMemory(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 19999);
  std::vector<std::vector<std::string>> questions;
  Json list = Json::array();
  for (int i = 0; i < 1500; ++i) {
    std::vector<std::string> qWords;
    std::string q;
    while (q.size() < 600) {
      qWords.push_back(fmt::format("word{}", pick(rng)));
      q += qWords.back() + " ";
    }
    q = q.substr(0, 600) + "\n…[truncated 1400 chars]";
    questions.push_back(qWords);
    list.push_back({{"q", q},
                    {"a", std::string(2400, 'a' + static_cast<char>(i % 26))},
                    {"src", "boost"},
                    {"t", 1700000000 + i},
                    {"uses", 0},
                    {"msg_id", newID()}});
  }
  if (auto ok = writeFileAtomic(pathIn({"answers.json"}), toJSON(list)); !ok) {
    fmt::print(stderr, "writing answers.json: {}\n", ok.error().message());
    std::exit(1);
  }
  return questions;
}

std::vector<double> timeCalls(int n, const std::function<std::string(int)>& query, bool wantHit) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const std::string q = query(i);
    const auto start = Clock::now();
    const std::string note = recallAnswer(q);
    out.push_back(ms(Clock::now() - start));
    if (note.empty() == wantHit) {
      fmt::print(stderr, "unexpected {} for {}\n", wantHit ? "miss" : "hit", q);
      std::exit(1);
    }
  }
  return out;
}

void printCalls(const char* name, const std::vector<double>& v) {
  fmt::print("  {:<34} median {:>8.3f} ms   worst {:>8.3f} ms   ({} calls)\n", name, median(v),
             worst(v), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string realURL = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;

  const auto home = bench::chatBenchHome("instant");
  setAgentHooks({.intentNotes = turnNotes()});

  Router router;
  RouteGroup group(router);
  turnRoutes(group);
  auto routerPtr = std::make_shared<const Router>(std::move(router));
  auto fd = openLoopbackListener(0);
  if (!fd) {
    fmt::print(stderr, "listen: {}\n", fd.error().message());
    return 1;
  }
  const int port = socketLocalPort(*fd);
  setListenPort(port);
  HttpServer app([routerPtr](Request& req, ResponseWriter& w) { routerPtr->serve(req, w); });
  if (auto ok = app.start(*fd); !ok) {
    fmt::print(stderr, "serve: {}\n", ok.error().message());
    return 1;
  }

  // The full answer memory first: every turn recalls against it, the first one reading the file.
  std::mt19937 rng(7);
  const auto questions = writeFullMemory(rng);

  const std::string body = R"({"text":"what's 12 x 7?","mode":"fast"})";
  fmt::print("(a) POST /api/chat \"what's 12 x 7?\", {} rounds\n", rounds);
  std::vector<double> instant, instantText;
  for (int i = 0; i < rounds; ++i) {
    ChatTiming t = chat(port, body);
    if (t.text != "12 × 7 = 84") {
      fmt::print(stderr, "unexpected answer \"{}\"\n", t.text);
      return 1;
    }
    instant.push_back(t.done);
    instantText.push_back(t.firstText);
  }
  // The first recall of the process, which reads and decodes the file: the instant answers above
  // never recall, the model's turns below do.
  const auto firstStart = Clock::now();
  const bool firstHit = !recallAnswer("zebra quartz fjord lumen nectar orbit pixel quill").empty();
  const double firstRecall = ms(Clock::now() - firstStart);
  if (firstHit) return 1;

  // The turn saves the chat durably once (the user's message with its answer): one such write of a
  // small file on this disk, for scale.
  std::vector<double> durable;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (auto ok = writeFileAtomic(pathIn({"probe.json"}), std::string(1500, 'x')); !ok) return 1;
    durable.push_back(ms(Clock::now() - start));
  }
  fmt::print("  instant answer, its text          median {:>8.3f} ms   worst {:>8.3f} ms\n",
             median(instantText), worst(instantText));
  fmt::print("  first turn to done                 {:>15.3f} ms\n", instant.front());
  fmt::print(
      "  instant answer to done            median {:>8.3f} ms   p99 {:>8.3f} ms   worst {:>8.3f} "
      "ms\n",
      median(instant), p99(instant), worst(instant));
  fmt::print(
      "  one durable small-file write      median {:>8.3f} ms   p99 {:>8.3f} ms   worst {:>8.3f} "
      "ms\n",
      median(durable), p99(durable), worst(durable));
  if (!realURL.empty()) {
    ::setenv("TAVRIN_ENGINE_URL", realURL.c_str(), 1);
    const std::string words = R"({"text":"what's twelve times seven?","mode":"fast"})";
    chat(port, words, true);  // fills the server's prompt cache
    std::vector<double> ttft;
    for (int i = 0; i < rounds; ++i) ttft.push_back(chat(port, words, true).firstText);
    fmt::print(
        "  real server, first token          median {:>8.3f} ms   p99 {:>8.3f} ms   worst {:>8.3f} "
        "ms\n",
        median(ttft), p99(ttft), worst(ttft));
    fmt::print(
        "  ratio first token / instant done: median {:.1f}, p99 {:.1f}   goal: instant p99 under "
        "20 ms\n",
        median(instant) > 0 ? median(ttft) / median(instant) : 0,
        p99(instant) > 0 ? p99(ttft) / p99(instant) : 0);
    bench::printResult({.figure = "instant answer, p99",
                        .goal = "< 20 ms",
                        .anchor = "first token of the real server, p99",
                        .anchorValue = p99(ttft),
                        .ours = p99(instant),
                        .met = p99(instant) < 20});
  } else {
    fmt::print("  goal: p99 under 20 ms (no model server URL: no first-token figure)\n");
    bench::printResult({.figure = "instant answer, p99",
                        .goal = "< 20 ms",
                        .anchor = "-",
                        .ours = p99(instant),
                        .met = p99(instant) < 20});
  }

  fmt::print("\n(b) recallAnswer against 1,500 entries of 600 + 2,400 bytes\n");
  const std::string path = pathIn({"answers.json"});
  const auto fileBytes = std::filesystem::file_size(path);
  std::vector<double> decode;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto text = readFile(path);
    if (!text) return 1;
    auto json = parseJSON(*text);
    decode.push_back(ms(Clock::now() - start));
    if (!json || json->size() != 1500) return 1;
  }
  std::uniform_int_distribution<int> pick(0, 19999);
  std::uniform_int_distribution<int> entry(0, 1499);
  auto missQuery = [&](int) {
    std::string q;
    for (int w = 0; w < 8; ++w) q += fmt::format("word{} ", pick(rng));
    return q;
  };
  auto hitQuery = [&](int) {
    const auto& words = questions[static_cast<size_t>(entry(rng))];
    std::string q;
    for (size_t w = 0; w < 6 && w < words.size(); ++w) q += words[w * 7 % words.size()] + " ";
    return q;
  };
  const auto misses = timeCalls(200, missQuery, false);
  const auto hits = timeCalls(50, hitQuery, true);
  const auto writeStart = Clock::now();
  waitAnswerWritesForTest();
  const double rewrite = ms(Clock::now() - writeStart);
  fmt::print("  answers.json: {:.1f} MB\n", static_cast<double>(fileBytes) / 1e6);
  fmt::print("  {:<34} median {:>8.3f} ms\n", "read and decode the file (peer)", median(decode));
  fmt::print("  {:<34} {:>15.3f} ms   (timed on its own)\n", "first recall (reads the file)",
             firstRecall);
  printCalls("recall, miss", misses);
  printCalls("recall, hit", hits);
  fmt::print("  {:<34} {:>15.3f} ms   (background, once for the 50 hits)\n", "rewrite of the file",
             rewrite);
  fmt::print("  ratio decode / miss: {:.0f}   goal: under 2 ms per call\n",
             median(misses) > 0 ? median(decode) / median(misses) : 0);
  bench::printResult({.figure = "recallAnswer, miss",
                      .goal = "< 2 ms",
                      .anchor = "read and decode the file",
                      .anchorValue = median(decode),
                      .ours = median(misses),
                      .met = median(misses) < 2});
  bench::printResult({.figure = "recallAnswer, the first (reads the file)",
                      .goal = "-",
                      .anchor = "read and decode the file",
                      .anchorValue = median(decode),
                      .ours = firstRecall});

  app.shutdown(std::chrono::milliseconds(500));
  std::filesystem::remove_all(home);
  return 0;
}
