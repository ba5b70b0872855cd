/*
 * Tests the own cloud calls in three layers, each fixture building on the one before. The first
 * covers the address, the token and the hints with settings in a temporary home; the second adds a
 * fake HTTP service and points the address variable at it; the third puts the real routes in
 * front, so a request travels from the route through the cloud call to the fake and back. The
 * order of the SetUp calls matters, because the base one unsets the variable that the next one
 * sets. Replies are mostly queued one per expected request, and the recorded requests show what
 * was really sent.
 */
#include "runtime/cloud/own_cloud.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "runtime/setup/routes.h"
#include "store/settings.h"
#include "tests/support/fakehttp.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A fresh home with TAVRIN_CLOUD_URL set (or unset) for the test's length.
class OwnCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that a value from the surrounding environment can be put back; an empty optional
    // means it was not set, which is different from an empty string.
    if (const char* v = std::getenv("TAVRIN_CLOUD_URL")) savedURL_ = v;
    ::unsetenv("TAVRIN_CLOUD_URL");
    initSettings();
  }
  void TearDown() override {
    if (savedURL_) {
      ::setenv("TAVRIN_CLOUD_URL", savedURL_->c_str(), 1);
    } else {
      ::unsetenv("TAVRIN_CLOUD_URL");
    }
    // Loads the settings again once the variable is back as it was.
    initSettings();
  }
  void pointAt(const std::string& url) { ::setenv("TAVRIN_CLOUD_URL", url.c_str(), 1); }
  void setCloudURL(const std::string& url) {
    updateSettings([&](Settings& s) { s.cloud_url = url; });
  }

  TempHome home_;
  std::optional<std::string> savedURL_;
};

// A full match, so a longer string that merely contains a token does not pass. The 48 digits are
// two for each of the 24 units asked of randomHex.
bool isToken(const std::string& t) { return RE2::FullMatch(t, "tv_[0-9a-f]{48}"); }

TEST_F(OwnCloudTest, AddressComesFromVariableThenSettingAndRefusesUnsafeOnes) {
  struct Case {
    const char* env;      // nullptr: unset
    const char* setting;  // cloud_url
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9//", "https://other.example", "http://127.0.0.1:9"},
      {nullptr, "  https://x/  ", "https://x"},
      {"   ", "https://x/", "https://x"},
      {nullptr, "   ", ""},  // blank: the built-in address, empty in test builds
      {nullptr, "http://[::1]:9/", "http://[::1]:9"},
      {nullptr, "http://localhost:8080/api/", "http://localhost:8080/api"},
      {nullptr, "HTTP://127.5.0.1", "HTTP://127.5.0.1"},
      {nullptr, "http://192.168.1.5:8080", ""},
      {nullptr, "ftp://x", ""},
      {nullptr, "javascript:alert(1)", ""},
      {nullptr, "http://127.0.0.1@evil.example/", ""},
      {nullptr, "http://127.0.0.1.evil.example/", ""},
      {nullptr, "https://", ""},
      {"http://10.0.0.1/", "https://x", ""},  // a refused variable does not fall through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " | " + c.setting);
    // Both sources are set in every round, so no case inherits an address from the one before.
    if (c.env) {
      pointAt(c.env);
    } else {
      ::unsetenv("TAVRIN_CLOUD_URL");
    }
    setCloudURL(c.setting);
    EXPECT_EQ(tavrinCloudURL(), c.want);
  }
}

TEST_F(OwnCloudTest, HintHeadersAndHardTaskPattern) {
  struct Case {
    CloudHint hint;
    HttpHeaders want;
  };
  // The lists are compared whole, so these cases also fix the order of the headers: the hints
  // first, the program's version last. A hint that is off adds no header at all, not a "0".
  const Case cases[] = {
      {{}, {{"X-Tavrin-App", "8.4.4"}}},
      {{.work = true, .trees = true},
       {{"X-Tavrin-Work", "1"}, {"X-Tavrin-Trees", "1"}, {"X-Tavrin-App", "8.4.4"}}},
      {{.background = true}, {{"X-Tavrin-Background", "1"}, {"X-Tavrin-App", "8.4.4"}}},
  };
  for (const Case& c : cases) {
    HttpHeaders h;
    c.hint.apply(h);
    EXPECT_EQ(h, c.want);
  }
  struct Text {
    const char* text;
    bool hard;
  };
  // "Write me a poem" matches by "write me" and "how does it work" by "how does". "writes a line"
  // fails because the "s" comes between "write" and the space, and "prefix fixes sites" holds its
  // work words only inside longer words.
  const Text texts[] = {
      {"fix my ROBLOX script", true}, {"Write me a poem", true}, {"how does it work", true},
      {"analyse this", true},         {"hi there", false},       {"prefix fixes sites", false},
      {"writes a line", false},       {"codes", false},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(matchesHardTask(t.text), t.hard) << t.text;
  }
}

