// FakeHttp: a small HTTP server that stands in for an outside service in tests. It listens on
// loopback (port 0 by default), answers each request from one-shot failure switches, queued
// replies, routes or a fallback, and records every request: method, path, query, headers, body,
// arrival time, the status answered and whether the client went away before the answer ended.
// A reply can stream its body in pieces with delays, cut the connection after N bytes, or hang
// until the client leaves or the server stops.
//
//   FakeHttp fake;
//   fake.route("GET", "/v1/models", [](const FakeRequest&) { return FakeReply::json(200, list); });
//   ASSERT_TRUE(fake.start());
//   ... point the code under test at fake.baseURL() ...
//   EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer k");
//
// Thread-safe: routes, queues and the record may be used from any thread while the server runs.
// The server owns a listening thread and a worker pool; stop() (or the destructor) ends waiting
// and hanging replies, closes every connection and joins the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the fake saw it. The answer fields fill in while the reply goes out.
struct FakeRequest {
  uint64_t seq = 0;  // 1 for the first request since start, counting every request
  std::string method;
  std::string path;     // without the query
  std::string query;    // raw text after '?', empty when none
  FakeHeaders headers;  // as received, in order
  std::string body;
  std::chrono::system_clock::time_point time;  // arrival (wall clock, for the record file)
  std::chrono::steady_clock::time_point at;    // arrival (for intervals)

  int status = 0;           // status of the reply chosen; 0 before one is chosen
  bool finished = false;    // the fake is done with it: answered, cut, client gone or stopped
  bool clientGone = false;  // the client closed the connection before the answer ended
  bool failure = false;     // nothing scripted answered it (or the reply was marked failure)
  std::string note;         // why it failed

  // The first header of that name, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  // The URL-decoded query parameter; empty when absent.
  std::string param(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  Json json() const;
  // One line of the record file: seq, time_ms, method, path, query, headers, body, json (when
  // the body is JSON), status, finished, client_gone, failure, note.
  Json toJSON() const;
};

// A piece of a reply body: written after waiting `delay`; then the connection may be cut or held.
struct FakePiece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
  bool drop = false;  // cut the connection after these bytes
  // Before these bytes (and after `delay`), wait until this file exists; cut short like `delay`.
  std::string afterFile;
  bool hang = false;  // after these bytes, hold the connection until the client leaves or stop
  // Send these bytes over and over until the client leaves or stop: a body that never ends (sent
  // without a length; the pieces after it never go out).
  bool repeat = false;
};

struct FakeReply {
  int status = 200;
  std::string contentType = "application/json";
  FakeHeaders headers;
  // Wait before the status line goes out; cut short when the client leaves or the server stops.
  std::chrono::milliseconds delay{0};
  std::vector<FakePiece> pieces;  // the body
  bool chunked = false;           // Transfer-Encoding: chunked instead of Content-Length
  long dropAfter = -1;            // cut the connection after this many body bytes (>= 0)
  bool hang = false;              // after the body, hold the connection (see FakePiece::hang)
  bool failure = false;           // record the request as a failure
  std::string note;               // recorded with a failure

  // A JSON body followed by one newline, as the program's own servers write it.
  static FakeReply json(int status, const Json& body);
  static FakeReply text(int status, std::string body, std::string contentType = "text/plain");
  // Sends nothing at all until the client leaves or the server stops.
  static FakeReply noAnswer();
  // Server-sent events: each piece is sent as it comes, chunked, as text/event-stream.
  static FakeReply stream(std::vector<FakePiece> pieces);

  std::string body() const;  // all pieces joined
};

// A reply from its JSON description (route files of the fakehttp binary, fake_engine scripts):
//   {"status": 200, "headers": {"X-A": "b"}, "content_type": "text/plain",
//    "json": <value> | "text": "body" | "pieces": [{"text": "a", "delay_ms": 10,
//    "drop": false, "hang": false, "repeat": false}], "chunked": false, "delay_ms": 0,
//    "drop_after": -1, "hang": false, "failure": false}
// A "json" body sets the content type to application/json. Fails with kInvalidArgument on members
// of the wrong type.
[[nodiscard]] Result<FakeReply> fakeReplyFromJSON(const Json& spec);

class FakeHttp {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  FakeHttp();
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  // Answers requests whose method equals `method` ("*": any) and whose path equals `path`, or
  // starts with it when `path` ends in "*". Routes are tried in the order they were added. The
  // handler runs on a worker thread, without any lock of the fake held.
  void route(std::string method, std::string path, Handler handler);
  // Queues a one-shot reply: the next request matching method and path (as for route) takes the
  // first queued reply before any route is tried.
  void enqueue(std::string method, std::string path, FakeReply reply);
  // Failure switch: the next `count` requests, whatever they ask, get `reply`.
  void failNext(int count, FakeReply reply);
  // The answer when nothing else matches. Default: 404 with a JSON error, recorded as a failure.
  void setFallback(Handler handler);
  // Appends each request to `path` as one JSON line once the fake is done with it (and, at stop,
  // the requests still open). Set before start().
  void setRecordFile(std::string path);

  // Listens on host:port (0: any free port) and serves on background threads. Returns the port.
  // Errors: kUnavailable when the address cannot be bound.
  [[nodiscard]] Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
  // Ends waits and hangs, closes every connection and joins the threads. Idempotent.
  void stop();

  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>"

  // Copies of the record, oldest first.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> failures() const;
  size_t requestCount() const;
  // Waits until `pred` holds for the record or `timeout` passes; returns whether it held.
  bool waitFor(const std::function<bool(const std::vector<FakeRequest>&)>& pred,
               std::chrono::milliseconds timeout) const;
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the recorded requests (the sequence numbers go on).
  void clearRecord();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
