#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "tests/support/unresolvable_host.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server on a free port, running until the test ends.
class Peer {
 public:
  Peer() = default;
  // Stopping here also covers a test that returns early from a failed ASSERT: destroying a
  // std::thread that is still joinable would end the whole process.
  ~Peer() { stop(); }
  // Binds first and listens second, so port_ is fixed before the server thread exists and needs no
  // lock. It returns only once the server reports that it runs, so a test can connect at once.
  // Handlers are registered before this call.
  void start() {
    // A handler that blocks holds its worker, and so does a kept-alive connection. The idle
    // connection test has ten handlers blocked at once, so a pool of fewer than ten would hang it.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Does nothing if the server was never started or has already been stopped, because the thread
  // is not joinable then. The join waits for running handlers, so a handler that loops must be
  // told to quit first.
  void stop() {
    if (thread_.joinable()) {
      svr.stop();
      thread_.join();
    }
  }
  // Meaningful only after start(), since the port is 0 before that. An empty path gives the bare
  // origin, which is the form the proxy variables are set to.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread thread_;
};

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Loopback tests must not go through a proxy the environment may name.
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("all_proxy");
  }
  // Declared before the client, so it is destroyed after it: the client's kept connections are
  // gone by the time the server is stopped and joined.
  Peer peer;
  HttpClient client;
};

TEST_F(HttpClientTest, SendsUserAgentHeadersAndBody) {
  std::mutex mu;
  std::string gotAgent, gotToken, gotBody, gotMethod;
  peer.svr.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    gotAgent = req.get_header_value("User-Agent");
    gotToken = req.get_header_value("X-Token");
    gotBody = req.body;
    gotMethod = req.method;
    res.set_header("X-Answer", "42");
    res.set_content("hello", "text/plain");
  });
  // Started after the handler is in place, because the server thread reads the handler table
  // without a lock.
  peer.start();
  HttpRequest req;
  req.method = "POST";
  req.url = peer.url("/echo");
  req.headers = {{"X-Token", "abc"}};
  req.body = R"({"a":1})";
  auto r = client.send(Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->contentLength, 5);
  // The server wrote "X-Answer": the lookup ignores case and returns a pointer, which is null for
  // a header the answer lacks.
  ASSERT_TRUE(r->header("x-answer"));
  EXPECT_EQ(*r->header("x-answer"), "42");
  EXPECT_EQ(r->header("X-Missing"), nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(gotAgent, std::string("Tavrin/") + TAVRIN_VERSION);
  EXPECT_EQ(gotAgent, userAgent());
  EXPECT_EQ(gotToken, "abc");
  EXPECT_EQ(gotBody, R"({"a":1})");
  EXPECT_EQ(gotMethod, "POST");
}

TEST_F(HttpClientTest, RedirectsFollowedOrReturnedPerRequest) {
  // /r/N redirects to /r/N-1 (relative Location); /r/0 answers.
  peer.svr.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
      return;
    }
    res.status = 302;
    // Resolved against the directory of the current path: from /r/3, "../r/2" climbs to / and
    // gives /r/2.
    res.set_header("Location", "../r/" + std::to_string(n - 1));
  });
  peer.start();

  // Three redirects, 3 to 2 to 1 to 0, fit the default limit, and the response reports the URL of
  // the last hop, not the one asked for.
  auto followed = client.send(Context(), {.url = peer.url("/r/3")});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "end");
  EXPECT_EQ(followed->url, peer.url("/r/0"));

  // With following turned off a redirect is a normal result, not an error. The target is handed
  // back as an absolute URL although the server sent a relative one.
  auto held = client.send(Context(), {.url = peer.url("/r/3"), .followRedirects = false});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 302);
  EXPECT_EQ(held->redirectUrl, peer.url("/r/2"));

  // Two redirects lead from /r/3 to /r/1, which redirects once more. Going over the limit is an
  // error, so the caller does not get the last 302 as a response.
  auto capped = client.send(Context(), {.url = peer.url("/r/3"), .maxRedirects = 2});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code(), ErrorCode::kUnavailable);
  EXPECT_NE(capped.error().message().find("too many redirects"), std::string::npos);

  // The limit counts redirects, not requests: 3 allows the four requests /r/3, /r/2, /r/1 and
  // /r/0.
  auto fits = client.send(Context(), {.url = peer.url("/r/3"), .maxRedirects = 3});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
}

