// Relay benchmark: how much the chat route adds to a streamed answer.
//  (a) A loopback stand-in model server streams N one-token pieces as fast as it can, each piece
//      carrying its send time. A client of POST /api/chat counts the pieces per second that reach
//      it and each piece's delay from send to arrival; a client reading the stand-in directly gives
//      the same figures for comparison. Goal: over 20,000 pieces per second through the route.
//  (b) With a model server URL (the real llama-server, started by bench/relay): streamed pieces
//      (answer and reasoning) per second, first piece to last, seen by a client of POST /api/chat
//      beside a client that posts the very body the program sent for that turn to the server
//      directly. Goal: at least 0.97 of the direct rate.
// Usage: tavrin_bench_relay [pieces (20000)] [model server URL for (b)] [rounds (3)]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/turn/turn_routes.h"
#include "base/ids.h"
#include "base/json.h"
#include "bench_result.h"
#include "chat_bench_home.h"
#include "http/frame.h"
#include "http/listen_port.h"
#include "http/route_group.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/tcp_socket.h"
#include "store/settings.h"
#include "tests/support/raw_http_client.h"
#include "tools/table/tool_table.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A server on a free loopback port; returns the port.
int serve(std::unique_ptr<HttpServer>& server, Handler h) {
  auto fd = openLoopbackListener(0);
  if (!fd) {
    fmt::print(stderr, "listen: {}\n", fd.error().message());
    std::exit(1);
  }
  int port = socketLocalPort(*fd);
  server = std::make_unique<HttpServer>(std::move(h));
  if (auto ok = server->start(*fd); !ok) {
    fmt::print(stderr, "serve: {}\n", ok.error().message());
    std::exit(1);
  }
  return port;
}

// The stand-in: every chat request gets `pieces` content chunks, each "<send time in ns> ".
struct StandIn {
  int pieces = 20000;
  int gapUs = 0;  // between pieces; 0: as fast as possible
  std::mutex mu;
  std::string lastBody;  // the last request body, for (b)

  void answer(Request& req, ResponseWriter& w) {
    auto body = decode(req);
    {
      std::lock_guard lock(mu);
      lastBody = body ? toJSON(*body) : "";
    }
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    for (int i = 0; i < pieces; ++i) {
      std::string frame = fmt::format(
          "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{} \"}}}}]}}\n\n", nowNs());
      if (!w.write(frame) || !w.flush()) return;
      if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
    }
    w.write(
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: "
        "[DONE]\n\n");
    w.flush();
  }
};

// The text pieces (answer and reasoning) of one frame of the model server's stream: 0 or 1.
int framePieces(std::string_view frame) {
  const size_t at = frame.find("data: ");
  if (at == std::string_view::npos) return 0;
  auto j = parseJSON(frame.substr(at + 6));
  const Json* choices = j ? member(*j, "choices") : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) return 0;
  const Json* delta = member((*choices)[0], "delta");
  std::string text;
  if (!delta) return 0;
  if (readString(*delta, "content", text) && !text.empty()) return 1;
  return readString(*delta, "reasoning_content", text) && !text.empty() ? 1 : 0;
}

// Passes the requests of a turn on to the model server at `port` and the answers back frame by
// frame. After each arm() it keeps the body of the turn's first streamed chat request (its
// answer) and counts the pieces it passed back for it: that one model request is what the direct
// client then sends again. A turn may ask the model again after an answer cut at its length (the
// server is started to write a fixed count); those further streamed requests get an empty
// finished answer, so the turn's stream holds the pieces of that one request. Requests that do
// not stream pass unchanged.
struct Recorder {
  int port = 0;
  std::mutex mu;
  std::string lastChatBody;
  int lastPieces = 0;
  bool armed = false;

  void arm() {
    std::lock_guard lock(mu);
    armed = true;
  }

