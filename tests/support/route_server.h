// RouteServer: some route groups served over a real loopback connection, as the program serves
// them, for route tests. It listens on a free port, makes it the listen port the local-only guard
// checks (restoring the old one at the end), and sends requests with the right Host.
//
//   RouteServer server([](RouteGroup& g) { settingsRoutes(g); });
//   RawResponse r = server.call("POST", "/api/settings", R"({"theme":"light"})");
//
// Tests only; one test thread uses it while the server's threads answer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "http/listen_port.h"
#include "http/route_group.h"
#include "http/server.h"
#include "platform/tcp_socket.h"
#include "tests/support/raw_http_client.h"

namespace tavrin {

class RouteServer {
 public:
  explicit RouteServer(const std::function<void(RouteGroup&)>& registerRoutes) {
    start([&](Router& r) {
      RouteGroup group(r);
      registerRoutes(group);
    });
  }
  // Routes registered straight on the router (the few that stand outside the guard).
  struct Unguarded {
    std::function<void(Router&)> registerRoutes;
  };
  explicit RouteServer(const Unguarded& routes) { start(routes.registerRoutes); }
  ~RouteServer() {
    server_.reset();
    setListenPort(savedPort_);
  }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  int port() const { return port_; }
  // Connections the server holds open.
  size_t connectionCount() const { return server_ ? server_->connectionCountForTest() : 0; }

  // One request on its own connection; the answer, or an empty one (status 0) when none came.
  RawResponse call(const std::string& method, const std::string& target,
                   const std::string& body = "", const std::string& extraHeaders = "") {
    RawConn conn(port_);
    EXPECT_TRUE(conn.ok());
    conn.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
              "Connection: close\r\n\r\n" + body);
    // A generous limit: the state waits for the documentation index, which takes seconds to
    // build in the sanitizer build.
    auto r = conn.readResponse(false, std::chrono::seconds(60));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

 private:
  void start(const std::function<void(Router&)>& registerRoutes) {
    auto fd = openLoopbackListener(0);
    EXPECT_TRUE(fd.has_value()) << fd.error().message();
    if (!fd) return;
    port_ = socketLocalPort(*fd);
    savedPort_ = listenPort();
    setListenPort(port_);
    Router r;
    registerRoutes(r);
    auto router = std::make_shared<const Router>(std::move(r));
    server_ = std::make_unique<HttpServer>(
        [router](Request& req, ResponseWriter& w) { router->serve(req, w); });
    EXPECT_TRUE(server_->start(*fd).has_value());
  }

  int port_ = 0;
  int savedPort_ = 0;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tavrin