// A body read from a file goes out whole, also again after a redirect that keeps the method; a
// file that cannot be opened sends nothing.
TEST_F(HttpClientTest, SendsABodyFromAFile) {
  std::mutex mu;
  std::vector<std::string> bodies;
  peer.svr.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    // 307 obliges the client to repeat the POST with its body, so the file has to be read from its
    // start a second time. After a 302, clients commonly switch to GET and drop the body.
    res.status = 307;
    res.set_header("Location", "/upload");
  });
  peer.svr.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    res.set_content("ok", "text/plain");
  });
  peer.start();
  // The random suffix keeps test runs that share the temporary directory from overwriting each
  // other's file.
  const std::string path = testing::TempDir() + "body-" + std::to_string(std::random_device{}());
  // 3 << 20 is 3,145,728 bytes, too much for one read or one socket write. The fixed seed makes
  // the same bytes on every run, zero bytes and line ends among them, so text handling or a stop
  // at a zero byte would show.
  std::string data(3 << 20, '\0');
  std::mt19937 rnd(7);
  for (char& c : data) c = static_cast<char>(rnd());
  {
    // The inner scope closes the stream, which flushes it, before the client opens the same path.
    std::ofstream out(path, std::ios::binary);
    out << data;
  }
  auto r = client.send(Context(), {.method = "POST",
                                   .url = peer.url("/moved"),
                                   .headers = {{"Content-Type", "application/octet-stream"}},
                                   .bodyFile = path});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  {
    // Held only in this scope: the /upload handler takes the same mutex, so keeping it during the
    // next send could block a request that did get through.
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(bodies[0] == data);
  }
  std::filesystem::remove(path);
  // The path was removed just above, so opening it must fail. The unchanged count of one body
  // below shows that not even an empty request went out.
  auto missing =
      client.send(Context(), {.method = "POST", .url = peer.url("/upload"), .bodyFile = path});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound) << missing.error().message();
  std::lock_guard lock(mu);
  EXPECT_EQ(bodies.size(), 1u);
}

TEST_F(HttpClientTest, ReusesTheConnection) {
  std::mutex mu;
  std::vector<int> ports;
  peer.svr.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The client's port identifies its TCP connection: equal ports over the three requests mean
    // that one connection served them all.
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  peer.start();
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(Context(), {.url = peer.url("/p")});
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(client.idleCountForTest(), 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST_F(HttpClientTest, KeepsAtMostEightIdleConnectionsPerHost) {
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  peer.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++inside;
    while (!release) std::this_thread::sleep_for(1ms);
    res.set_content("x", "text/plain");
  });
  peer.start();
  // The destructor of std::jthread joins, so clearing this vector is what waits for all the
  // senders to finish.
  std::vector<std::jthread> senders;
  for (int i = 0; i < 10; ++i) {
    senders.emplace_back([&] { EXPECT_TRUE(client.send(Context(), {.url = peer.url("/slow")})); });
  }
  while (inside < 10) std::this_thread::sleep_for(1ms);
  // Set only when ten handlers are inside at once, which proves that ten connections are open.
  // Released earlier, some senders could reuse a connection and the limit would not be reached.
  release = true;
  senders.clear();
  // Ten connections come back to the client: eight are kept and two are closed.
  EXPECT_EQ(client.idleCountForTest(), 8u);
}

