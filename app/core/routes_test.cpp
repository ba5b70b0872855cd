#include "core/routes.h"

#include <gtest/gtest.h>

#include "core/listen_port.h"
#include "core/response_recorder.h"

namespace tavrin {
namespace {

TEST(Routes, TableHoldsThePageAndTheCoreRoutesSoFar) {
  Router r = buildRouter();
  EXPECT_EQ(r.patterns(), (std::vector<std::string>{"/", "GET /api/events"}));
}

TEST(Routes, PageIsOutsideTheGuardApiIsBehindIt) {
  int saved = listenPort();
  setListenPort(8123);
  Router r = buildRouter();
  struct Case {
    std::string method, target, host;
    int status;
    std::string body;  // "" to skip
  };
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
    if (!c.host.empty()) h.add("Host", c.host);
    Request req = Request::forTest(c.method, c.target, h);
    ResponseRecorder rec;
    r.serve(req, rec);
    EXPECT_EQ(rec.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(rec.body, c.body);
    }
    if (c.target != "/api/events") {
      EXPECT_EQ(rec.headers.get("Cache-Control"), "no-cache");
    }
  }
  setListenPort(saved);
}

}  // namespace
}  // namespace tavrin
