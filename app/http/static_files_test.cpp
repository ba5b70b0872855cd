/*
 * Drives a static file handler directly with hand-made requests and inspects the recorded answers,
 * so no server or connection takes part. Two of the tests serve a small table of in-memory files
 * under the prefix "ui/", which makes each expected body and header exact. The last one looks at
 * the real embedded table instead and checks the properties a lookup by name relies on: order,
 * types and which names are absent.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include "tests/support/response_recorder.h"

namespace tavrin {
namespace {

// The bodies are char arrays rather than pointers, so `sizeof` in the table counts their bytes;
// the - 1 drops the closing NUL. For kCss that is 4 - 1 = 3 bytes.
const char kIndex[] = "<!doctype html>root";
const char kApp[] = "console.log(1)";
const char kSub[] = "sub index";
const char kText[] = "b text";
const char kCss[] = "x{}";
// Lies under "assets/", outside the prefix the handler is given, so each case that aims at
// secret.txt expects a 404.
const char kAsset[] = "not served";

// Sorted by name, as the generated table is.
const EmbeddedFile kFiles[] = {
    {"assets/secret.txt", "text/plain; charset=utf-8", kAsset, kAsset + sizeof kAsset - 1},
    {"ui/a b/b.txt", "text/plain; charset=utf-8", kText, kText + sizeof kText - 1},
    {"ui/app.js", "text/javascript; charset=utf-8", kApp, kApp + sizeof kApp - 1},
    {"ui/index.html", "text/html; charset=utf-8", kIndex, kIndex + sizeof kIndex - 1},
    {"ui/sub/index.html", "text/html; charset=utf-8", kSub, kSub + sizeof kSub - 1},
    {"ui/vendor/fonts/f.woff2", "font/woff2", kCss, kCss + sizeof kCss - 1},
    {"ui/vendor/x.css", "text/css; charset=utf-8", kCss, kCss + sizeof kCss - 1},
};

TEST(StaticFiles, ServesRedirectsListsAndRefuses) {
  Handler h = staticFileHandler(kFiles, "ui/");
  struct Case {
    std::string method, target;
    int status;
    std::string contentType;  // "" to skip
    std::string body;         // for 200/404; Location for 301
  };
  // Redirect targets are relative: "../app.js" seen from "/app.js/" leads to "/app.js", and "./"
  // seen from "/sub/index.html" leads to "/sub/". An escaped slash must not act as a separator,
  // hence 404 for "/sub%2Findex.html" where the plain spelling redirects.
  std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", kIndex},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", kApp},
      {"POST", "/app.js", 200, "text/javascript; charset=utf-8", kApp},
      {"GET", "/sub/", 200, "text/html; charset=utf-8", kSub},
      {"GET", "/a%20b/b.txt", 200, "text/plain; charset=utf-8", kText},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"PUT", "/api/state", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/secret.txt", 404, "", "404 page not found\n"},
      {"GET", "/../assets/secret.txt", 404, "", "404 page not found\n"},
      {"GET", "/..%2Fassets%2Fsecret.txt", 404, "", "404 page not found\n"},
      {"GET", "/%2e%2e/assets/secret.txt", 404, "", "404 page not found\n"},
      {"GET", "/sub%2Findex.html", 404, "", "404 page not found\n"},
      {"GET", "/index.html", 301, "", "./"},
      {"GET", "/sub/index.html?x=1", 301, "", "./?x=1"},
      {"GET", "/sub", 301, "", "sub/"},
      {"GET", "/vendor", 301, "", "vendor/"},
      {"GET", "/app.js/", 301, "", "../app.js"},
  };
  for (const auto& c : cases) {
    // All cases share the checks below, so a failure needs the method and target to tell which one
    // broke.
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = Request::forTest(c.method, c.target);
    ResponseRecorder rec;
    h(req, rec);
    EXPECT_EQ(rec.status, c.status);
    // Holds for redirects and 404s too, not only for served files.
    EXPECT_EQ(rec.headers.get("Cache-Control"), "no-cache");
    if (!c.contentType.empty()) {
      EXPECT_EQ(rec.headers.get("Content-Type"), c.contentType);
    }
    if (c.status == 301) {
      EXPECT_EQ(rec.headers.get("Location"), c.body);
    } else {
      EXPECT_EQ(rec.body, c.body);
    }
    if (c.status == 200) {
      EXPECT_EQ(rec.headers.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// "ui/vendor/" has no index.html. Its "fonts/" entry has no table row of its own and must be
// derived from the longer name "ui/vendor/fonts/f.woff2".
TEST(StaticFiles, FolderWithoutIndexListsItsEntries) {
  Handler h = staticFileHandler(kFiles, "ui/");
  Request req = Request::forTest("GET", "/vendor/");
  ResponseRecorder rec;
  h(req, rec);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(rec.body.find("<a href=\"fonts/\">fonts/</a>"), std::string::npos);
  EXPECT_NE(rec.body.find("<a href=\"x.css\">x.css</a>"), std::string::npos);

  // Links are relative to the folder, so the escaped space of the folder's name does not show up
  // in them.
  Request spaced = Request::forTest("GET", "/a%20b/");
  ResponseRecorder rec2;
  h(spaced, rec2);
  EXPECT_NE(rec2.body.find("<a href=\"b.txt\">b.txt</a>"), std::string::npos);
}

TEST(EmbeddedFiles, TableHoldsThePageSortedWithTypes) {
  auto files = embeddedFiles();
  ASSERT_FALSE(files.empty());
  for (size_t i = 1; i < files.size(); ++i) {
    // Strictly less, so a duplicate name fails as well; the views make it compare text instead of
    // pointers.
    EXPECT_LT(std::string_view(files[i - 1].name), std::string_view(files[i].name));
  }
  const EmbeddedFile* index = findEmbedded("ui/index.html");
  // Must be an ASSERT, because the next lines dereference the pointer.
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->mime, "text/html; charset=utf-8");
  EXPECT_TRUE(index->data().starts_with("<!doctype html>"));
  EXPECT_EQ(findEmbedded("ui/package.json"), nullptr);
  EXPECT_EQ(findEmbedded("ui/video/package.json"), nullptr);
  EXPECT_EQ(findEmbedded("ui/nothing.js"), nullptr);
  // When npm ci has run, the vendor files are in the set with their types.
  if (const EmbeddedFile* marked = findEmbedded("ui/vendor/marked.umd.js")) {
    EXPECT_STREQ(marked->mime, "text/javascript; charset=utf-8");
    EXPECT_GT(marked->data().size(), 1000u);
  }
}

}  // namespace
}  // namespace tavrin
