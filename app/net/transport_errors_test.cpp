// The codes of failed exchanges: every way of not reaching the peer is one code, kUnreachable,
// apart from an answer with an error status (no error at all), a dropped answer (kPeerDown) and a
// time limit once connected (kDeadlineExceeded). Nothing leaves this machine: the names that do
// not resolve fail in the resolver itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.h"
#include "net/http_client.h"
#include "tests/support/fakehttp.h"
#include "tests/support/full_listener.h"
#include "tests/support/unresolvable_host.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class TransportErrors : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    fake.route("GET", "/busy",
               [](const FakeRequest&) { return FakeReply::text(503, "loading the model"); });
    fake.route("GET", "/silent", [](const FakeRequest&) {
      FakeReply r = FakeReply::text(200, "");
      r.chunked = true;
      r.pieces = {FakePiece{.bytes = "x", .hang = true}};
      return r;
    });
    fake.route("GET", "/cut", [](const FakeRequest&) {
      FakeReply r = FakeReply::text(200, std::string(1000, 'x'));
      r.dropAfter = 10;
      return r;
    });
    fake.route("GET", "/to-file", [](const FakeRequest&) {
      FakeReply r = FakeReply::text(302, "");
      r.headers.emplace_back("Location", "file:///etc/passwd");
      return r;
    });
    ASSERT_TRUE(fake.start());
  }
  void TearDown() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    fake.stop();
  }

  static constexpr const char* kProxyVars[] = {
      "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
  FakeHttp fake;
  HttpClient client;
};

TEST_F(TransportErrors, NotReachingThePeerIsOneCodeApartFromItsAnswers) {
  FullListener full;
  struct Case {
    std::string name;
    HttpRequest req;
    std::string proxy;              // http_proxy for this request
    std::optional<ErrorCode> code;  // nullopt: an answer
    std::string said;               // in the error's text, in lower case
  } cases[] = {
      {"a host name that does not resolve",
       {.url = "http://" + kUnresolvableHost + "/x"},
       "",
       ErrorCode::kUnreachable,
       "resolve host"},
      {"a proxy whose name does not resolve",
       {.url = "http://" + kUnresolvableHost + "/y"},
       "http://" + kUnresolvableHost + ":3128",
       ErrorCode::kUnreachable,
       "resolve proxy"},
      {"a refused connection", {.url = "http://127.0.0.1:1/x"}, "", ErrorCode::kUnreachable, ""},
      {"a connection not taken in time",
       {.url = "http://127.0.0.1:" + std::to_string(full.port()) + "/x", .connectTimeout = 100ms},
       "",
       ErrorCode::kUnreachable,
       "time"},
      // The limit covers connecting and the answer: met while the answer is read, it is a time
      // limit, not a peer out of reach.
      {"a connected peer whose answer does not end in time",
       {.url = fake.baseURL() + "/silent", .timeout = 2000ms, .headerTimeout = 0ms},
       "",
       ErrorCode::kDeadlineExceeded,
       ""},
      {"an answer cut short", {.url = fake.baseURL() + "/cut"}, "", ErrorCode::kPeerDown, ""},
      {"an answer with an error status", {.url = fake.baseURL() + "/busy"}, "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.proxy.empty()) ::setenv("http_proxy", c.proxy.c_str(), 1);
    auto r = client.send(Context(), c.req);
    ::unsetenv("http_proxy");
    if (!c.code) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 503);
      continue;
    }
    ASSERT_FALSE(r) << r->status;
    EXPECT_EQ(r.error().code(), *c.code) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("GET " + c.req.url + ": ")) << r.error().message();
    EXPECT_NE(lowerASCII(r.error().message()).find(c.said), std::string::npos)
        << r.error().message();
  }
}

TEST_F(TransportErrors, TextsNameTheRequestWithoutItsQuery) {
  struct Case {
    std::string url;
    ErrorCode code;
  } cases[] = {
      {"http://127.0.0.1:1/x?token=secret", ErrorCode::kUnreachable},
      {"file:///etc/passwd", ErrorCode::kInvalidArgument},
      {"not a url", ErrorCode::kInvalidArgument},
      {fake.baseURL() + "/to-file?token=secret", ErrorCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.send(Context(), {.url = c.url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("GET ")) << r.error().message();
  }
}

}  // namespace
}  // namespace tavrin