TEST_F(OwnCloudTest, ConcurrentFirstUsesShareOneStoredToken) {
  // Sized before the threads start: each writes only its own element and the vector does not grow,
  // so no lock is needed.
  std::vector<std::string> got(8);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.push_back(startThread([&got, i] { got[i] = cloudToken(); }));
    }
    // All threads must have finished before the results are read.
    for (auto& t : threads) t.join();
  }
  const std::string stored = getSettings().cloud_token;
  EXPECT_TRUE(isToken(stored)) << stored;
  for (const auto& t : got) EXPECT_EQ(t, stored);
  // Reads the file itself, to show that the token reached the disk and not only the settings in
  // memory.
  auto file = parseJSON(readText(settingsPath()));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["cloud_token"], stored);

  // A hand-emptied token is made anew.
  updateSettings([](Settings& s) { s.cloud_token.clear(); });
  const std::string fresh = cloudToken();
  EXPECT_TRUE(isToken(fresh));
  // The old token must not come back from some cached copy.
  EXPECT_NE(fresh, stored);
}

// A fake own cloud answering /v1/review with the queued bodies.
class ReviewTest : public OwnCloudTest {
 protected:
  // The base SetUp has to run first, since it unsets the variable that pointAt sets. The added "/"
  // makes each request depend on the trimming too: left in place, it would give "//v1/review".
  void SetUp() override {
    OwnCloudTest::SetUp();
    ASSERT_TRUE(fake_.start().has_value());
    pointAt(fake_.baseURL() + "/");
  }
  FakeHttp fake_;
};

TEST_F(ReviewTest, OnlyARefusalWithFixesGivesFixes) {
  struct Case {
    FakeReply reply;
    std::vector<std::string> want;
  };
  // The second case shows that field names are matched without case and that status 500 does not
  // hide a refusal. The text "false" is not a boolean and a plain string is not a list, so those
  // replies give no fixes.
  const Case cases[] = {
      {FakeReply::json(200, Json::parse(R"({"ok":false,"fixes":["a","b"]})")), {"a", "b"}},
      {FakeReply::json(500, Json::parse(R"({"OK":false,"Fixes":["c"]})")), {"c"}},
      {FakeReply::json(200, Json::parse(R"({"ok":true,"fixes":["a"]})")), {}},
      {FakeReply::json(200, Json::parse(R"({"ok":"false","fixes":["a"]})")), {}},
      {FakeReply::json(200, Json::parse(R"({"ok":false,"fixes":"x"})")), {}},
      {FakeReply::json(200, Json::parse(R"({"ok":false,"fixes":[]})")), {}},
      {FakeReply::json(200, Json::parse(R"({"fixes":["a"]})")), {}},
      {FakeReply::text(500, "<html>oops</html>", "text/html"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body());
    // One reply is queued for each call, so replies and cases stay in step.
    fake_.enqueue("POST", "/v1/review", c.reply);
    EXPECT_EQ(cloudReview(Context::background(), "the ask", "the answer"), c.want);
  }
  const auto reqs = fake_.requests();
  // Every case must have sent exactly one request, whatever came back; the first one is then
  // examined in detail.
  ASSERT_EQ(reqs.size(), std::size(cases));
  const FakeRequest& r = reqs[0];
  EXPECT_EQ(r.path, "/v1/review");
  // The home started without a token, so the first review made and stored the one compared here.
  EXPECT_EQ(r.header("Authorization"), "Bearer " + getSettings().cloud_token);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.json(), Json::parse(R"({"answer":"the answer","request":"the ask"})"));
  // The token belongs in the header and must not leak into the body.
  EXPECT_EQ(r.body.find(getSettings().cloud_token), std::string::npos);

  ::unsetenv("TAVRIN_CLOUD_URL");
  EXPECT_TRUE(cloudReview(Context::background(), "q", "a").empty());
  // The count is unchanged: with no address nothing is sent.
  EXPECT_EQ(fake_.requestCount(), std::size(cases));
}

TEST_F(ReviewTest, CancelledReviewReturnsAtOnce) {
  // The fake holds the request open, so the call can end early only through the cancellation.
  fake_.enqueue("POST", "/v1/review", FakeReply::noAnswer());
  auto [ctx, cancel] = withCancel(Context::background());
  // Filled beforehand, so that an empty list at the end proves the call returned and assigned its
  // result.
  std::vector<std::string> fixes{"unset"};
  std::thread caller = startThread([&, ctx = ctx] { fixes = cloudReview(ctx, "q", "a"); });
  // Waits until the request has arrived; cancelling sooner could end the call before it was sent
  // and would not test a request under way.
  ASSERT_TRUE(fake_.waitForRequests(1, 20s));
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  // The join must come before fixes is read, as the other thread writes it.
  caller.join();
  // At once rather than at the review's 90 s limit, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
  EXPECT_TRUE(fixes.empty());
}

TEST_F(ReviewTest, RedirectsAreNotFollowed) {
  FakeHttp other;
  ASSERT_TRUE(other.start().has_value());
  FakeReply moved = FakeReply::text(307, "");
  // Points to a second server that answers on the same path, so a followed redirect would show up
  // in its request count.
  moved.headers = {{"Location", other.baseURL() + "/v1/me"}};
  fake_.enqueue("GET", "/v1/me", moved);
  // The redirect itself is taken as the answer. Its empty body does not decode, which gives no
  // record and not the offline one.
  EXPECT_FALSE(cloudMe(Context::background()).has_value());
  EXPECT_EQ(other.requestCount(), 0u);
}

