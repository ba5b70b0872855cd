#include "http/router.h"

#include <gtest/gtest.h>

#include "tests/support/response_recorder.h"

namespace tavrin {
namespace {

// A router whose handlers answer with their own pattern and path values.
Router namedRouter(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) {
    r.handle(p, [p](Request& req, ResponseWriter& w) {
      std::string out = p;
      for (const auto& [k, v] : req.pathValues) out += " " + k + "=" + v;
      w.write(out);
    });
  }
  return r;
}

ResponseRecorder serve(const Router& r, const std::string& method, const std::string& target) {
  Request req = Request::forTest(method, target);
  ResponseRecorder rec;
  r.serve(req, rec);
  return rec;
}

TEST(Router, MostSpecificPatternWins) {
  Router r = namedRouter({
      "/",
      "GET /api/events",
      "GET /api/chats/{id}",
      "DELETE /api/chats/{id}",
      "POST /api/chats/{id}/rename",
      "GET /api/chats/new",
      "HEAD /api/chats/new",
      "GET /preview/{name}/{path...}",
      "GET /files/",
      "/api/any",
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // the pattern and values, or the start of the plain-text answer
  };
  std::vector<Case> cases = {
      {"GET", "/api/events", 200, "GET /api/events"},
      {"HEAD", "/api/events", 200, "GET /api/events"},
      {"PUT", "/api/events", 200, "/"},  // no pattern takes PUT: "/" does
      {"POST", "/api/events", 200, "/"},
      {"GET", "/api/events?x=1", 200, "GET /api/events"},
      {"GET", "/api/chats/abc", 200, "GET /api/chats/{id} id=abc"},
      {"DELETE", "/api/chats/abc", 200, "DELETE /api/chats/{id} id=abc"},
      {"GET", "/api/chats/new", 200, "GET /api/chats/new"},
      {"HEAD", "/api/chats/new", 200, "HEAD /api/chats/new"},
      {"HEAD", "/api/chats/old", 200, "GET /api/chats/{id} id=old"},
      {"POST", "/api/chats/x1/rename", 200, "POST /api/chats/{id}/rename id=x1"},
      {"GET", "/api/chats/x1/rename", 200, "/"},
      {"GET", "/api/chats/", 200, "/"},  // {id} needs a non-empty segment
      // A value never names another folder: an encoded "/" or step makes {name} not match.
      {"GET", "/api/chats/a%2Fb", 200, "/"},
      {"GET", "/api/chats/%2E%2E", 200, "/"},
      {"GET", "/api/chats/%2e", 200, "/"},
      {"GET", "/api/chats/..%2F", 200, "/"},
      {"GET", "/api/chats/..x", 200, "GET /api/chats/{id} id=..x"},
      {"GET", "/api/chats/%41%42", 200, "GET /api/chats/{id} id=AB"},
      {"GET", "/api/%65vents", 200, "GET /api/events"},
      {"GET", "/preview/site/css/a.css", 200,
       "GET /preview/{name}/{path...} name=site path=css/a.css"},
      {"GET", "/preview/site/", 200, "GET /preview/{name}/{path...} name=site path="},
      {"GET", "/preview/site", 200, "/"},
      // A rest value never climbs: encoded steps or slashes make the pattern not match.
      {"GET", "/preview/site/..%2F..%2Fetc%2Fpasswd", 200, "/"},
      {"GET", "/preview/site/%2e%2e/x", 200, "/"},
      {"GET", "/preview/a%2Fb/x", 200, "/"},
      {"GET", "/preview/%2E%2E/x", 200, "/"},
      {"GET", "/files/", 200, "GET /files/"},
      {"GET", "/files/deep/er", 200, "GET /files/"},
      {"PATCH", "/api/any", 200, "/api/any"},
      {"GET", "/api/any", 200, "/api/any"},
      // Unclean raw paths are redirected, escapes untouched.
      {"GET", "/api//events", 301, ""},
      {"GET", "/a/./b", 301, ""},
      {"GET", "/a/../api/events", 301, ""},
      {"GET", "/api/chats/%zz", 400, "400 Bad Request"},
      {"GET", "/api/chats/%4", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto rec = serve(r, c.method, c.target);
    EXPECT_EQ(rec.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(rec.body, c.body + "\n");
    } else if (c.status != 301) {
      EXPECT_EQ(rec.body, c.body);
    }
  }
}

TEST(Router, RedirectsToCleanPathKeepingQueryAndEscapes) {
  Router r = namedRouter({"/"});
  struct Case {
    std::string target, location;
  };
  for (const auto& c : std::vector<Case>{
           {"/a//b", "/a/b"},
           {"/a/./b/", "/a/b/"},
           {"/a/../../b?x=1", "/b?x=1"},
           {"/x/%2E%2E/..", "/x"},
           {"/..", "/"},
           {"/a%2F..//b", "/a%2F../b"},
           // A browser reads "/\\x" as "//x", another host: the backslash goes out escaped.
           {"//\\evil.com", "/%5Cevil.com"},
           {"/./\\evil.com/", "/%5Cevil.com/"},
           {"/a/..//\\/evil.com", "/%5C/evil.com"},
       }) {
    SCOPED_TRACE(c.target);
    auto rec = serve(r, "GET", c.target);
    EXPECT_EQ(rec.status, 301);
    EXPECT_EQ(rec.headers.get("Location"), c.location);
  }
}

TEST(Router, NoMatchAnswersPlainNotFound) {
  Router r = namedRouter({"GET /api/events"});
  auto rec = serve(r, "PUT", "/api/events");
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
  EXPECT_EQ(rec.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, RefusesBadAndConflictingPatterns) {
  struct Case {
    std::vector<std::string> existing;
    std::string pattern;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {{}, "api/x", ErrorCode::kInvalidArgument},
      {{}, "GET api/x", ErrorCode::kInvalidArgument},
      {{}, "/a/{x", ErrorCode::kInvalidArgument},
      {{}, "/a/b{x}", ErrorCode::kInvalidArgument},
      {{}, "/a/{x...}/b", ErrorCode::kInvalidArgument},
      {{}, "/a/{x}/{x}", ErrorCode::kInvalidArgument},
      {{}, "/a//b", ErrorCode::kInvalidArgument},
      {{}, "/a/{1x}", ErrorCode::kInvalidArgument},
      {{"GET /a"}, "GET /a", ErrorCode::kConflict},
      {{"GET /a/{x}"}, "GET /a/{y}", ErrorCode::kConflict},
      {{"/a/{x}"}, "/{y}/b", ErrorCode::kConflict},
      // One has the more specific method, the other the more specific path.
      {{"/api/events"}, "GET /api/{x...}", ErrorCode::kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Router r = namedRouter(c.existing);
    auto res = r.tryHandle(c.pattern, [](Request&, ResponseWriter&) {});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().code(), c.code);
  }
  // Related patterns are fine.
  Router r;
  for (std::string p : {"/", "GET /api/events", "/api/events/x", "GET /a/{x}", "GET /a/b",
                        "HEAD /a/b", "POST /a/b", "GET /a/{x}/{rest...}", "/b/"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(r.tryHandle(p, [](Request&, ResponseWriter&) {}).has_value());
  }
}

TEST(Router, CleanPathTable) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", "/"},
                                         {"/", "/"},
                                         {"//", "/"},
                                         {"/a/b", "/a/b"},
                                         {"/a/b/", "/a/b/"},
                                         {"/a/./b", "/a/b"},
                                         {"/a/../b", "/b"},
                                         {"/../a", "/a"},
                                         {"/a/..", "/"},
                                         {"/a/.", "/a"},
                                         {"/a%2F..", "/a%2F.."}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

TEST(Request, QueryValuesAreDecoded) {
  Request req =
      Request::forTest("GET", "/api/state?refresh=1&name=a+b%21&bad=%zz&empty=&refresh=2");
  EXPECT_EQ(req.queryValue("refresh"), "1");
  EXPECT_EQ(req.queryValue("name"), "a b!");
  EXPECT_EQ(req.queryValue("bad"), "");
  EXPECT_FALSE(req.hasQuery("bad"));
  EXPECT_TRUE(req.hasQuery("empty"));
  EXPECT_FALSE(req.hasQuery("missing"));
}

}  // namespace
}  // namespace tavrin
