#include "http/frame.h"

#include <gtest/gtest.h>

#include "http/listen_port.h"
#include "tests/support/response_recorder.h"

namespace tavrin {
namespace {

class HttpFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = listenPort();
    setListenPort(8123);
  }
  void TearDown() override { setListenPort(saved_); }

 private:
  int saved_ = 0;
};

TEST_F(HttpFrame, GuardAcceptsOnlyExactLocalHostAndOrigin) {
  struct Case {
    std::optional<std::string> host, origin;
    bool pass;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:8123", std::nullopt, true},
      {"localhost:8123", std::nullopt, true},
      {"localhost:8123", "", true},
      {"localhost:8123", "http://localhost:8123", true},
      {"127.0.0.1:8123", "http://127.0.0.1:8123", true},
      // Hosts that only look local.
      {"LOCALHOST:8123", std::nullopt, false},
      {"Localhost:8123", std::nullopt, false},
      {"127.0.0.1.evil.example:8123", std::nullopt, false},
      {"localhost.evil.example:8123", std::nullopt, false},
      {"127.0.0.1:8124", std::nullopt, false},
      {"127.0.0.1:80", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"[::1]:8123", std::nullopt, false},
      {" 127.0.0.1:8123", std::nullopt, false},
      {"127.0.0.1:08123", std::nullopt, false},
      {"evil.example", std::nullopt, false},
      // Origins that do not name the same page.
      {"localhost:8123", "http://127.0.0.1:8123", false},
      {"127.0.0.1:8123", "http://localhost:8123", false},
      {"localhost:8123", "null", false},
      {"localhost:8123", "http://localhost:8123/", false},
      {"localhost:8123", "https://localhost:8123", false},
      {"localhost:8123", "HTTP://localhost:8123", false},
      {"localhost:8123", "http://localhost:8124", false},
      {"localhost:8123", "http://evil.example", false},
      {"localhost:8123", "ws://localhost:8123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no host)") + " / " + c.origin.value_or("(no origin)"));
    Headers h;
    if (c.host) h.add("Host", *c.host);
    if (c.origin) h.add("Origin", *c.origin);
    Request req = Request::forTest("GET", "/api/events", h);
    bool ran = false;
    ResponseRecorder rec;
    localOnly([&](Request&, ResponseWriter& w) {
      ran = true;
      w.write("ok");
    })(req, rec);
    EXPECT_EQ(ran, c.pass);
    if (c.pass) {
      EXPECT_EQ(rec.body, "ok");
    } else {
      EXPECT_EQ(rec.status, 403);
      EXPECT_EQ(rec.body, "forbidden\n");
      EXPECT_EQ(rec.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(HttpFrame, SandboxedReadGuardLetsANullOriginReadOnly) {
  struct Case {
    std::string method, host, origin;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"GET", "127.0.0.1:8123", "null", true},
      {"HEAD", "localhost:8123", "null", true},
      {"GET", "127.0.0.1:8123", "", true},
      {"GET", "127.0.0.1:8123", "http://127.0.0.1:8123", true},
      {"POST", "127.0.0.1:8123", "null", false},
      {"DELETE", "127.0.0.1:8123", "null", false},
      {"GET", "192.0.2.2:8123", "null", false},
      {"GET", "127.0.0.1:8123", "NULL", false},
      {"GET", "127.0.0.1:8123", "http://evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + " / " + c.origin);
    Headers h;
    h.add("Host", c.host);
    if (!c.origin.empty()) h.add("Origin", c.origin);
    Request req = Request::forTest(c.method, "/preview/demo/style.css", h);
    bool ran = false;
    ResponseRecorder rec;
    localOrSandboxedRead([&](Request&, ResponseWriter&) { ran = true; })(req, rec);
    EXPECT_EQ(ran, c.pass);
    if (!c.pass) {
      EXPECT_EQ(rec.status, 403);
    }
  }
}

TEST_F(HttpFrame, GuardFollowsListenPort) {
  Headers h;
  h.add("Host", "localhost:8123");
  Request req = Request::forTest("GET", "/", h);
  EXPECT_TRUE(isLocalRequest(req));
  setListenPort(9000);
  EXPECT_FALSE(isLocalRequest(req));
}

TEST_F(HttpFrame, DecodeReadsFirstValueCaseFreeFieldsAndIgnoresTrailingData) {
  Request req = Request::forTest("POST", "/x", {}, R"({"Text":"hi <b>","n":2} {"second":1} junk)");
  auto v = decode(req);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  std::string text;
  EXPECT_TRUE(readString(*v, "text", text));
  EXPECT_EQ(text, "hi <b>");
  EXPECT_FALSE(v->contains("second"));
}

TEST_F(HttpFrame, DecodeErrors) {
  struct Case {
    std::string body;
    ErrorCode code;
  };
  for (const auto& c : std::vector<Case>{{"", ErrorCode::kInvalidArgument},
                                         {"{\"a\":", ErrorCode::kInvalidArgument},
                                         {"not json", ErrorCode::kInvalidArgument}}) {
    SCOPED_TRACE(c.body);
    Request req = Request::forTest("POST", "/x", {}, c.body);
    auto v = decode(req);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code(), c.code);
    EXPECT_FALSE(v.error().message().empty());
  }
}

TEST_F(HttpFrame, DecodeStopsAtTheCap) {
  // A value that runs past the cap is cut there and reported as an early end.
  std::string big = "{\"text\":\"" + std::string(100, 'x') + "\"}";
  Request cut = Request::forTest("POST", "/x", {}, big);
  auto v = decodeWithLimit(cut, 50);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code(), ErrorCode::kTooLarge);
  EXPECT_EQ(v.error().message(), "unexpected EOF");
  // A value that ends before the cap decodes even when more bytes follow.
  Request fits = Request::forTest("POST", "/x", {}, "{\"a\":1}" + std::string(100, ' '));
  EXPECT_TRUE(decodeWithLimit(fits, 50).has_value());
}

TEST_F(HttpFrame, DecodeCapIsSixtyFourMiB) {
  // White space keeps the parse cheap: 64 MiB of it and a value fit, one byte more does not.
  constexpr size_t kCap = size_t{64} << 20;
  Request fits = Request::forTest("POST", "/x", {}, std::string(kCap - 1, ' ') + "1");
  auto v = decode(fits);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, Json(1));
  Request over = Request::forTest("POST", "/x", {}, std::string(kCap, ' ') + "1");
  auto cut = decode(over);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code(), ErrorCode::kTooLarge);
}

