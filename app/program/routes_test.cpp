/*
 * Checks the assembled route table from three sides: its list of patterns, its answers to requests
 * built in memory, and its behaviour behind a running server on a loopback socket. The in-memory
 * tests pass a Request::forTest and a ResponseRecorder straight to the router or to the handler of
 * routes(), so no socket is involved. The guard's verdict depends on the process-wide listen port;
 * those tests therefore remember the old port, set the one their Host header names, and put the
 * old one back at the end. Because of that shared state they must run one after another within a
 * process.
 */
#include "program/routes.h"

#include <gtest/gtest.h>

#include "base/process_state.h"
#include "http/event_hub.h"
#include "http/listen_port.h"
#include "http/server.h"
#include "platform/tcp_socket.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/response_recorder.h"

namespace tavrin {
namespace {

// Compares whole vectors, so order and count matter as well as content. patterns() gives the
// entries in the order buildRouter() registers them, which is why "/" and GET /api/ping stand in
// the middle, after the area groups and before GET /api/state. A new route needs its line at the
// matching place, and moving a group's call in buildRouter() moves its whole block here.
TEST(Routes, TableHoldsThePageAndTheCoreRoutesSoFar) {
  Router r = buildRouter();
  EXPECT_EQ(r.patterns(), (std::vector<std::string>{"GET /api/projects",
                                                    "GET /api/projects/{name}/files",
                                                    "GET /api/projects/{name}/zip",
                                                    "DELETE /api/projects/{name}",
                                                    "GET /preview/{name}/{path...}",
                                                    "GET /api/file",
                                                    "POST /api/file",
                                                    "POST /api/projects/{name}/share",
                                                    "POST /api/projects/{name}/netlify",
                                                    "POST /api/open-url",
                                                    "POST /api/projects/{name}/folder",
                                                    "GET /api/phone",
                                                    "POST /api/phone/{ch}",
                                                    "DELETE /api/phone/{ch}",
                                                    "POST /api/phone-test",
                                                    "POST /api/phone-report",
                                                    "GET /api/missions",
                                                    "POST /api/missions",
                                                    "POST /api/missions/{id}",
                                                    "POST /api/approvals/{id}",
                                                    "POST /api/ledger",
                                                    "DELETE /api/ledger/{id}",
                                                    "GET /api/growth",
                                                    "POST /api/growth",
                                                    "GET /api/growth/dataset",
                                                    "POST /api/chats/{id}/rate",
                                                    "GET /api/videos",
                                                    "POST /api/videos/make",
                                                    "POST /api/video/next",
                                                    "POST /api/video/worker",
                                                    "POST /api/video/job/{id}/progress",
                                                    "POST /api/video/job/{id}/file",
                                                    "GET /api/video/job/{id}/voice/{n}",
                                                    "GET /api/video/job/{id}/image/{key}",
                                                    "GET /api/video/{id}/mp4",
                                                    "DELETE /api/video/{id}",
                                                    "POST /api/video/{id}/retry",
                                                    "GET /api/social",
                                                    "POST /api/social/config",
                                                    "POST /api/social/connect",
                                                    "POST /api/social/token",
                                                    "DELETE /api/social/account/{id}",
                                                    "POST /api/social/autopost",
                                                    "POST /api/video/{id}/post",
                                                    "GET /api/cloud/me",
                                                    "POST /api/cloud/eco-name",
                                                    "GET /api/team",
                                                    "POST /api/team/check",
                                                    "POST /api/team/restart",
                                                    "POST /api/team/file",
                                                    "GET /api/images-engine",
                                                    "POST /api/images-engine",
                                                    "GET /api/voice",
                                                    "POST /api/voice",
                                                    "POST /api/tts",
                                                    "POST /api/stt",
                                                    "GET /api/usage",
                                                    "POST /api/model/switch",
                                                    "/",
                                                    "GET /api/ping",
                                                    "GET /api/state",
                                                    "GET /api/events",
                                                    "POST /api/setup/start",
                                                    "POST /api/setup/cancel",
                                                    "POST /api/engine/tune",
                                                    "POST /api/engine/restart",
                                                    "GET /api/logs",
                                                    "GET /api/chats",
                                                    "GET /api/chats/{id}",
                                                    "DELETE /api/chats/{id}",
                                                    "POST /api/chats/{id}/rename",
                                                    "GET /api/images/{name}",
                                                    "POST /api/chat",
                                                    "POST /api/approve",
                                                    "POST /api/stop",
                                                    "POST /api/settings",
                                                    "POST /api/model",
                                                    "POST /api/model/delete",
                                                    "GET /api/memory",
                                                    "POST /api/memory",
                                                    "DELETE /api/memory/{id}",
                                                    "GET /api/mcp/config",
                                                    "POST /api/mcp/config",
                                                    "POST /api/mcp/reload",
                                                    "POST /api/open-folder",
                                                    "POST /api/open-window",
                                                    "POST /api/quit",
                                                    "GET /health",
                                                    "OPTIONS /chat",
                                                    "POST /chat"}));
}

// Every pattern of the table, asked from a page on another origin (with the open-window marker,
// which only a program can send): exactly six entries answer past the guard, and only the three
// open-API answers carry Access-Control headers.
TEST(Routes, ExactlySixEntriesStandOutsideTheGuard) {
  // The port is process-wide and later tests read it too. The checks of this test are EXPECT,
  // which records a failure and goes on, so the restoring lines at the end are reached even when a
  // pattern fails.
  int saved = listenPort();
  // Must equal the port in the Host header below. With a matching Host, the foreign Origin is what
  // remains for the guard to refuse.
  setListenPort(8123);
  setHeadlessMode(true);  // the open-window probe opens nothing
  Router r = buildRouter();
  std::vector<std::string> open, cors;
  for (const std::string& pattern : r.patterns()) {
    // Splits "POST /api/file" at its first space into the method POST and the path /api/file. The
    // pattern "/" has no space and names no method; it is then taken whole as the path and asked
    // with GET.
    size_t sp = pattern.find(' ');
    std::string method = sp == std::string::npos ? "GET" : pattern.substr(0, sp);
    std::string path = sp == std::string::npos ? pattern : pattern.substr(sp + 1);
    // Fills the placeholders with plausible segments: "/preview/{name}/{path...}" becomes
    // "/preview/x/a/b", where the two-part value exercises a placeholder that spans several
    // segments. Placeholders not listed, such as {ch}, {n} and {key}, stay in the path as they are
    // written; the router takes the braces as an ordinary segment, so the request still reaches
    // its own pattern.
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"{name...}", "a/b"}, {"{path...}", "a/b"}, {"{id}", "x"}, {"{name}", "x"}}) {
      // Searches from the start again after each replacement, so a placeholder that occurs twice
      // is filled twice. The loop ends because none of the replacement values contains a
      // placeholder itself.
      for (size_t at = path.find(from); at != std::string::npos; at = path.find(from)) {
        path.replace(at, from.size(), to);
      }
    }
    SCOPED_TRACE(pattern);
    Headers h;
    h.add("Host", "127.0.0.1:8123");
    h.add("Origin", "https://example.org");
    h.add("X-Tavrin", "1");
    Request req = Request::forTest(method, path, h, "{}");
    ResponseRecorder rec;
    r.serve(req, rec);
    // A pattern counts as open unless the answer is exactly the guard's refusal, status and body
    // together. An open route that answers 404 or 500 to this bare request is therefore still
    // listed, and so is one that refuses with a 403 and a text of its own.
    if (!(rec.status == 403 && rec.body == "forbidden\n")) open.push_back(pattern);
    for (const auto& [name, value] : rec.headers.fields()) {
      if (name.starts_with("Access-Control-")) {
        cors.push_back(pattern);
        // One such header is enough. Without the break, an answer with several Access-Control
        // headers would enter its pattern more than once and the comparison below would fail.
        break;
      }
    }
  }
  // Both lists are filled in table order, so the expected values follow registration order too. A
  // route registered on the bare router instead of through the guarded groups shows up here as an
  // extra entry.
  EXPECT_EQ(open, (std::vector<std::string>{"/", "GET /api/ping", "POST /api/open-window",
                                            "GET /health", "OPTIONS /chat", "POST /chat"}));
  EXPECT_EQ(cors, (std::vector<std::string>{"GET /health", "OPTIONS /chat", "POST /chat"}));
  setHeadlessMode(false);
  setListenPort(saved);
}

