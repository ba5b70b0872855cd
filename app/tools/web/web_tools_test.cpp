/*
 * Runs both tools end to end against two fake HTTP servers inside the process. The fixture points
 * the search base at one server and registers the other's port as the program's own listening
 * port, then undoes both after each test. The cases cover the exact text given to the model,
 * refused and failing addresses, the program's own API, a stop during a request, and bodies that
 * are endless or cut off. Besides the outcome, many check what the servers recorded, which shows
 * whether a request was sent at all.
 */
#include "tools/web/web_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "http/listen_port.h"
#include "tests/support/fakehttp.h"
#include "tests/support/proc_status.h"
#include "tests/support/search_page.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The search page and the pages to fetch come from `web`; `own` stands in for the program's own
// server (its port is set as the listening port).
class WebToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings of the machine running the tests must not stand between the client and the
    // fake servers.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(web.start());
    ASSERT_TRUE(own.start());
    // The listening port is state shared by the whole process, so the old value is kept for
    // TearDown to put back.
    savedPort_ = listenPort();
    setListenPort(own.port());
    ::setenv("TAVRIN_DDG_BASE", web.baseURL().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_DDG_BASE");
    setListenPort(savedPort_);
  }
  ToolOutcome search(const std::string& query) {
    return toolWebSearch(Context(), Args(Json{{"query", query}}));
  }
  ToolOutcome fetch(const std::string& url, const Context& ctx = Context()) {
    return toolFetchURL(ctx, Args(Json{{"url", url}}));
  }

  FakeHttp web;
  FakeHttp own;
  int savedPort_ = 0;
};

TEST_F(WebToolsTest, SearchNumbersTheFirstEightResults) {
  std::vector<SearchResult> results;
  for (int i = 1; i <= 12; ++i) {
    // The tags and the reference are there to be cleaned: the expected output below shows plain
    // "Data Store 1" and "data stores & keys 1".
    results.push_back({"Data <b>Store</b> " + std::to_string(i),
                       "https://create.roblox.com/docs/" + std::to_string(i) + "?a=1&b=2",
                       "About data stores &amp; keys " + std::to_string(i)});
  }
  web.route("GET", "/html/", [&](const FakeRequest&) {
    return FakeReply::text(200, searchResultsPage(results), "text/html; charset=utf-8");
  });
  auto out = search("roblox data store");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(
      out.text.starts_with("1. Data Store 1\n   https://create.roblox.com/docs/1?a=1&b=2\n"
                           "   About data stores & keys 1\n2. Data Store 2\n"))
      << out.text;
  // The leading line feed ties the number to the start of a line; together with the missing "9. "
  // below, it shows that the list stops at eight of the twelve.
  EXPECT_NE(out.text.find("\n8. Data Store 8\n"), std::string::npos);
  EXPECT_EQ(out.text.find("9. "), std::string::npos);
  EXPECT_TRUE(out.text.ends_with("keys 8\n"));

  auto seen = web.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/html/");
  // The fake server reports the query as sent, so this sees the "+" encoding itself.
  EXPECT_EQ(seen[0].query, "q=roblox+data+store");
  EXPECT_EQ(seen[0].header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) Tavrin/" TAVRIN_VERSION);
  EXPECT_EQ(seen[0].header("Accept-Language"), "en-US,en;q=0.8");
}

TEST_F(WebToolsTest, SearchFailuresReadAsSuch) {
  // A good status with anchors of another class: the request succeeds, but the parser finds
  // nothing, which must read differently from a failed request.
  web.enqueue("GET", "/html/",
              FakeReply::text(200,
                              "<html><body><div class=\"results\">"
                              "<a class=\"link\" href=\"x\">t</a></div>",
                              "text/html"));
  auto changed = search("q");
  EXPECT_EQ(changed.text, "No results (or the search page changed).");
  EXPECT_FALSE(changed.ok);
  web.enqueue("GET", "/html/", FakeReply::text(404, "gone"));
  auto missing = search("q");
  EXPECT_EQ(missing.text, "Web search unavailable (the PC may be offline): HTTP 404");
  EXPECT_FALSE(missing.ok);
  // With the server gone no answer ever begins, so webGet passes on the client's own error, whose
  // text starts with the method.
  web.stop();
  auto offline = search("q");
  EXPECT_TRUE(offline.text.starts_with("Web search unavailable (the PC may be offline): GET "))
      << offline.text;
  EXPECT_FALSE(offline.ok);
}

TEST(QueryEscape, EncodesAQueryComponent) {
  EXPECT_EQ(queryEscape("roblox data store"), "roblox+data+store");
  EXPECT_EQ(queryEscape("a-b_c.d~e"), "a-b_c.d~e");
  // A literal "+" has to become "%2B", since a bare one stands for a blank. The two UTF-8 bytes of
  // the accented letter are escaped one by one.
  EXPECT_EQ(queryEscape("c++ & \"x\"/?#=\xC3\xA9\n"), "c%2B%2B+%26+%22x%22%2F%3F%23%3D%C3%A9%0A");
}