TEST_F(HttpFrame, RedirectsNeverNameAnotherHost) {
  struct Case {
    std::string to, location;
  };
  for (const auto& c : std::vector<Case>{{"/a/b?x=1", "/a/b?x=1"},
                                         {"./", "./"},
                                         {"../x", "../x"},
                                         {"//evil.com/x", "/evil.com/x"},
                                         {"///evil.com", "/evil.com"},
                                         {"/\\evil.com", "/%5Cevil.com"},
                                         {"/\\/evil.com", "/%5C/evil.com"},
                                         {"\\\\evil.com", "%5C%5Cevil.com"},
                                         {"/a\\b", "/a%5Cb"}}) {
    SCOPED_TRACE(c.to);
    ResponseRecorder rec;
    writeRedirect(rec, 301, c.to);
    EXPECT_EQ(rec.status, 301);
    EXPECT_EQ(rec.headers.get("Location"), c.location);
  }
}

TEST_F(HttpFrame, WriteJSONRespIsCompactEscapedWithNewline) {
  ResponseRecorder rec;
  Json v = Json::object();
  v["error"] = "a<b>&c";
  v["ok"] = false;
  writeJSONResp(rec, 409, v);
  EXPECT_EQ(rec.status, 409);
  EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body, "{\"error\":\"a\\u003cb\\u003e\\u0026c\",\"ok\":false}\n");
}

}  // namespace
}  // namespace tavrin