  void answer(Request& req, ResponseWriter& w) {
    std::string body;
    if (req.method == "POST") {
      auto j = decode(req);
      body = j ? toJSON(*j) : "";
    }
    const bool streamed = body.find("\"stream\":true") != std::string::npos;
    bool recorded = false;
    if (req.path == "/v1/chat/completions" && streamed) {
      std::lock_guard lock(mu);
      if (!armed) {
        w.header().set("Content-Type", "text/event-stream");
        w.writeHeader(200);
        w.write(
            "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
            "data: [DONE]\n\n");
        return;
      }
      armed = false;
      recorded = true;
      lastChatBody = body;
      lastPieces = 0;
    }
    RawConn up(port);
    up.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        req.method, req.target, port, body.size(), body));
    if (!streamed) {
      auto whole = up.readResponse(false, std::chrono::seconds(300));
      if (!whole) {
        w.writeHeader(502);
        return;
      }
      w.header().set("Content-Type", whole->headers.get("Content-Type"));
      w.writeHeader(whole->status);
      w.write(whole->body);
      return;
    }
    auto head = up.readHead(std::chrono::seconds(300));
    if (!head) {
      w.writeHeader(502);
      return;
    }
    w.header().set("Content-Type", head->headers.get("Content-Type"));
    const bool chunked = head->headers.get("Transfer-Encoding") == "chunked";
    w.writeHeader(head->status);
    for (;;) {
      auto frame = chunked ? up.readChunkedUntil("\n\n", std::chrono::seconds(300))
                           : up.readUntil("\n\n", std::chrono::seconds(300));
      if (!frame) return;
      if (recorded) {
        std::lock_guard lock(mu);
        lastPieces += framePieces(*frame);
      }
      if (!w.write(*frame) || !w.flush()) return;
    }
  }
};

struct Reading {
  int pieces = 0;
  double seconds = 0;  // first piece to last
  double wall = 0;     // request sent to the end of the stream
  double firstMs = 0;  // request sent to the first piece
  Clock::time_point firstAt;
  std::vector<double> delaysUs;
  double perSecond() const { return seconds > 0 ? (pieces - 1) / seconds : 0; }
};

// Reads a server-sent event stream (chunked or not) and counts its text pieces (answer or
// reasoning), with each stamped piece's delay.
Reading readStream(RawConn& conn, bool viaRoute, bool stamped) {
  Reading r;
  Clock::time_point first, last;
  auto head = conn.readHead(std::chrono::seconds(300));
  if (!head || head->status != 200) {
    fmt::print(stderr, "stream answered {}\n", head ? head->status : 0);
    return r;
  }
  const bool chunked = head->headers.get("Transfer-Encoding") == "chunked";
  for (;;) {
    auto frame = chunked ? conn.readChunkedUntil("\n\n", std::chrono::seconds(300))
                         : conn.readUntil("\n\n", std::chrono::seconds(300));
    if (!frame) break;
    std::string_view f = *frame;
    size_t at = f.find("data: ");
    if (at == std::string_view::npos) continue;
    std::string_view payload = f.substr(at + 6);
    while (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
    if (payload == "[DONE]") break;
    auto j = parseJSON(payload);
    if (!j) continue;
    std::string text;
    if (viaRoute) {
      const std::string type = j->value("type", "");
      if (type == "done") break;
      if (type != "content" && type != "reasoning") continue;
      text = j->value("delta", "");
    } else {
      const Json* choices = member(*j, "choices");
      if (!choices || !choices->is_array() || choices->empty()) continue;
      const Json* delta = member((*choices)[0], "delta");
      if (!delta) continue;
      if (!readString(*delta, "content", text) || text.empty()) {
        if (!readString(*delta, "reasoning_content", text) || text.empty()) continue;
      }
    }
    auto now = Clock::now();
    if (r.pieces == 0) first = now;
    last = now;
    ++r.pieces;
    if (stamped) {
      int64_t sent = std::strtoll(text.c_str(), nullptr, 10);
      if (sent > 0) r.delaysUs.push_back(static_cast<double>(nowNs() - sent) / 1000.0);
    }
  }
  r.seconds = std::chrono::duration<double>(last - first).count();
  r.firstAt = first;
  return r;
}

Reading post(int port, const std::string& path, const std::string& body, bool viaRoute,
             bool stamped) {
  RawConn conn(port);
  const auto sent = Clock::now();
  conn.send(
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                  path, port, body.size(), body));
  Reading r = readStream(conn, viaRoute, stamped);
  r.wall = std::chrono::duration<double>(Clock::now() - sent).count();
  if (r.pieces > 0) r.firstMs = std::chrono::duration<double, std::milli>(r.firstAt - sent).count();
  return r;
}