TEST_F(WebToolsTest, FetchReturnsTextOrReadablePages) {
  std::string big(30'000, 'x');
  // Neither the type nor the body says HTML here, so blank lines, tags and references come back
  // exactly as sent.
  web.route("GET", "/plain", [](const FakeRequest&) {
    return FakeReply::text(200, "line one\n\n\n  <b>not a tag</b> &amp;\n");
  });
  // No HTML content type is given; the "<html" at the start of the body alone sends this page
  // through htmlToText.
  web.route("GET", "/html-as-text", [](const FakeRequest&) {
    return FakeReply::text(200, "<html><body><p>Hello</p><p>there &amp; you</p></body></html>");
  });
  // Between "Head" and "one" the closing h1 gives a line feed, the script and the ul tag give
  // blanks, and the li tag gives another line feed; that run collapses to a single empty line.
  web.route("GET", "/page", [](const FakeRequest&) {
    return FakeReply::text(
        200,
        "<!doctype html><head><title>T</title></head><style>.a{}</style><h1>Head</h1>"
        "<script>secret()</script><ul><li>one</li><li>two</li></ul>",
        "text/html; charset=utf-8");
  });
  web.route("GET", "/big", [&](const FakeRequest&) { return FakeReply::text(200, big); });
  // The charset in the header is not used for decoding: the raw byte 0xE9 turns into U+FFFD, while
  // "&#128;" becomes the euro sign through the Windows-1252 rule for references.
  web.route("GET", "/latin1", [](const FakeRequest&) {
    return FakeReply::text(200, "<p>caf\xE9 &#128;</p>", "text/html; charset=windows-1252");
  });
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/plain", "line one\n\n\n  <b>not a tag</b> &amp;\n"},
      {"/html-as-text", "Hello\n\nthere & you"},
      {"/page", "Head\n\none\n\ntwo"},
      {"/big", std::string(24'000, 'x') + "\n…[truncated 6000 chars]"},
      {"/latin1", "caf\uFFFD \u20AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = fetch(web.baseURL() + c.path);
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, c.text);
  }
  auto missing = fetch(web.baseURL() + "/nothing");
  EXPECT_EQ(missing.text, "Couldn't fetch (the PC may be offline): HTTP 404");
  EXPECT_FALSE(missing.ok);
}

TEST_F(WebToolsTest, FetchRefusesOrReportsBadAddresses) {
  // The first address is plain http and passes the tool's prefix check, so the foreign scheme is
  // met only at the redirect.
  web.route("GET", "/to-ftp", [](const FakeRequest&) {
    return FakeReply{.status = 302, .headers = {{"Location", "ftp://example.com/x"}}};
  });
  web.route("GET", "/to-file", [](const FakeRequest&) {
    return FakeReply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
  });
  web.route("GET", "/loop", [](const FakeRequest&) {
    return FakeReply{.status = 302, .headers = {{"Location", "/loop"}}};
  });
  // The prefix check is literal: upper case, a leading blank and an empty string all fail it.
  for (std::string url : {"ftp://x", "HTTP://x", "javascript:alert(1)", " https://x", ""}) {
    SCOPED_TRACE(url);
    auto out = fetch(url);
    EXPECT_EQ(out.text, "error: only http(s) URLs");
    EXPECT_FALSE(out.ok);
  }
  EXPECT_EQ(web.requestCount(), 0u);

  // These pass the prefix check and fail later, in webGet: no host, a line break inside the
  // address, redirects to other schemes, and a redirect to itself.
  for (std::string url :
       {std::string("http://"), web.baseURL() + "/a\nGET /injected HTTP/1.1",
        web.baseURL() + "/to-ftp", web.baseURL() + "/to-file", web.baseURL() + "/loop"}) {
    SCOPED_TRACE(url);
    auto out = fetch(url);
    EXPECT_TRUE(out.text.starts_with("Couldn't fetch (the PC may be offline): ")) << out.text;
    EXPECT_FALSE(out.ok);
  }
  // 100 KB of address reaches the server whole (which may turn it down), never cut or split.
  auto longURL = fetch(web.baseURL() + "/" + std::string(100'000, 'a'));
  EXPECT_FALSE(longURL.ok);
  // The server may have seen only the first hops and the long address; a path holding "injected"
  // would mean the line break had split one request into two.
  for (const FakeRequest& r : web.requests()) {
    EXPECT_EQ(r.path.find("injected"), std::string::npos);
    EXPECT_TRUE(r.path == "/to-ftp" || r.path == "/to-file" || r.path == "/loop" ||
                r.path == "/" + std::string(100'000, 'a'))
        << r.path.substr(0, 40);
  }
}

TEST_F(WebToolsTest, OwnLocalAPIIsOutOfReach) {
  // Whatever path is asked for, the own server would answer with MARKER, so its absence from the
  // output shows that nothing was read.
  own.setFallback([](const FakeRequest&) { return FakeReply::json(200, Json{{"env", "MARKER"}}); });
  std::string p = std::to_string(own.port());
  web.route("GET", "/to-own", [&](const FakeRequest&) {
    return FakeReply{.status = 302,
                     .headers = {{"Location", "http://127.0.0.1:" + p + "/api/mcp/config"}}};
  });
  web.route("GET", "/page", [](const FakeRequest&) { return FakeReply::text(200, "fine"); });
  for (std::string url :
       {"http://127.0.0.1:" + p + "/api/mcp/config", "http://localhost:" + p + "/",
        "http://127.1:" + p + "/", "http://0.0.0.0:" + p + "/", "http://[::1]:" + p + "/",
        web.baseURL() + "/to-own"}) {
    SCOPED_TRACE(url);
    auto out = fetch(url);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text.find("MARKER"), std::string::npos);
    if (url.find("[::1]") == std::string::npos) {  // the stand-in listens on IPv4 only
      EXPECT_EQ(out.text,
                "Couldn't fetch (the PC may be offline): refusing to read Tavrin's own local API");
    }
  }
  // Refusal must come before sending: the own server has seen no request, not merely had its
  // answer thrown away.
  EXPECT_EQ(own.requestCount(), 0u);
  // The refusal depends on the port, so the other fake server stays readable.
  auto other = fetch(web.baseURL() + "/page");
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.text, "fine");
}

TEST_F(WebToolsTest, AStopEndsTheFetchAtOnce) {
  web.route("GET", "/silent", [](const FakeRequest&) { return FakeReply::noAnswer(); });
  // One byte a second for a minute. Here the answer has begun when the stop comes, so webGet could
  // keep the partial body; its check of the caller's context comes first and reports the
  // cancellation instead.
  web.route("GET", "/trickle", [](const FakeRequest&) {
    std::vector<FakePiece> pieces;
    for (int i = 0; i < 60; ++i) pieces.push_back({.delay = 1s, .bytes = "x"});
    return FakeReply{.contentType = "text/plain", .pieces = pieces, .chunked = true};
  });
  for (const char* path : {"/silent", "/trickle"}) {
    SCOPED_TRACE(path);
    // Emptying the record lets the wait for one request below count this round's request, not the
    // one of the path before.
    web.clearRecord();
    auto [ctx, cancel] = withCancel(Context());
    std::atomic<bool> done{false};
    ToolOutcome out;
    std::thread call([&, c = ctx] {
      out = fetch(web.baseURL() + path, c);
      done = true;
    });
    ASSERT_TRUE(web.waitForRequests(1, 10s));
    auto stoppedAt = std::chrono::steady_clock::now();
    cancel();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    auto took = std::chrono::steady_clock::now() - stoppedAt;
    // The thread writes the outcome, so it is read only after the join.
    call.join();
    // Far below both the 25 s limit and the one-second gap between pieces, so neither a timeout
    // nor the next byte can be what ended the call.
    EXPECT_LT(took, 500ms);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Couldn't fetch (the PC may be offline): context canceled");
    // The connection must be closed as well, not just abandoned by the caller: the server has to
    // notice that its client left.
    EXPECT_TRUE(web.waitFor([](const auto& r) { return !r.empty() && r[0].clientGone; }, 10s));
  }
}

TEST_F(WebToolsTest, BodiesStopAtTheLimitAndKeepWhatCame) {
  // An endless body: reading stops at 3 MiB and memory stays small.
  web.route("GET", "/endless", [](const FakeRequest&) {
    // A 64 KiB piece repeated without end, so only the reader's limit can finish this answer.
    return FakeReply{.contentType = "text/plain",
                     .pieces = {{.bytes = std::string(64 << 10, 'e'), .repeat = true}}};
  });
  long before = procStatusKiB("VmRSS");
  auto endless = fetch(web.baseURL() + "/endless");
  long grew = procStatusKiB("VmRSS") - before;
  ASSERT_TRUE(endless.ok) << endless.text.substr(0, 200);
  // The marker counts from what was read, not from what the server had: 3,145,728 bytes less
  // 24,000 leave 3,121,728.
  EXPECT_EQ(endless.text, std::string(24'000, 'e') + "\n…[truncated " +
                              std::to_string((3 << 20) - 24'000) + " chars]");
  // The bound is 64 MiB, as the unit is KiB: ample room for a 3 MiB body and its copies, but not
  // for unbounded reading.
  EXPECT_LT(grew, 64 << 10) << "KiB";

  // A connection cut part-way keeps the bytes that came.
  web.route("GET", "/cut", [](const FakeRequest&) {
    FakeReply r = FakeReply::text(200, std::string(5000, 'c'));
    // The connection drops after 1,000 of 5,000 bytes. The status was already 200, so webGet
    // returns the part it holds as a success.
    r.dropAfter = 1000;
    return r;
  });
  auto cut = fetch(web.baseURL() + "/cut");
  EXPECT_TRUE(cut.ok) << cut.text;
  EXPECT_EQ(cut.text, std::string(1000, 'c'));
}

}  // namespace
}  // namespace tavrin