// Uses the bare router, since status, body and Cache-Control come from the routes themselves and
// not from the wrapper that routes() adds.
TEST(Routes, PageIsOutsideTheGuardApiIsBehindIt) {
  int saved = listenPort();
  setListenPort(8123);
  Router r = buildRouter();
  struct Case {
    std::string method, target, host;
    int status;
    std::string body;  // "" to skip
  };
  // The first row shows that the page is served whatever Host is named. The PUT rows show the
  // fallback: "GET /api/events" does not take a PUT, so the request drops to "/", which accepts
  // any method, finds no such file and answers 404 instead of 405. The last two rows reach the
  // guard, which refuses an upper-case host name and a request without a Host.
  for (const auto& c : std::vector<Case>{
           {"GET", "/", "evil.example", 200, ""},
           {"GET", "/missing.js", "127.0.0.1:8123", 404, "404 page not found\n"},
           {"PUT", "/api/events", "127.0.0.1:8123", 404, "404 page not found\n"},
           {"PUT", "/api/state", "127.0.0.1:8123", 404, "404 page not found\n"},
           {"GET", "/api/events", "LOCALHOST:8123", 403, "forbidden\n"},
           {"GET", "/api/events", "", 403, "forbidden\n"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.host);
    Headers h;
    // An empty host in the table means that the header is left out, not that it is sent with an
    // empty value.
    if (!c.host.empty()) h.add("Host", c.host);
    Request req = Request::forTest(c.method, c.target, h);
    ResponseRecorder rec;
    r.serve(req, rec);
    EXPECT_EQ(rec.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(rec.body, c.body);
    }
    // The rows for other targets are all answered by the "/" handler, the 404s included. Its
    // no-cache lets a browser keep a copy but makes it ask again before using it, so a changed
    // page file is noticed. The /api/events rows end in the guard's refusal, for which nothing is
    // claimed here.
    if (c.target != "/api/events") {
      EXPECT_EQ(rec.headers.get("Cache-Control"), "no-cache");
    }
  }
  setListenPort(saved);
}

// No answer of the program may be shown inside another site's frame, where a click the user
// meant for that site would land on the program's buttons: the page, its files, a stored file,
// errors and API answers all refuse framing.
TEST(Routes, EveryAnswerRefusesFraming) {
  int saved = listenPort();
  setListenPort(8123);
  // This has to be routes() and not buildRouter(): the two framing headers are set by the handler
  // wrapped around the router, so the bare router would fail every row.
  Handler handler = routes();
  struct Case {
    std::string method, target, host;
    int status;  // 0: whatever the route answers
  };
  // The rows differ in who writes the answer: the page and its files, the 404 for a missing file,
  // a stored image, the unguarded ping, and the guard's own 403. The image and the ping carry 0
  // because only their headers matter here.
  for (const auto& c : std::vector<Case>{
           {"GET", "/", "127.0.0.1:8123", 200},
           {"GET", "/", "evil.example", 200},
           {"GET", "/app.js", "127.0.0.1:8123", 200},
           {"GET", "/css/base.css", "127.0.0.1:8123", 200},
           {"GET", "/missing.js", "127.0.0.1:8123", 404},
           {"GET", "/api/images/none.png", "127.0.0.1:8123", 0},
           {"GET", "/api/ping", "127.0.0.1:8123", 0},
           {"GET", "/api/chats", "evil.example", 403},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.host);
    Headers h;
    h.add("Host", c.host);
    Request req = Request::forTest(c.method, c.target, h);
    ResponseRecorder rec;
    handler(req, rec);
    if (c.status != 0) {
      EXPECT_EQ(rec.status, c.status);
    }
    // The wrapper sets both headers before it calls the router, as they must be in place when a
    // handler starts its answer. The 403 and 404 rows show that the error paths keep them.
    EXPECT_EQ(rec.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(rec.headers.get("Content-Security-Policy"), "frame-ancestors 'none'");
  }
  setListenPort(saved);
}

// The process-wide server over the real table, as start-up runs it.
TEST(Routes, ProcessServerServesTheTableAndShutsDown) {
  using namespace std::chrono_literals;
  // Port 0 lets the system pick a free port, so the test cannot collide with a running program.
  // The number actually given is read back from the socket on the lines below.
  auto fd = openLoopbackListener(0);
  ASSERT_TRUE(fd.has_value());
  int port = socketLocalPort(*fd);
  int saved = listenPort();
  // Set before the server starts, so that the guard already knows the right port when the first
  // request arrives.
  setListenPort(port);
  ASSERT_TRUE(startHttpServer(*fd, routes()).has_value());
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  RawConn page(port);
  page.send("GET / HTTP/1.1\r\n" + host + "\r\n");
  auto r = page.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r->headers.get("Content-Security-Policy"), "frame-ancestors 'none'");

  RawConn refused(port);
  // The port is correct here; it is the upper-case spelling of the host that gets the request
  // refused, now after real parsing of the header from the wire.
  refused.send("GET /api/events HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\n\r\n");
  r = refused.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "forbidden\n");

  RawConn stream(port);
  stream.send("GET /api/events HTTP/1.1\r\n" + host + "\r\n");
  // An event stream has no end while it is open, so waiting for a complete response would hang.
  // The head is read alone, then one event at a time up to the blank line that closes it.
  ASSERT_TRUE(stream.readHead().has_value());
  // Waiting for the greeting shows that the stream is being served before the broadcast below is
  // sent.
  EXPECT_EQ(stream.readChunkedUntil("\n\n"), "data: {\"kind\":\"hello\"}\n\n");
  Json toast = Json::object();
  toast["text"] = "Hi<";
  broadcast("toast", toast);
  EXPECT_EQ(stream.readChunkedUntil("\n\n"),
            "data: {\"data\":{\"text\":\"Hi\\u003c\"},\"kind\":\"toast\"}\n\n");

  // The 2000 ms are the most that shutdown may take. Finishing in under one second shows that the
  // open stream is ended actively and not waited for until the time runs out.
  auto t0 = std::chrono::steady_clock::now();
  shutdownHttpServer(2000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // only a stream was open
  // The same from the client's side: its connection must really be closed, not merely forgotten by
  // the server.
  EXPECT_TRUE(stream.waitClosed(1s));
  setListenPort(saved);
}

}  // namespace
}  // namespace tavrin
