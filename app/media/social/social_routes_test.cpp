#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "http/types.h"
#include "media/routes.h"
#include "media/video/social_store.h"
#include "tests/support/route_server.h"
#include "tests/support/social_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class SocialRoutes : public SocialTest {
 protected:
  // The server starts after the base fixture and is stopped before it, so no route runs while the
  // fixture's store and service are absent.
  void SetUp() override {
    SocialTest::SetUp();
    server.emplace([](RouteGroup& g) { socialRoutes(g); });
  }
  void TearDown() override {
    server.reset();
    SocialTest::TearDown();
  }
  // Returns a null Json when the body doesn't parse, as with the empty body of a 204. A wrong
  // status is reported but doesn't stop the test.
  Json call(const std::string& method, const std::string& path, const std::string& body,
            int wantStatus) {
    RawResponse r = server->call(method, path, body);
    EXPECT_EQ(r.status, wantStatus) << method << " " << path << " " << r.body;
    auto j = parseJSON(r.body);
    return j ? *j : Json();
  }
  // The state of the login the connect route started.
  std::string startLogin() {
    // The relay and app id have to be saved first, or connect answers need_setup and there is no
    // address to take a state from.
    call("POST", "/api/social/config",
         R"({"app_id":"123","relay":")" + meta.base("relay") + R"("})", 204);
    Json c = call("POST", "/api/social/connect", "", 200);
    const std::string url = c.value("url", "");
    const std::string state = stateOf(url);
    EXPECT_TRUE(isState(state)) << url;
    return state;
  }
  static std::string stateOf(const std::string& url) {
    size_t at = url.rfind("&state=");
    // 7 is the length of "&state=". Everything up to the end is taken, so the state must be the
    // last parameter; if another followed, isState would refuse the result.
    return at == std::string::npos ? "" : url.substr(at + 7);
  }
  // 24 lowercase hex digits, ".", the port.
  static bool isState(const std::string& s) {
    // 26 is the shortest valid length: 24 digits, the dot and at least one digit of the port.
    if (s.size() < 26 || s[24] != '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      // Index 24 passes through both branches untested, since the dot was checked above.
      if (i < 24 ? !(std::isdigit(c) || (c >= 'a' && c <= 'f')) : (i > 24 && !std::isdigit(c))) {
        return false;
      }
    }
    return true;
  }
  std::optional<RouteServer> server;
};

TEST_F(SocialRoutes, SetUpAndTheLoginAddress) {
  // The blanks around the id and both slashes at the relay's end must be gone in what GET returns.
  call("POST", "/api/social/config",
       R"({"app_id":" 123 ","relay":"http://127.0.0.1:18100/relay//"})", 204);
  Json s = call("GET", "/api/social", "", 200);
  EXPECT_EQ(s["relay"], "http://127.0.0.1:18100/relay");
  EXPECT_EQ(s["app_id"], "123");
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["accounts"], Json::array());
  EXPECT_TRUE(s["recent"].is_null());
  // This is the schedule of a fresh store. It differs from what posting an empty object gives,
  // which is 1 a day from 0 to 12.
  EXPECT_EQ(s["autopost"], (Json{{"on", false}, {"per_day", 2}, {"from", 9}, {"to", 21}}));
  Json c = call("POST", "/api/social/connect", "", 200);
  const std::string url = c["url"];
  EXPECT_TRUE(url.starts_with(meta.base("facebook") + "/v26.0/dialog/oauth?client_id=123&"));
  // The relay address is itself a parameter value, so its colons and slashes must arrive
  // percent-encoded.
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A18100%2Frelay%2Ffb-callback&"
                     "response_type=code&scope=instagram_basic%2C"),
            std::string::npos);
  const std::string state = stateOf(url);
  EXPECT_TRUE(isState(state)) << url;
  // The port starts at 25, after the 24 digits and the dot.
  EXPECT_EQ(state.substr(25), std::to_string(server->port()));
  EXPECT_EQ(loadSocial().nonce.size(), 24u);
}

TEST_F(SocialRoutes, ConnectWithoutSetUp) {
  EXPECT_EQ(call("POST", "/api/social/connect", "", 200), (Json{{"need_setup", true}}));
}