TEST_F(HttpClientTest, HeaderTimeoutIsSeparateFromSlowBodies) {
  peer.svr.Get("/late", [](const httplib::Request&, httplib::Response& res) {
    // Well above both the 200 ms limit and the 1200 ms bound checked below, so a client that
    // waited for the answer would fail the bound.
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  // Headers at once, then the body trickles for longer than the header limit.
  peer.svr.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [n = 0](size_t, httplib::DataSink& sink) mutable {
                                       // Calls with n from 0 to 4 each wait 100 ms and send "ab";
                                       // the sixth ends the body. That is about 500 ms of body,
                                       // beyond the 200 ms header limit, and ten characters in
                                       // all.
                                       if (n++ == 5) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(100ms);
                                       sink.write("ab", 2);
                                       return true;
                                     });
  });
  peer.start();
  auto start = std::chrono::steady_clock::now();
  auto late = client.send(Context(), {.url = peer.url("/late"), .headerTimeout = 200ms});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_NE(late.error().message().find("timeout awaiting response headers"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

  auto trickle = client.send(Context(), {.url = peer.url("/trickle"), .headerTimeout = 200ms});
  ASSERT_TRUE(trickle) << trickle.error().message();
  EXPECT_EQ(trickle->body, "ababababab");

  // No header limit at all: the late answer is waited for.
  auto waited = client.send(Context(), {.url = peer.url("/late"), .headerTimeout = 0ms});
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->body, "late");
}

TEST_F(HttpClientTest, LowSpeedLimitBreaksOnlyAStalledBody) {
  std::atomic<bool> quit{false};
  // A few bytes, then nothing until the test ends.
  peer.svr.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The offset counts the bytes already sent: 0 on the first call, which sends "abc", then 3
      // on the second, which stalls.
      if (offset == 0) return sink.write("abc", 3);
      while (!quit) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  // Slow but steady: 64 bytes every 20 ms, for longer than the limit's window.
  peer.svr.Get("/steady", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [n = 0](size_t, httplib::DataSink& sink) mutable {
                                       // 30 pieces at 20 ms take at least 600 ms, twice the
                                       // window. A 300 ms window sees up to 15 pieces, or 960
                                       // bytes, which is well over 256.
                                       if (n++ == 30) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(20ms);
                                       return sink.write(std::string(64, 's').data(), 64);
                                     });
  });
  peer.start();
  auto [ctx, cancel] = withTimeout(Context(), 30s);  // without the limit the stall never ends
  auto stalled =
      client.send(ctx, {.url = peer.url("/stall"), .lowSpeedBytes = 256, .lowSpeedTime = 300ms});
  // Set before the assertions, since a failed ASSERT returns at once and a handler still looping
  // would keep the server from being joined.
  quit = true;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code(), ErrorCode::kDeadlineExceeded);
  // A header timeout gives the same error code, so only the message shows that the low speed limit
  // ended the transfer.
  EXPECT_NE(stalled.error().message().find("transfer stalled"), std::string::npos)
      << stalled.error().message();

  auto steady =
      client.send(ctx, {.url = peer.url("/steady"), .lowSpeedBytes = 256, .lowSpeedTime = 300ms});
  ASSERT_TRUE(steady) << steady.error().message();
  EXPECT_EQ(steady->body.size(), 30u * 64);
}

