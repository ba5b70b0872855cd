#include "http/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/event_stream.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/tcp_socket.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/response_recorder.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EventHub, FullQueueMissesLaterEventsOthersGetAll) {
  EventHub hub;
  auto stalled = hub.subscribe();
  auto reader = hub.subscribe();
  std::vector<std::string> got;
  for (int i = 1; i <= 300; ++i) {
    Json data = Json::object();
    data["n"] = i;
    hub.broadcast("mission", data);
    while (auto ev = reader->tryRecv()) got.emplace_back((*ev)->json());
  }
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[256], "{\"data\":{\"n\":257},\"kind\":\"mission\"}");
  EXPECT_EQ(stalled->size(), 256u);
  std::string last;
  while (auto ev = stalled->tryRecv()) last = (*ev)->json();
  EXPECT_EQ(last, "{\"data\":{\"n\":256},\"kind\":\"mission\"}");  // 257 and later were missed
  // Once it has room again it gets new events.
  hub.broadcast("mission", 301);
  EXPECT_EQ((*stalled->tryRecv())->json(), "{\"data\":301,\"kind\":\"mission\"}");
}

TEST(EventHub, EncodesDataBeforeKindAndEscapesHtml) {
  struct Case {
    std::string kind;
    Json data;
    std::string want;
  };
  Json toast = Json::object();
  toast["text"] = "Hi<";
  Json tricky = Json::object();
  tricky["text"] = "a&b>c\u2028\n";
  for (const auto& c : std::vector<Case>{
           {"toast", toast, R"({"data":{"text":"Hi\u003c"},"kind":"toast"})"},
           {"missions", true, R"({"data":true,"kind":"missions"})"},
           {"state", nullptr, R"({"data":null,"kind":"state"})"},
           {"toast", tricky, R"({"data":{"text":"a\u0026b\u003ec\u2028\n"},"kind":"toast"})"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EventHub::encode(c.kind, c.data), c.want);
    // From the data's own encoding: the same bytes.
    EXPECT_EQ(EventHub::encodeEncoded(c.kind, toJSON(c.data)), c.want);
  }
}

// Both ways of broadcasting frame the event once; every stream gets that one frame.
TEST(EventHub, FramesOnceForEveryQueue) {
  EventHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  Json toast = Json::object();
  toast["text"] = "Hi<";
  hub.broadcast("toast", toast);
  hub.broadcastEncoded("toast", toJSON(toast));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto fromA = a->tryRecv();
    auto fromB = b->tryRecv();
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->get(), fromB->get());
    EXPECT_EQ((*fromA)->bytes(),
              "data: {\"data\":{\"text\":\"Hi\\u003c\"},\"kind\":\"toast\"}\n\n");
    EXPECT_EQ((*fromA)->json(), "{\"data\":{\"text\":\"Hi\\u003c\"},\"kind\":\"toast\"}");
  }
  EXPECT_EQ(EventFrame("{}").bytes(), "data: {}\n\n");
}

TEST(EventHub, BroadcastWithoutStreamsIsDropped) {
  EventHub hub;
  hub.broadcast("engine", Json::object());
  EXPECT_EQ(hub.clientCount(), 0u);
  auto q = hub.subscribe();
  EXPECT_EQ(q->size(), 0u);  // earlier events are not replayed
}

TEST(EventHub, ProcessHubStartsWithProgramStart) {
  auto p = eventHub().presence();
  EXPECT_LE(p.lastLeft, Clock::now());
  EXPECT_EQ(p.clients, eventHub().clientCount());
}

TEST(EventStream, WriterThatCannotFlushGets500AndNoQueue) {
  EventHub hub;
  Request req = Request::forTest("GET", "/api/events");
  ResponseRecorder rec(/*flushable=*/false);
  eventStreamHandler(hub)(req, rec);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "no stream\n");
  EXPECT_EQ(hub.clientCount(), 0u);
}

class EventStreamServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    EventStreamOptions o;
    o.pingEvery = 150ms;
    o.sendLimit = 200ms;
    r.handle("GET /api/events", eventStreamHandler(hub_, o));
    auto router = std::make_shared<Router>(std::move(r));
    server_ = std::make_unique<HttpServer>(
        [router](Request& q, ResponseWriter& w) { router->serve(q, w); });
    auto fd = openLoopbackListener(0);
    ASSERT_TRUE(fd.has_value());
    port_ = socketLocalPort(*fd);
    ASSERT_TRUE(server_->start(*fd).has_value());
  }

  RawConn open() {
    RawConn c(port_);
    c.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto head = c.readHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->headers.get("Content-Type"), "text/event-stream");
      EXPECT_EQ(head->headers.get("Cache-Control"), "no-cache");
    }
    return c;
  }

  EventHub hub_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(EventStreamServer, HelloFirstThenByteExactFrames) {
  RawConn c = open();
  EXPECT_EQ(c.readChunkedUntil("\n\n"), "data: {\"kind\":\"hello\"}\n\n");
  Json toast = Json::object();
  toast["text"] = "Hi<";
  hub_.broadcast("toast", toast);
  hub_.broadcast("missions", true);
  // Pings may come between frames; skip them.
  std::vector<std::string> frames;
  while (frames.size() < 2) {
    auto f = c.readChunkedUntil("\n\n");
    ASSERT_TRUE(f.has_value());
    if (*f != ": ping\n\n") frames.push_back(*f);
  }
  EXPECT_EQ(frames[0], "data: {\"data\":{\"text\":\"Hi\\u003c\"},\"kind\":\"toast\"}\n\n");
  EXPECT_EQ(frames[1], "data: {\"data\":true,\"kind\":\"missions\"}\n\n");
}

TEST_F(EventStreamServer, IdleStreamGetsPings) {
  RawConn c = open();
  ASSERT_TRUE(c.readChunkedUntil("data: {\"kind\":\"hello\"}\n\n").has_value());
  auto t0 = Clock::now();
  EXPECT_EQ(c.readChunkedUntil("\n\n", 2s), ": ping\n\n");
  EXPECT_EQ(c.readChunkedUntil("\n\n", 2s), ": ping\n\n");
  EXPECT_GE(Clock::now() - t0, 250ms);
}

TEST_F(EventStreamServer, ClosedStreamLeavesCountAndLastLeftTime) {
  RawConn a = open();
  RawConn b = open();
  ASSERT_TRUE(a.readChunkedUntil("\n\n").has_value());
  ASSERT_TRUE(b.readChunkedUntil("\n\n").has_value());
  EXPECT_EQ(hub_.clientCount(), 2u);
  auto before = hub_.presence().lastLeft;
  auto closedAt = Clock::now();
  a.close();
  ASSERT_TRUE([&] {
    auto deadline = closedAt + 1s;
    while (hub_.clientCount() != 1) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }());
  auto p = hub_.presence();
  EXPECT_EQ(p.clients, 1u);
  EXPECT_GT(p.lastLeft, before);
  EXPECT_GE(p.lastLeft, closedAt);
  EXPECT_LT(p.lastLeft - closedAt, 1s);
  b.close();
  ASSERT_TRUE([&] {
    auto deadline = Clock::now() + 1s;
    while (hub_.clientCount() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }());
}

// A client that stops reading is let go once a frame cannot be sent in time; it no longer counts.
TEST_F(EventStreamServer, ClientThatStopsReadingIsLetGo) {
  RawConn c = open();
  ASSERT_TRUE(c.readChunkedUntil("\n\n").has_value());
  ASSERT_EQ(hub_.clientCount(), 1u);
  // Far more than loopback buffers hold (a few MiB), and few enough that the queue keeps it all.
  const Json big = std::string(1 << 20, 'e');
  for (int i = 0; i < 32; ++i) hub_.broadcast("toast", big);
  EXPECT_TRUE(waitUntil([&] { return hub_.clientCount() == 0; }, 10s));
}

}  // namespace
}  // namespace tavrin