void printRow(const char* name, const Reading& r) {
  fmt::print("  {:<22} {:>7} pieces  {:>10.0f} /s", name, r.pieces, r.perSecond());
  if (!r.delaysUs.empty()) {
    fmt::print("   delay median {:>7.1f} µs  p99 {:>8.1f} µs", percentile(r.delaysUs, 0.5),
               percentile(r.delaysUs, 0.99));
  }
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int pieces = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string realURL = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  const auto home = bench::chatBenchHome("relay");

  // The program's chat route.
  Router router;
  RouteGroup group(router);
  turnRoutes(group);
  auto routerPtr = std::make_shared<const Router>(std::move(router));
  std::unique_ptr<HttpServer> app;
  const int appPort =
      serve(app, [routerPtr](Request& req, ResponseWriter& w) { routerPtr->serve(req, w); });
  setListenPort(appPort);

  StandIn standIn;
  standIn.pieces = pieces;
  std::unique_ptr<HttpServer> fake;
  const int fakePort =
      serve(fake, [&standIn](Request& req, ResponseWriter& w) { standIn.answer(req, w); });
  const std::string fakeURL = fmt::format("http://127.0.0.1:{}", fakePort);

  fmt::print("(a) stand-in model server, {} one-token pieces, best of {} rounds\n", pieces, rounds);
  ::setenv("TAVRIN_ENGINE_URL", fakeURL.c_str(), 1);
  Reading bestDirect, bestRelay;
  for (int i = 0; i < rounds; ++i) {
    Reading relay = post(appPort, "/api/chat", R"({"text":"go","mode":"fast"})", true, true);
    Reading direct = post(fakePort, "/v1/chat/completions", standIn.lastBody, false, true);
    if (relay.perSecond() > bestRelay.perSecond()) bestRelay = relay;
    if (direct.perSecond() > bestDirect.perSecond()) bestDirect = direct;
  }
  printRow("direct (stand-in)", bestDirect);
  printRow("POST /api/chat", bestRelay);
  fmt::print("  ratio relay/direct: {:.3f}   goal: over 20000 /s through the route: {}\n",
             bestDirect.perSecond() > 0 ? bestRelay.perSecond() / bestDirect.perSecond() : 0,
             bestRelay.perSecond() > 20000 ? "met" : "NOT met");
  bench::printResult({.figure = "relay: pieces through POST /api/chat",
                      .goal = "> 20000 /s",
                      .anchor = "the stand-in read directly",
                      .anchorValue = bestDirect.perSecond(),
                      .ours = bestRelay.perSecond(),
                      .unit = "/s",
                      .met = bestRelay.perSecond() > 20000});

  // The delay each piece gets on its way when the route is not saturated: 5,000 pieces a second.
  standIn.gapUs = 200;
  standIn.pieces = 5000;
  Reading pacedRelay = post(appPort, "/api/chat", R"({"text":"go","mode":"fast"})", true, true);
  Reading pacedDirect = post(fakePort, "/v1/chat/completions", standIn.lastBody, false, true);
  standIn.gapUs = 0;
  fmt::print("  paced at one piece every 200 µs:\n");
  printRow("direct (stand-in)", pacedDirect);
  printRow("POST /api/chat", pacedRelay);
  fmt::print("  added delay per piece: median {:.1f} µs\n",
             percentile(pacedRelay.delaysUs, 0.5) - percentile(pacedDirect.delaysUs, 0.5));
  bench::printResult({.figure = "relay: delay per piece at 5,000 /s",
                      .goal = "-",
                      .anchor = "the stand-in read directly",
                      .anchorValue = percentile(pacedDirect.delaysUs, 0.5),
                      .ours = percentile(pacedRelay.delaysUs, 0.5),
                      .unit = "us"});

  if (!realURL.empty()) {
    fmt::print("\n(b) model server at {}, {} rounds\n", realURL, rounds);
    // The program reaches the server through a recorder that keeps the body of the turn's one
    // model request and passes its answer on frame by frame; the direct client then posts that
    // same body to the server. Both sides count the streamed pieces (answer and reasoning) from the
    // first to the last, so the prompt's processing and the turn's set-up are outside the rate;
    // the server's fixed seed and answer length give both the same pieces, which is checked.
    const int realPort = std::atoi(realURL.substr(realURL.rfind(':') + 1).c_str());
    Recorder recorder;
    recorder.port = realPort;
    std::unique_ptr<HttpServer> rec;
    const int recPort =
        serve(rec, [&recorder](Request& req, ResponseWriter& w) { recorder.answer(req, w); });
    const std::string recURL = fmt::format("http://127.0.0.1:{}", recPort);
    ::setenv("TAVRIN_ENGINE_URL", recURL.c_str(), 1);
    const std::string ask = R"({"text":"Tell me a long story.","mode":"fast"})";
    recorder.arm();
    post(appPort, "/api/chat", ask, true, false);  // fills the prompt cache
    std::vector<double> direct, relay, directFirst, relayFirst;
    for (int i = 0; i < rounds; ++i) {
      recorder.arm();
      Reading r = post(appPort, "/api/chat", ask, true, false);
      std::string body;
      int passed = 0;
      {
        std::lock_guard lock(recorder.mu);
        body = recorder.lastChatBody;
        passed = recorder.lastPieces;
      }
      if (body.empty()) {
        fmt::print(stderr, "bench/relay: the turn sent no streamed model request\n");
        return 1;
      }
      Reading d = post(realPort, "/v1/chat/completions", body, false, false);
      if (d.pieces != passed || r.pieces != passed) {
        fmt::print(
            "  round {}: the sides differ: the server streamed {} pieces to the program, "
            "the route passed {}, the direct request got {}\n",
            i + 1, passed, r.pieces, d.pieces);
      }
      direct.push_back(d.perSecond());
      relay.push_back(r.perSecond());
      directFirst.push_back(d.firstMs);
      relayFirst.push_back(r.firstMs);
      fmt::print(
          "  round {}: direct {:>4} pieces {:>7.1f} /s, first {:>6.1f} ms   POST /api/chat {:>4} "
          "pieces {:>7.1f} /s, first {:>6.1f} ms\n",
          i + 1, d.pieces, direct.back(), d.firstMs, r.pieces, relay.back(), r.firstMs);
    }
    // The first piece: the same body sent directly once the turn is over (its prompt then cached
    // as it was for the turn), beside the turn from POST /api/chat, its set-up included.
    const double fd = percentile(directFirst, 0.5), fr = percentile(relayFirst, 0.5);
    fmt::print(
        "  median first piece: direct {:.1f} ms, POST /api/chat {:.1f} ms, added {:.1f} ms, "
        "ratio {:.2f}   goal: added under 10 ms: {}\n",
        fd, fr, fr - fd, fd > 0 ? fr / fd : 0, fr - fd < 10 ? "met" : "NOT met");
    const double md = percentile(direct, 0.5), mr = percentile(relay, 0.5);
    fmt::print(
        "  median pieces/s: direct {:.1f}, POST /api/chat {:.1f}, ratio {:.3f}   goal: >= 0.97: "
        "{}\n",
        md, mr, md > 0 ? mr / md : 0, md > 0 && mr / md >= 0.97 ? "met" : "NOT met");
    const std::string same = "the same request sent directly";
    bench::printResult({.figure = "relay: first piece, real model server",
                        .goal = "added < 10 ms",
                        .anchor = same,
                        .anchorValue = fd,
                        .ours = fr,
                        .met = fr - fd < 10});
    bench::printResult({.figure = "relay: pieces/s, real model server",
                        .goal = ">= 0.97 of direct",
                        .anchor = same,
                        .anchorValue = md,
                        .ours = mr,
                        .unit = "/s",
                        .met = md > 0 && mr / md >= 0.97});
    rec->shutdown(std::chrono::milliseconds(500));
  }

  app->shutdown(std::chrono::milliseconds(500));
  fake->shutdown(std::chrono::milliseconds(500));
  std::filesystem::remove_all(home);
  return 0;
}
