/*
 * Runs the Graph requests against local fake servers, reached by pointing the service addresses at
 * them through environment variables. The fixture's tests look at the exact request sent and at
 * how odd replies become errors; the account and login tests set up and clear their own addresses.
 * The variables belong to the whole process, so each test has to remove what it set.
 */
#include "media/social/graph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "tests/support/fake_meta.h"
#include "tests/support/fakehttp.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class Graph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start().has_value());
    ::setenv("TAVRIN_GRAPH_BASE", fake.baseURL().c_str(), 1);
  }
  // Without this, later tests in the same process would still be sent to a server that has been
  // shut down.
  void TearDown() override { ::unsetenv("TAVRIN_GRAPH_BASE"); }
  FakeHttp fake;
};

TEST_F(Graph, GetSortsTheQueryAndSendsTheToken) {
  fake.route("GET", "/v26.0/me", [](const FakeRequest&) {
    return FakeReply::json(200, Json{{"id", "1"}});
  });
  Json out;
  // The keys are given as z, a and must arrive as a, z. The "&" inside a value becomes %26 so that
  // it can't be taken for a separator.
  ASSERT_TRUE(graphCall(Context(), "GET", "/me", {{"z", "a b"}, {"a", "x&y"}}, "T", &out));
  EXPECT_EQ(out["id"], "1");
  const FakeRequest r = fake.requests().at(0);
  EXPECT_EQ(r.query, "a=x%26y&z=a+b");
  EXPECT_EQ(r.header("Authorization"), "OAuth T");
  EXPECT_EQ(r.body, "");
}

TEST_F(Graph, PostSendsAFormBody) {
  fake.route("POST", "/v26.0/1/media", [](const FakeRequest&) {
    return FakeReply::json(200, Json{{"id", "c"}});
  });
  ASSERT_TRUE(
      graphCall(Context(), "POST", "/1/media", {{"caption", "é!"}, {"b", "1"}}, "T", nullptr));
  const FakeRequest r = fake.requests().at(0);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  // "é" is two bytes in UTF-8, C3 and A9, and each is escaped by itself; the parameters must not
  // show up in the query as well.
  EXPECT_EQ(r.body, "b=1&caption=%C3%A9%21");
  EXPECT_EQ(r.query, "");
}

TEST_F(Graph, AnswersThatAreErrors) {
  struct Case {
    FakeReply reply;
    std::string want;  // the error text's start
  };
  const std::string thousand(1000, 'x');
  // The first row has status 200 and still has to fail, because the error object outranks the
  // status. The plain 500 reply is reported by its number only, without its text. The last row has
  // a good status but can't be decoded into `out`.
  const Case cases[] = {
      {FakeReply::json(200, Json::parse(R"({"error":{"message":"Invalid OAuth","code":190}})")),
       "Instagram: Invalid OAuth (code 190)"},
      {FakeReply::json(400, Json::parse(R"({"error":{"message":"Bad","code":100}})")),
       "Instagram: Bad (code 100)"},
      {FakeReply::text(500, thousand), "Instagram: HTTP 500"},
      {FakeReply::text(200, "not json"), "[json"},
  };
  for (const Case& c : cases) {
    fake.enqueue("GET", "/v26.0/x", c.reply);
    Json out;
    auto r = graphCall(Context(), "GET", "/x", {}, "T", &out);
    ASSERT_FALSE(r.has_value()) << c.want;
    if (c.want.starts_with("[")) continue;  // the parser's own text
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(Graph, ReadsAtMostOneMebibyte) {
  // The error object would be valid if read in full. Cut at 1 MiB it is broken JSON, so the result
  // falls back to "HTTP 500" and the message inside is never reported.
  const std::string big = R"({"error":{"message":")" + std::string(5 << 20, 'm') + "\"}}";
  fake.enqueue("GET", "/v26.0/big", FakeReply::text(500, big));
  TempDir dir;
  setLogFile(dir.path() + "/tavrin.log");
  auto r = graphCall(Context(), "GET", "/big", {}, "T", nullptr);
  setLogFile("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Instagram: HTTP 500");
  // The log has the start of what was read: 1 MiB of it.
  const std::string log = readText(dir.path() + "/tavrin.log");
  EXPECT_NE(log.find("[social] Graph answered HTTP 500: {\"error\""), std::string::npos);
  // The log keeps 200 characters of the 1048576 that were read, which leaves 1048376 cut off. A
  // larger number here would mean that more than 1 MiB was read.
  EXPECT_NE(log.find("[truncated 1048376 chars]"), std::string::npos);
}

TEST_F(Graph, NoAnswerEndsWithTheContext) {
  fake.enqueue("GET", "/v26.0/slow", FakeReply::noAnswer());
  // Far shorter than the request's own 60 seconds, so it is the caller's context that ends the
  // wait.
  auto [ctx, cancel] = withTimeout(Context(), 200ms);
  auto r = graphCall(ctx, "GET", "/slow", {}, "T", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::kDeadlineExceeded);
}

TEST(GraphAccounts, OnlyLinkedPagesConnect) {
  FakeMeta meta;
  ASSERT_TRUE(meta.start().has_value());
  meta.exportBases();
  auto got = connectAccounts(Context(), "USER-TOKEN");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, "17841400000000001");
  EXPECT_EQ((*got)[0].username, "shop");
  EXPECT_EQ((*got)[0].page_name, "Shop Page");
  EXPECT_EQ((*got)[0].token, "PAGE-TOKEN");
  EXPECT_EQ((*got)[0].platform, "instagram");
  const FakeRequest r = meta.requests().at(0);
  EXPECT_EQ(r.param("fields"), "name,access_token,instagram_business_account{id,username}");
  EXPECT_EQ(r.param("limit"), "50");

  // When none of the Pages has a linked account, the result is an error with advice for the user
  // and not an empty list.
  MetaScript none;
  none.pages = {{"Other Page", "OTHER", "", ""}};
  meta.setScript(none);
  auto empty = connectAccounts(Context(), "USER-TOKEN");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message().starts_with(
      "no Instagram professional account was found. In Instagram, switch"));
  // A refused token comes back as graphCall's error, unchanged by connectAccounts.
  auto bad = connectAccounts(Context(), "WRONG");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Instagram: Invalid OAuth access token. (code 190)");
  for (const char* v : {"TAVRIN_GRAPH_BASE", "TAVRIN_FACEBOOK_BASE", "TAVRIN_RUPLOAD_BASE",
                        "TAVRIN_INSTAGRAM_BASE"}) {
    ::unsetenv(v);
  }
}

TEST(GraphLogin, TheDialogAddressInItsOrder) {
  ::setenv("TAVRIN_FACEBOOK_BASE", "http://127.0.0.1:9/fb", 1);
  // The base has a path of its own, which must stay in front of the version. Colons, slashes and
  // commas inside the values are escaped, while the dot between nonce and port stays as it is.
  EXPECT_EQ(loginDialogURL("123", "http://127.0.0.1:18100/relay", "abc", 18009),
            "http://127.0.0.1:9/fb/v26.0/dialog/oauth?client_id=123&redirect_uri=http%3A%2F%2F"
            "127.0.0.1%3A18100%2Frelay%2Ffb-callback&response_type=code&scope=instagram_basic%2C"
            "instagram_content_publish%2Cpages_show_list%2Cpages_read_engagement%2Cbusiness_"
            "management&state=abc.18009");
  ::unsetenv("TAVRIN_FACEBOOK_BASE");
}

}  // namespace
}  // namespace tavrin
