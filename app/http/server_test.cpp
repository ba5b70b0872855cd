#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "http/event_stream.h"
#include "http/frame.h"
#include "http/router.h"
#include "platform/tcp_socket.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }
  void TearDown() override { server_.reset(); }

  void startServer(HttpServerOptions options = {}) {
    Router r;
    r.handle("GET /hello", [](Request&, ResponseWriter& w) {
      w.header().set("Content-Type", "text/plain");
      w.write("hello");
    });
    r.handle("POST /echo", [](Request& req, ResponseWriter& w) {
      std::string body;
      char buf[4096];
      for (;;) {
        auto n = req.readBody(buf, sizeof buf);
        if (!n) {
          w.writeHeader(400);
          w.write(n.error().message());
          return;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
      w.write(req.method + " " + req.target + " " + body);
    });
    r.handle("POST /decode", [](Request& req, ResponseWriter& w) {
      auto v = decodeWithLimit(req, 1 << 20);
      if (!v) {
        writeJSONError(w, 400, v.error().message());
        return;
      }
      writeJSONResp(w, 200, *v);
    });
    r.handle("POST /ignore-body", [](Request&, ResponseWriter& w) { w.write("ignored"); });
    r.handle("GET /stream", [](Request& req, ResponseWriter& w) {
      w.write("first");
      w.flush();
      sleepFor(req.ctx, 300ms);
      w.write("second");
    });
    r.handle("GET /wait", [this](Request& req, ResponseWriter&) {
      started_.trySend(true);
      bool ended = req.ctx.waitUntil(Clock::now() + 10s);
      ended_.trySend(ended);
    });
    r.handle("GET /slow", [this](Request&, ResponseWriter& w) {
      slowStarted_.trySend(true);
      std::this_thread::sleep_for(300ms);  // finishes within the grace, ignoring its Context
      w.write("done");
    });
    r.handle("GET /throw", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
    r.handle("GET /api/events", eventStreamHandler(hub_));
    auto router = std::make_shared<Router>(std::move(r));
    server_ = std::make_unique<HttpServer>(
        [router](Request& req, ResponseWriter& w) { router->serve(req, w); }, options);
    auto fd = openLoopbackListener(0);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    port_ = socketLocalPort(*fd);
    ASSERT_TRUE(server_->start(*fd).has_value());
  }

  std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  }

  // Opens an event stream and reads its greeting.
  RawConn openStream() {
    RawConn c(port_);
    EXPECT_TRUE(c.send(get("/api/events")));
    auto head = c.readHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->headers.get("Content-Type"), "text/event-stream");
    }
    EXPECT_TRUE(c.readChunkedUntil("data: {\"kind\":\"hello\"}\n\n").has_value());
    return c;
  }

  EventHub hub_;
  Channel<bool> started_{16};
  Channel<bool> slowStarted_{16};  // a /slow request reached its handler
  Channel<bool> ended_{16};
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpServerTest, KeepAliveAndPipelinedRequests) {
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  std::string two =
      get("/hello") + "POST /echo?x=%2F HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde";
  ASSERT_TRUE(c.send(two));
  auto r1 = c.readResponse();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r1->headers.get("Content-Length"), "5");
  auto r2 = c.readResponse();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->body, "POST /echo?x=%2F abcde");
  // The same connection serves a third request later.
  ASSERT_TRUE(c.send(get("/hello")));
  EXPECT_EQ(c.readResponse()->body, "hello");
}

TEST_F(HttpServerTest, ChunkedBodiesAndExpectContinue) {
  RawConn c(port_);
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "POST /echo abcde");

  // The client waits for "100 Continue" before it sends the body.
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto cont = c.readHead();
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.send("xyz"));
  EXPECT_EQ(c.readResponse()->body, "POST /echo xyz");

  // A handler that never reads the body: no "100 Continue", and the connection goes on unharmed
  // when the body does follow.
  ASSERT_TRUE(c.send("POST /ignore-body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd" +
                     get("/hello")));
  EXPECT_EQ(c.readResponse()->body, "ignored");
  EXPECT_EQ(c.readResponse()->body, "hello");
}