TEST_F(HttpClientTest, ContextCancelStopsATransferAtOnce) {
  std::atomic<bool> quit{false};
  peer.svr.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      // Waits up to 50 times 10 ms between bytes but looks at the flag each time, so the server
      // can stop soon after the test is done.
      for (int i = 0; i < 50 && !quit; ++i) std::this_thread::sleep_for(10ms);
      return !quit;
    });
  });
  peer.start();
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> gotPiece{false};
  HttpHandlers h;
  // The flag holds the cancel back until body data has arrived, so it hits a transfer under way
  // and not one still connecting.
  h.onBody = [&](std::string_view) {
    gotPiece = true;
    return true;
  };
  std::jthread canceller([&, c = cancel] {
    while (!gotPiece) std::this_thread::sleep_for(1ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(ctx, {.url = peer.url("/endless")}, &h);
  auto took = std::chrono::steady_clock::now() - start;
  quit = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kCanceled);
  // The next byte is due about 500 ms after the first. Ending within 400 ms shows that the cancel
  // itself wakes the client, not the arrival of more data.
  EXPECT_LT(took, 400ms);
  // A context that already ended sends nothing.
  auto again = client.send(ctx, {.url = peer.url("/endless")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::kCanceled);
}

TEST_F(HttpClientTest, StreamsHeadThenBodyAndCanStopEither) {
  std::string big(300'000, 'z');
  peer.svr.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "big");
    res.set_content(big, "application/octet-stream");
  });
  peer.start();
  std::vector<std::string> events;
  std::string got;
  HttpHandlers h;
  h.onHead = [&](const HttpResponse& r) {
    events.push_back("head " + std::to_string(r.status) + " " + *r.header("X-Kind") + " " +
                     std::to_string(r.contentLength));
    return true;
  };
  h.onBody = [&](std::string_view piece) {
    // Only the first piece is logged, because how many pieces the body comes in is not fixed. The
    // event list then depends on order alone.
    if (got.empty()) events.push_back("body");
    got.append(piece);
    return true;
  };
  auto r = client.send(Context(), {.url = peer.url("/big")}, &h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->stopped);
  // With a body handler the pieces go to it and the response's own body stays empty.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 big 300000", "body"}));

  int pieces = 0;
  HttpHandlers skip;
  // Returning false from a handler is a chosen stop, not a failure: the result is a success with
  // `stopped` set, and the status is still filled in.
  skip.onHead = [](const HttpResponse&) { return false; };
  // The comma operator counts the piece and then yields true, so a call made in spite of the
  // refused head would show in the count.
  skip.onBody = [&](std::string_view) { return ++pieces, true; };
  auto skipped = client.send(Context(), {.url = peer.url("/big")}, &skip);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_TRUE(skipped->stopped);
  EXPECT_EQ(skipped->status, 200);
  EXPECT_EQ(pieces, 0);

  size_t seen = 0;
  HttpHandlers first;
  // Adds the size of the first piece, then yields false to stop. The checks below need that piece
  // to be smaller than the 300,000 byte body.
  first.onBody = [&](std::string_view piece) { return seen += piece.size(), false; };
  auto cut = client.send(Context(), {.url = peer.url("/big")}, &first);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->stopped);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, big.size());
}

TEST_F(HttpClientTest, BodyCapEndsOversizedAnswers) {
  std::string body(10'000, 'b');
  peer.svr.Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  // A chunked answer declares no length up front, so the cap can only be found by counting bytes
  // as they arrive. /sized covers the case where Content-Length tells the size in advance.
  peer.svr.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [&, sent = false](size_t, httplib::DataSink& sink) mutable {
                                       if (sent) {
                                         sink.done();
                                       } else {
                                         sink.write(body.data(), body.size());
                                         sent = true;
                                       }
                                       return true;
                                     });
  });
  peer.start();
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto over = client.send(Context(), {.url = peer.url(path), .maxBodyBytes = 1000});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), ErrorCode::kTooLarge);
    // The cap is inclusive: a body of exactly 10,000 bytes passes a cap of 10,000.
    auto exact = client.send(Context(), {.url = peer.url(path), .maxBodyBytes = 10'000});
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->body.size(), 10'000u);
  }
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  std::mutex mu;
  std::string target, host;
  // The proxy receives the absolute URL of the outside host.
  peer.svr.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    target = req.path;
    host = req.get_header_value("Host");
    res.set_content("via proxy", "text/plain");
  });
  peer.start();
  ::setenv("http_proxy", peer.url("").c_str(), 1);
  // The .invalid domain is reserved and never resolves, so an answer can only have come through
  // the proxy.
  auto r = client.send(Context(), {.url = "http://service.invalid/v1/x?k=1"});
  // A name no resolver is asked for: the direct request sends nothing off the machine.
  ::setenv("no_proxy", kUnresolvableHost.c_str(), 1);
  auto direct = client.send(Context(),
                            {.url = "http://" + kUnresolvableHost + "/v1/x", .connectTimeout = 2s});
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // Both results are checked only after the variables are unset: an early return from here must
  // not leave a proxy set for the tests that follow.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  std::lock_guard lock(mu);
  EXPECT_EQ(host, "service.invalid");
  EXPECT_TRUE(target.starts_with("http://service.invalid/v1/x")) << target;
  // no_proxy sends it straight on, where the name does not resolve.
  EXPECT_FALSE(direct);
}