// The two routes over a real connection, against the fake own cloud.
class CloudRoutesTest : public ReviewTest {
 protected:
  // The fake must be running and the address set before the route server takes calls.
  void SetUp() override {
    ReviewTest::SetUp();
    server_.emplace([](RouteGroup& g) { tavrinCloudRoutes(g); });
  }
  // Expects status 200 in every test that uses it, since the route reports an absent or
  // unreachable cloud in the body. A reply that does not parse becomes a null value, and the
  // callers' comparisons then fail.
  Json me() {
    auto r = server_->call("GET", "/api/cloud/me");
    EXPECT_EQ(r.status, 200);
    return parseJSON(r.body).value_or(Json());
  }
  RawResponse ecoName(const std::string& body) {
    return server_->call("POST", "/api/cloud/eco-name", body);
  }
  // Optional because it is built only in SetUp. As a member of the derived class it is destroyed
  // before the fake and the home.
  std::optional<RouteServer> server_;
};

TEST_F(CloudRoutesTest, AccountRecordWithTheInstallToken) {
  fake_.route("GET", "/v1/me", [](const FakeRequest&) {
    return FakeReply::json(200, Json::parse(R"({"trees":12,"eco_mine":3,"eco_name":"Ana"})"));
  });
  Json m = me();
  // The address shown has no trailing slash, although the variable was set with one.
  EXPECT_EQ(m["url"], fake_.baseURL());
  EXPECT_EQ(m["me"], Json::parse(R"({"trees":12,"eco_mine":3,"eco_name":"Ana"})"));
  const std::string token = getSettings().cloud_token;
  EXPECT_TRUE(isToken(token));
  // One call to the route makes exactly one call to the service, with no retry.
  ASSERT_EQ(fake_.requestCount(), 1u);
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer " + token);
  // The token does not appear in the query either.
  EXPECT_EQ(fake_.requests()[0].query, "");
}

TEST_F(CloudRoutesTest, AccountAnswersThatDoNotDecodeGiveNull) {
  // Three ways to give no record: a body that is not JSON, JSON that is not an object, and a valid
  // object that is too long. The last holds 1 << 20 bytes, 1 MiB against the 64 KiB limit, and
  // must give null and not the offline record.
  const FakeReply replies[] = {
      FakeReply::text(502, "<html><body>Bad gateway</body></html>", "text/html"),
      FakeReply::json(200, Json::parse("[1,2]")),
      FakeReply::json(200, Json{{"blob", std::string(1 << 20, 'x')}}),
  };
  for (const FakeReply& r : replies) {
    fake_.enqueue("GET", "/v1/me", r);
    EXPECT_TRUE(me()["me"].is_null());
  }
  // A refusal is still the service's record.
  fake_.enqueue("GET", "/v1/me", FakeReply::json(401, Json{{"error", "who"}}));
  // The status 401 is not passed on; the body alone becomes the record.
  EXPECT_EQ(me()["me"], Json::parse(R"({"error":"who"})"));
}

TEST_F(CloudRoutesTest, EcoNamePassesTheServiceAnswerThrough) {
  fake_.enqueue("POST", "/v1/eco/name", FakeReply::text(422, R"({"error":"taken"})"));
  auto r = ecoName(R"({"name":"Ana"})");
  // Both status and body must arrive unchanged, so the page can show the service's own reason.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"error":"taken"})");
  EXPECT_EQ(fake_.requests().back().json(), Json::parse(R"({"name":"Ana"})"));

  // A body that does not decode, or a name that is not text, sends an empty name.
  for (const char* body : {"not json", R"({"name":5})"}) {
    fake_.enqueue("POST", "/v1/eco/name", FakeReply::json(200, Json::parse(R"({"name":""})")));
    r = ecoName(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(fake_.requests().back().json(), Json::parse(R"({"name":""})"));
  }
}

TEST_F(CloudRoutesTest, UnreachableAndUnconnectedCloud) {
  // Nothing answers at the address any more but it is still set, so this is the unreachable case
  // and not the unconnected one.
  fake_.stop();
  EXPECT_EQ(me()["me"], Json::parse(R"({"offline":true})"));
  auto r = ecoName(R"({"name":"Ana"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parseJSON(r.body).value_or(Json()),
            Json::parse(R"({"error":"Couldn't reach Tavrin Cloud"})"));

  ::unsetenv("TAVRIN_CLOUD_URL");
  // With no address the record is null, where the stopped service above gave the offline record;
  // the two states must stay distinguishable.
  EXPECT_EQ(me(), Json::parse(R"({"url":"","me":null})"));
  r = ecoName(R"({"name":"Ana"})");
  // The status is 400 here and 502 above, which separates a cloud that is not set up from one that
  // does not answer.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parseJSON(r.body).value_or(Json()),
            Json::parse(R"({"error":"Tavrin Cloud isn't connected"})"));
}

}  // namespace
}  // namespace tavrin