TEST_F(HttpServerTest, RefusesRequestsThatAreNotHttp) {
  struct Case {
    std::string name, bytes;
    int status;
  };
  std::vector<Case> cases = {
      {"garbage", "hello there\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"http2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"absolute target", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3x\r\n\r\n", 400},
      {"differing lengths",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"odd expectation",
       "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx", 417},
      {"huge head", "GET / HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"head just over 64 KiB",
       "GET /hello HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n", 431},
      {"no host on 1.1", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two origins",
       "GET /hello HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nOrigin: http://e\r\n\r\n", 400},
      {"chunked on 1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes);
    auto r = conn.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(conn.waitClosed());
  }
  // A malformed chunked body breaks only its own connection.
  RawConn bad(port_);
  bad.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto r = bad.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(bad.waitClosed());

  RawConn good(port_);
  good.send(get("/hello"));
  EXPECT_EQ(good.readResponse()->body, "hello");
  // Within the limits: a head of 60 KiB, and HTTP/1.0 without Host.
  RawConn big(port_);
  big.send("GET /hello HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.readResponse()->body, "hello");
  RawConn old(port_);
  old.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.readResponse()->body, "hello");
}

TEST_F(HttpServerTest, OversizedBodyGetsItsDecodeErrorNotAReset) {
  // The handler stops reading at its cap while the client is still sending: the answer must
  // still reach the client.
  std::string body = "[\"" + std::string(4 << 20, 'a') + "\"]";
  for (const std::string& framing : {"Content-Length: " + std::to_string(body.size()),
                                     std::string("Transfer-Encoding: chunked")}) {
    SCOPED_TRACE(framing);
    RawConn c(port_);
    std::string payload = body;
    if (framing.starts_with("Transfer")) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      payload = size + body + "\r\n0\r\n\r\n";
    }
    ASSERT_TRUE(c.send("POST /decode HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n\r\n"));
    std::thread sender([&] { c.send(payload); });
    auto r = c.readResponse(false, 10s);
    sender.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"unexpected EOF\"}\n");
    EXPECT_EQ(r->headers.get("Connection"), "close");
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryLengthButNoBody) {
  RawConn c(port_);
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n" + get("/hello")));
  auto head = c.readResponse(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Length"), "5");
  auto next = c.readResponse();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "hello");
}

TEST_F(HttpServerTest, FlushStreamsChunksBeforeTheHandlerEnds) {
  RawConn c(port_);
  c.send(get("/stream"));
  auto head = c.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->headers.get("Transfer-Encoding"), "chunked");
  auto t0 = Clock::now();
  EXPECT_EQ(c.readChunk(), "first");
  EXPECT_LT(Clock::now() - t0, 250ms);  // before the handler's pause ended
  EXPECT_EQ(c.readChunk(), "second");
  EXPECT_EQ(c.readChunk(), "");

  // HTTP/1.0 has no chunks: the body ends with the connection.
  RawConn old(port_);
  old.send("GET /stream HTTP/1.0\r\n\r\n");
  auto r = old.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "firstsecond");
  EXPECT_EQ(r->headers.get("Connection"), "close");
}

TEST_F(HttpServerTest, HandlerExceptionAnswers500AndKeepsServing) {
  RawConn c(port_);
  c.send(get("/throw"));
  auto r = c.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  c.send(get("/hello"));
  EXPECT_EQ(c.readResponse()->body, "hello");
}