// This machine is never reached through the environment's proxy, under any name libcurl reads as
// loopback, unspecified or localhost, on the first hop or after a redirect, whatever no_proxy
// says: the proxy would answer for its own machine and see the request's token.
TEST_F(HttpClientTest, LoopbackIsNeverProxied) {
  Peer proxy;
  std::mutex mu;
  std::vector<std::string> proxied;
  proxy.svr.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      proxied.push_back(req.target);
    }
    if (req.target.starts_with("http://service.invalid/")) {
      res.status = 302;
      // The port is read when the request arrives, not when the handler is registered, because
      // `peer` starts after the proxy does.
      res.set_header("Location", "http://localhost:" + std::to_string(peer.port()) + "/api/ping");
      return;
    }
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  peer.svr.Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  peer.start();
  auto at = [&](const std::string& host) {
    return "http://" + host + ":" + std::to_string(peer.port()) + "/api/ping";
  };
  // Each row must end in the body "direct", whatever its no_proxy value and whether or not the
  // request itself asks for a direct connection.
  struct Case {
    std::string url;
    const char* noProxy;  // nullptr: unset
    bool direct;
  } cases[] = {
      {peer.url("/api/ping"), nullptr, false},
      {peer.url("/api/ping"), nullptr, true},
      {peer.url("/api/ping"), "example.org, .corp", false},
      {peer.url("/api/ping"), "*", false},
      {at("localhost"), nullptr, false},
      {at("LocalHost"), nullptr, false},
      {at("127.1"), nullptr, false},
      {at("2130706433"), nullptr, false},
      {at("0x7f.0.0.1"), nullptr, false},
      {at("0.0.0.0"), nullptr, false},
      {at("[::ffff:127.0.0.1]"), nullptr, false},
      // The proxy answers for the outside host; the redirect to this machine goes straight on.
      {"http://service.invalid/moved", "example.org", false},
  };
  // One variable is specific to http URLs and the other is the fallback for any scheme. The whole
  // table runs under each.
  for (const char* proxyVar : {"http_proxy", "ALL_PROXY"}) {
    ::setenv(proxyVar, proxy.url("").c_str(), 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(proxyVar) + " " + c.url +
                   " no_proxy=" + (c.noProxy ? c.noProxy : "(unset)"));
      if (c.noProxy) ::setenv("no_proxy", c.noProxy, 1);
      auto r = client.send(Context(), {.url = c.url, .direct = c.direct});
      ::unsetenv("no_proxy");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "direct");
    }
    // Nothing listens on [::1] here: the request fails on its own, not at the proxy.
    auto v6 = client.send(Context(), {.url = at("[::1]"), .connectTimeout = 5s});
    EXPECT_FALSE(v6);
    ::unsetenv(proxyVar);
  }
  std::lock_guard lock(mu);
  // Of the twelve rows only the last starts at an outside host, so the proxy sees one request per
  // variable, two in all. The redirect to localhost is missing from its record.
  EXPECT_EQ(proxied, (std::vector<std::string>{"http://service.invalid/moved",
                                               "http://service.invalid/moved"}));
}

