// The local API's reading of requests on any bytes a client sends: request heads, Content-Length
// and chunked bodies, several requests on one connection, the local-only guard, and the router's
// path and query decoding with {name} and {name...} parts, on a real socket fed in random cuts.
// What must hold: nothing crashes, hangs or reads out of bounds; a {name} value is one decoded
// segment that never climbs out of a folder; a JSON body the handler accepts is one JSON value.
// An input reaches the code under test when one of its requests reaches the router.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "http/connection_internal.h"
#include "http/frame.h"
#include "http/listen_port.h"
#include "http/router.h"
#include "tests/fuzz/fuzz_input.h"

using tavrin::fuzz::require;

namespace {

// No value of a {name} or {name...} part may name a parent or the folder itself.
void checkSegments(std::string_view value, bool many) {
  require(!value.empty() || many, "an empty {name} value");
  if (!many) require(value.find('/') == std::string_view::npos, "a {name} value with a slash");
  for (std::string_view part : tavrin::fuzz::parts(value, "/")) {
    require(part != "." && part != "..", "a path value climbs out of its folder");
  }
}

tavrin::Router makeRouter() {
  using tavrin::Request;
  using tavrin::ResponseWriter;
  tavrin::Router r;
  r.handle("GET /api/chats/{id}", [](Request& req, ResponseWriter& w) {
    checkSegments(req.pathValue("id"), false);
    (void)req.queryValue("q");
    (void)req.hasQuery("x");
    tavrin::writeText(w, 200, req.pathValue("id"));
  });
  r.handle("POST /api/chats/{id}/messages",
           tavrin::localOnly([](Request& req, ResponseWriter& w) {
             checkSegments(req.pathValue("id"), false);
             auto body = tavrin::decodeWithLimit(req, tavrin::kSmallBodyLimit);
             if (!body) return tavrin::writeJSONError(w, 400, body.error().message());
             tavrin::writeJSONResp(w, 200, *body);
           }));
  r.handle("/files/{path...}", [](Request& req, ResponseWriter& w) {
    checkSegments(req.pathValue("path"), true);
    tavrin::writeText(w, 200, req.queryValue("name"));
  });
  r.handle("PUT /upload/", [](Request& req, ResponseWriter& w) {
    char buf[4096];
    size_t total = 0;
    for (;;) {
      auto n = req.readBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    tavrin::writeText(w, 200, std::to_string(total));
  });
  r.handle("GET /redirect", [](Request& req, ResponseWriter& w) {
    tavrin::writeRedirect(w, 302, req.queryValue("to"));
  });
  return r;
}

std::shared_ptr<tavrin::http_internal::ServerCore> makeCore() {
  auto core = std::make_shared<tavrin::http_internal::ServerCore>();
  auto router = std::make_shared<const tavrin::Router>(makeRouter());
  core->handler = [router](tavrin::Request& req, tavrin::ResponseWriter& w) {
    tavrin::fuzz::reached();
    router->serve(req, w);
  };
  // The peer is one end of a socket pair, which has no account to check: every input would be
  // refused before its first byte was read.
  core->options.anyAccount = true;
  core->options.headerTimeout = std::chrono::milliseconds(2000);
  core->options.bodyIdleTimeout = std::chrono::milliseconds(2000);
  auto [closing, beginClosing] = tavrin::withCancel(tavrin::Context());
  core->closing = closing;
  core->beginClosing = beginClosing;
  auto [cutoff, cutOff] = tavrin::withCancel(tavrin::Context());
  core->cutoff = cutoff;
  core->cutOff = cutOff;
  core->maxConns = 1;
  tavrin::setListenPort(8000);
  return core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto core = makeCore();
  tavrin::fuzz::Input in(data, size);
  const uint8_t seed = in.byte();
  const std::string_view bytes = in.rest();
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  // The client: sends the bytes in pieces, then ends its side; another thread reads the answers.
  std::thread client([&] {
    for (std::string_view piece : tavrin::fuzz::cuts(bytes, seed)) {
      while (!piece.empty()) {
        const ssize_t n = ::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        piece.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::thread reader([&] {
    char buf[16384];
    while (::recv(fds[1], buf, sizeof buf, 0) > 0) {
    }
  });
  const uint64_t id = core->addConn(fds[0]);
  tavrin::http_internal::runConnection(core, id, fds[0]);
  client.join();
  reader.join();
  ::close(fds[1]);
  return 0;
}