TEST_F(HttpServerTest, ClientHangupEndsRequestContextAtOnce) {
  RawConn c(port_);
  c.send(get("/wait"));
  ASSERT_TRUE(started_.recvUntil(Context(), Clock::now() + 5s).has_value());
  auto t0 = Clock::now();
  c.close();
  auto ended = ended_.recvUntil(Context(), Clock::now() + 5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST_F(HttpServerTest, HeadTimeLimitClosesSilentAndIdleConnections) {
  server_.reset();
  HttpServerOptions o;
  o.headerTimeout = 200ms;
  startServer(o);
  RawConn partial(port_);
  partial.send("GET /hello HTTP/1.1\r\nHost: h\r\n");
  RawConn idle(port_);
  idle.send(get("/hello"));
  EXPECT_EQ(idle.readResponse()->body, "hello");
  // Neither the half-sent head nor the idle keep-alive connection outlives the limit by much.
  auto t0 = Clock::now();
  EXPECT_TRUE(partial.waitClosed(3s));
  EXPECT_TRUE(idle.waitClosed(3s));
  EXPECT_LT(Clock::now() - t0, 1500ms);
  // The head limit does not cover bodies: a slow body still arrives.
  RawConn slowBody(port_);
  slowBody.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\na");
  std::this_thread::sleep_for(500ms);
  slowBody.send("b");
  auto r = slowBody.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "POST /echo ab");
}

TEST_F(HttpServerTest, StalledBodyEndsItsConnectionButStreamsGoOn) {
  server_.reset();
  HttpServerOptions o;
  o.bodyIdleTimeout = 300ms;
  startServer(o);
  RawConn stream = openStream();
  for (const std::string& framing : {std::string("Content-Length: 10\r\n\r\nabc"),
                                     std::string("Transfer-Encoding: chunked\r\n\r\n3\r\nab")}) {
    SCOPED_TRACE(framing);
    RawConn stalled(port_);
    stalled.send("POST /echo HTTP/1.1\r\nHost: h\r\n" + framing);
    auto r = stalled.readResponse(false, 5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "request body stalled");
    EXPECT_TRUE(stalled.waitClosed(5s));
  }
  // The event stream, silent all this time, still delivers.
  hub_.broadcast("missions", true);
  EXPECT_TRUE(
      stream.readChunkedUntil("data: {\"data\":true,\"kind\":\"missions\"}\n\n").has_value());
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapWaitInTheBacklog) {
  server_.reset();
  HttpServerOptions o;
  o.maxConnections = 4;
  startServer(o);
  std::vector<RawConn> held;
  for (int i = 0; i < 4; ++i) held.emplace_back(port_);
  ASSERT_TRUE(waitUntil([&] { return server_->connectionCountForTest() == 4; }));
  RawConn waiting(port_);
  ASSERT_TRUE(waiting.ok());  // the kernel completes the handshake; the server has not taken it
  ASSERT_TRUE(waiting.send(get("/hello")));
  EXPECT_FALSE(waiting.readResponse(false, 300ms).has_value());
  EXPECT_EQ(server_->connectionCountForTest(), 4u);
  held.front().close();
  auto r = waiting.readResponse(false, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpServerTest, FiftyOpenStreamsDoNotHoldUpOtherRequests) {
  std::vector<RawConn> streams;
  for (int i = 0; i < 50; ++i) streams.push_back(openStream());
  EXPECT_TRUE(waitUntil([&] { return hub_.clientCount() == 50; }));
  RawConn c(port_);
  auto t0 = Clock::now();
  c.send(get("/hello"));
  auto r = c.readResponse(false, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
  EXPECT_LT(Clock::now() - t0, 1s);
  // Every stream still gets events.
  hub_.broadcast("missions", true);
  for (auto& s : streams) {
    EXPECT_TRUE(s.readChunkedUntil("data: {\"data\":true,\"kind\":\"missions\"}\n\n").has_value());
  }
}

TEST_F(HttpServerTest, ThousandsOfDroppedConnectionsLeakNothing) {
  // Warm up: the server's own descriptors (hang-up watcher) exist before counting.
  {
    RawConn c(port_);
    c.send(get("/hello"));
    ASSERT_TRUE(c.readResponse().has_value());
  }
  ASSERT_TRUE(waitUntil([&] { return server_->connectionCountForTest() == 0; }));
  size_t before = openDescriptors();
  std::vector<RawConn> conns;
  for (int i = 0; i < 2000; ++i) {
    RawConn c(port_);
    if (!c.ok()) break;  // out of descriptors on a small limit: test with what we have
    if (i % 3 == 0) c.send("GET /hel");  // some drop mid-request
    conns.push_back(std::move(c));
  }
  ASSERT_GT(conns.size(), 200u);
  conns.clear();
  // The server keeps serving...
  RawConn c(port_);
  c.send(get("/hello"));
  auto r = c.readResponse(false, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
  c.close();
  // ...and every connection, thread and descriptor goes away.
  EXPECT_TRUE(waitUntil([&] { return server_->connectionCountForTest() == 0; }, 20s));
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before; }, 5s))
      << openDescriptors() << " open, " << before << " before";
}

TEST_F(HttpServerTest, ShutdownEndsStreamsAndCutsRequestsOffAfterGrace) {
  RawConn stream = openStream();
  RawConn slow(port_);
  slow.send(get("/slow"));
  RawConn blocked(port_);
  blocked.send(get("/wait"));
  ASSERT_TRUE(started_.recvUntil(Context(), Clock::now() + 5s).has_value());
  // The slow request is under way before the shutdown begins, not still queued behind it.
  ASSERT_TRUE(slowStarted_.recvUntil(Context(), Clock::now() + 5s).has_value());
  RawConn idle(port_);
  idle.send(get("/hello"));
  ASSERT_TRUE(idle.readResponse().has_value());

  auto t0 = Clock::now();
  server_->shutdown(800ms);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 700ms);  // the blocked request had its grace
  EXPECT_LT(took, 800ms + 700ms);

  EXPECT_TRUE(idle.waitClosed(1s));
  EXPECT_TRUE(stream.waitClosed(1s));
  auto r = slow.readResponse();  // finished within the grace
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "done");
  auto ended = ended_.recvUntil(Context(), Clock::now() + 1s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);  // its Context ended at the cut-off
  EXPECT_TRUE(blocked.waitClosed(1s));
  EXPECT_EQ(hub_.clientCount(), 0u);
  // Nothing listens any more.
  RawConn late(port_);
  EXPECT_FALSE(late.ok() && late.send(get("/hello")) && late.readResponse(false, 1s).has_value());
}

TEST_F(HttpServerTest, ShutdownWithOnlyStreamsOpenIsQuick) {
  std::vector<RawConn> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(openStream());
  auto t0 = Clock::now();
  server_->shutdown(2s);
  EXPECT_LT(Clock::now() - t0, 1s);
  for (auto& s : streams) EXPECT_TRUE(s.waitClosed(1s));
}

}  // namespace
}  // namespace tavrin