TEST_F(SocialRoutes, TheTokenRouteChecksInOrder) {
  const std::string state = startLogin();
  const std::string nonce = state.substr(0, 24);
  struct Case {
    std::string body;
    std::string want;
  };
  // The order follows the route's checks. The first case carries a good state and token, and the
  // error still wins; the second shows the error text coming back unchanged as a JSON string. Then
  // come a foreign nonce, the right nonce without its dot, and an empty token. Only the last case
  // gets as far as the Graph API.
  const Case cases[] = {
      {R"({"error":"access_denied","state":")" + state + R"(","access_token":"USER-TOKEN"})",
       "Login was cancelled or failed: access_denied"},
      {R"({"error":"<img src=x onerror=alert(1)>"})",
       "Login was cancelled or failed: <img src=x onerror=alert(1)>"},
      {R"({"state":"000000000000000000000000.1","access_token":"USER-TOKEN"})",
       "This login link expired — click Connect again."},
      {R"({"state":")" + nonce + R"(","access_token":"USER-TOKEN"})",
       "This login link expired — click Connect again."},
      {R"({"state":")" + state + R"(","access_token":""})",
       "This login link expired — click Connect again."},
      {R"({"state":")" + state + R"(","access_token":"WRONG"})",
       "Instagram: Invalid OAuth access token. (code 190)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call("POST", "/api/social/token", c.body, 400)["error"], c.want);
  }
  EXPECT_EQ(loadSocial().nonce, nonce);  // failures leave the login open
  // Any port after the nonce is accepted; of two Pages the linked one connects.
  const std::string ok = R"({"access_token":"USER-TOKEN","state":")" + nonce + R"(.1"})";
  EXPECT_EQ(call("POST", "/api/social/token", ok, 200), (Json{{"connected", {"@shop"}}}));
  EXPECT_EQ(events("social").back(), (Json{{"connected", {"@shop"}}}));
  const SocialState s = loadSocial();
  EXPECT_TRUE(s.nonce.empty());
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].token, "PAGE-TOKEN");
  const std::string file = readText(home("social.json"));
  // The user's token serves only to fetch the Page's token, and only the latter may reach the
  // disk.
  EXPECT_EQ(file.find("USER-TOKEN"), std::string::npos);
  // The file holds a token, so its mode must be exactly 0600: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(
      std::filesystem::status(home("social.json")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The same return again: the login is used up.
  EXPECT_EQ(call("POST", "/api/social/token", ok, 400)["error"],
            "This login link expired — click Connect again.");
  // GET never shows a token.
  RawResponse got = server->call("GET", "/api/social");
  EXPECT_EQ(got.body.find("PAGE-TOKEN"), std::string::npos);
}

TEST_F(SocialRoutes, ReconnectingKeepsTheProject) {
  // Has the id that the login will find, with an outdated token, so the login must update this
  // entry and not add a second one.
  SocialAccount a = shop();
  a.token = "OLD";
  a.project = "candles";
  a.connected = 5;
  connect({a});
  const std::string state = startLogin();
  call("POST", "/api/social/token", R"({"access_token":"USER-TOKEN","state":")" + state + "\"}",
       200);
  const SocialState s = loadSocial();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].token, "PAGE-TOKEN");
  EXPECT_EQ(s.accounts[0].project, "candles");
  // The time is renewed with the token; the project alone survives from the old entry.
  EXPECT_GT(s.accounts[0].connected, 5);
}

TEST_F(SocialRoutes, NoLinkedPageStoresNothing) {
  MetaScript none;
  // The one Page offered has no Instagram account linked to it.
  none.pages = {{"Other Page", "OTHER", "", ""}};
  meta.setScript(none);
  const std::string state = startLogin();
  Json r = call("POST", "/api/social/token",
                R"({"access_token":"USER-TOKEN","state":")" + state + "\"}", 400);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("no Instagram professional account"));
  // The lookup fails before the update begins, so the store is left as it was.
  EXPECT_TRUE(loadSocial().accounts.empty());
}