TEST_F(HttpClientTest, RefusedLocalPortIsNeverSentARequest) {
  // `own` stands in for the program's own server; `peer` is any other page, and later a proxy.
  Peer own;
  std::atomic<int> ownSeen{0};
  own.svr.Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++ownSeen;
    res.set_content("secret", "text/plain");
  });
  own.start();
  int p = own.port();
  std::string ownURL = "http://127.0.0.1:" + std::to_string(p) + "/api/mcp/config";
  std::mutex mu;
  std::vector<std::string> peerSaw;
  peer.svr.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      peerSaw.push_back(req.target);
    }
    if (req.target.find("/to-own") != std::string::npos) {
      res.status = 302;
      res.set_header("Location", ownURL);
      return;
    }
    res.set_content("page", "text/plain");
  });
  peer.start();
  // Every request made through this helper refuses port `p` on the local machine; the other fields
  // stay the same in all cases.
  auto get = [&](const std::string& url) {
    return client.send(Context(), {.url = url, .connectTimeout = 5s, .refusedLocalPort = p});
  };
  auto ownAt = [&](const std::string& host) {
    return "http://" + host + ":" + std::to_string(p) + "/";
  };

  // The last URL is allowed on its first hop, to the peer's port, and must be refused on the
  // second, when the redirect points at `own`.
  for (const std::string& url : {ownURL, ownAt("localhost"), ownAt("127.1"), ownAt("0.0.0.0"),
                                 ownAt("2130706433"), ownAt("LOCALHOST"), peer.url("/to-own")}) {
    SCOPED_TRACE(url);
    auto r = get(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::kPermissionDenied) << r.error().message();
  }
  // Nothing listens on [::1]:p; whatever the outcome, nothing reaches the server.
  EXPECT_FALSE(get(ownAt("[::1]")));
  EXPECT_EQ(ownSeen, 0);
  // The client still reaches that port for a request that does not refuse it (a client of its
  // own, closed before the server), and other ports with the refusal set.
  auto plain = HttpClient().send(Context(), {.url = ownURL});
  ASSERT_TRUE(plain) << plain.error().message();
  // The count going from 0 to 1 also shows that the server was reachable all along, so the zero
  // above came from the refusal.
  EXPECT_EQ(ownSeen, 1);
  auto other = get(peer.url("/page"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "page");

  // Through a proxy the connection goes to the proxy: the URL is what is checked, on every hop.
  ::setenv("http_proxy", peer.url("").c_str(), 1);
  {
    // Empties the record so that the final comparison covers proxied requests only. The lock ends
    // with the scope because the handler needs it during the sends below.
    std::lock_guard lock(mu);
    peerSaw.clear();
  }
  auto viaLocalhost = get(ownAt("localhost"));
  auto viaShortForm = get(ownAt("127.1"));
  auto viaRedirect = get("http://service.invalid/to-own");
  auto outside = get("http://service.invalid/page");
  ::unsetenv("http_proxy");
  for (const auto* r : {&viaLocalhost, &viaShortForm, &viaRedirect}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code(), ErrorCode::kPermissionDenied) << r->error().message();
  }
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(outside->body, "page");
  std::lock_guard lock(mu);
  // Four requests were made one after another. The two that name this machine were refused before
  // the proxy heard of them; the redirecting one was refused only after its first hop, so that hop
  // is recorded.
  EXPECT_EQ(peerSaw, (std::vector<std::string>{"http://service.invalid/to-own",
                                               "http://service.invalid/page"}));
  EXPECT_EQ(ownSeen, 1);
}

TEST_F(HttpClientTest, TlsChecksThePeerCertificate) {
  // A server with a self-signed certificate: the handshake happens, the unknown issuer is refused.
  std::string dir = testing::TempDir() + "tls-" + std::to_string(std::random_device{}());
  std::filesystem::create_directories(dir);
  // Writes a throwaway key without a passphrase and a certificate that signs itself. Its subject
  // is the address the client connects to, but no trusted authority vouches for it.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=127.0.0.1 -days 1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer tls((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  std::atomic<int> hits{0};
  tls.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("secret", "text/plain");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);
  auto r = client.send(Context(), {.url = "https://127.0.0.1:" + std::to_string(port) + "/x"});
  // Stopped and joined before any assertion: a failed ASSERT would return and destroy a thread
  // that is still joinable, which ends the process.
  tls.stop();
  t.join();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kUnavailable);
  // Too many redirects give the same error code, so the text is what ties this failure to the
  // certificate.
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  // The handler never ran: the client gave up during the handshake, before it sent the request and
  // its headers.
  EXPECT_EQ(hits, 0);
}
}  // namespace
}  // namespace tavrin