TEST_F(SocialRoutes, AutopostCorrections) {
  struct Case {
    std::string body;
    Json want;
  };
  // An absent `from` is 0, which is a valid hour, so only `to` is corrected: 0 + 12 = 12. From 30
  // becomes 9 and gives to 21, while 20 with 20 is held at 24. A per_day sent as a string counts
  // as absent, 0 is raised to 1, and 25 is kept. An empty body acts like {}.
  const Case cases[] = {
      {"{}", {{"on", false}, {"per_day", 1}, {"from", 0}, {"to", 12}}},
      {R"({"per_day":0,"from":30,"to":0})",
       {{"on", false}, {"per_day", 1}, {"from", 9}, {"to", 21}}},
      {R"({"from":20,"to":20})", {{"on", false}, {"per_day", 1}, {"from", 20}, {"to", 24}}},
      {R"({"per_day":"5"})", {{"on", false}, {"per_day", 1}, {"from", 0}, {"to", 12}}},
      {R"({"on":true,"per_day":25,"from":0,"to":24})",
       {{"on", true}, {"per_day", 25}, {"from", 0}, {"to", 24}}},
      {"", {{"on", false}, {"per_day", 1}, {"from", 0}, {"to", 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    call("POST", "/api/social/autopost", c.body, 204);
    // Reads the schedule back through GET, so the stored values are compared and not just the
    // route's status.
    EXPECT_EQ(call("GET", "/api/social", "", 200)["autopost"], c.want);
  }
}

// A body cut short, not an object, or past 64 KiB changes nothing: the set-up is not wiped and
// autopost is not switched on by what was left of the body.
TEST_F(SocialRoutes, ABodyThatDoesNotDecodeChangesNothing) {
  call("POST", "/api/social/config", R"({"app_id":"123","relay":"http://127.0.0.1:9/relay"})", 204);
  call("POST", "/api/social/autopost", R"({"on":false,"per_day":3,"from":8,"to":20})", 204);
  const Json before = call("GET", "/api/social", "", 200);
  // 70 KiB is 71,680 characters, past the limit of 65,536 whatever surrounds it.
  const std::string longText(70 << 10, 'x');
  struct Case {
    std::string path, body;
    // The cuts fall inside a string, before the closing brace and before a value. The array is
    // complete JSON but no object, and the two long bodies are well formed, so only their size can
    // refuse them.
    int status;
  } cases[] = {
      {"/api/social/config", R"({"app_id":"999","relay":"http://127.0.0.1:9/)", 400},
      {"/api/social/config", R"({"app_id":"999")", 400},
      {"/api/social/config", R"(["app_id"])", 400},
      {"/api/social/config", R"({"app_id":"999","relay":")" + longText + R"("})", 413},
      {"/api/social/autopost", R"({"on":true,"per_day":40,"from":8,"to":)", 400},
      {"/api/social/autopost", R"({"on":true)", 400},
      {"/api/social/autopost", "{\"on\":true,\"pad\":\"" + longText + "\"}", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    Json r = call("POST", c.path, c.body, c.status);
    EXPECT_TRUE(r["error"].is_string());
    // Compares the whole state after each case, so the trace names the very body that changed
    // something.
    EXPECT_EQ(call("GET", "/api/social", "", 200), before);
  }
}

TEST_F(SocialRoutes, DeletingAccounts) {
  SocialAccount b = shop();
  b.id = "2";
  b.username = "two";
  connect({shop(), b});
  // An unknown id is answered like a successful delete, so the count below is what shows that
  // nothing was removed.
  call("DELETE", "/api/social/account/unknown", "", 204);
  EXPECT_EQ(loadSocial().accounts.size(), 2u);
  call("DELETE", "/api/social/account/2", "", 204);
  ASSERT_EQ(loadSocial().accounts.size(), 1u);
  EXPECT_EQ(loadSocial().accounts[0].username, "shop");
}

TEST_F(SocialRoutes, PostNow) {
  VideoJob queued = putJob("queued", 1);
  VideoJob done = doneJob(2);
  // The job is finished, so the missing account is the only reason left to refuse.
  EXPECT_EQ(call("POST", "/api/video/" + done.id + "/post", "", 400)["error"],
            "Connect an Instagram account first.");
  connect({shop()});
  // An account is connected by now, so this refusal and the next come from the job: one is
  // unfinished, the other doesn't exist.
  EXPECT_EQ(call("POST", "/api/video/" + queued.id + "/post", "", 400)["error"],
            "That video isn't finished yet.");
  EXPECT_EQ(call("POST", "/api/video/nope/post", "", 400)["error"],
            "That video isn't finished yet.");
  // Naming an account that isn't connected must not fall back to the first one.
  EXPECT_EQ(call("POST", "/api/video/" + done.id + "/post", R"({"account":"other"})", 400)["error"],
            "Connect an Instagram account first.");
  EXPECT_EQ(call("POST", "/api/video/" + done.id + "/post", "", 200), (Json{{"posting", "@shop"}}));
  // The route answers before the post has run, so its results have to be waited for. The job's
  // entry and the log line are waited for separately, because one may be visible before the other.
  ASSERT_TRUE(waitUntil([&] { return !job(done.id).posts.empty(); }));
  ASSERT_TRUE(waitUntil([&] { return !loadSocial().log.empty(); }));
  Json s = call("GET", "/api/social", "", 200);
  // `recent` lists the newest attempt first, so index 0 is this post.
  EXPECT_EQ(s["recent"][0]["link"], job(done.id).posts.at(shop().id));

  MetaScript bad;
  // An answer without a success mark counts as a refused upload.
  bad.uploadReply = "{}";
  meta.setScript(bad);
  // The route still answers 200, even for a video already posted to this account; the failure
  // shows up only later, as an event.
  call("POST", "/api/video/" + done.id + "/post", "", 200);
  ASSERT_TRUE(waitUntil([&] {
    for (const Json& e : events("videos")) {
      if (e.value("error", "") == "Posting failed: Instagram didn't take the video upload") {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace tavrin
