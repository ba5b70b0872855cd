#include "http/file_answer.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

std::string headerOf(const FileAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(FileAnswer, HttpDatesInAllThreeForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHTTPDate(c.text), c.want);
  }
}

TEST(FileAnswer, RangesAndConditions) {
  const int64_t mtime = 1700000000;
  const std::string lastModified = httpDate(mtime);
  struct Case {
    std::string name;
    uint64_t size;
    std::string method, range, ims;
    int status;
    uint64_t offset, length;
    std::string contentRange;
  } cases[] = {
      {"plain", 10, "GET", "", "", 200, 0, 10, ""},
      {"first four", 10, "GET", "bytes=0-3", "", 206, 0, 4, "bytes 0-3/10"},
      {"open end", 10, "GET", "bytes=7-", "", 206, 7, 3, "bytes 7-9/10"},
      {"end clipped", 10, "GET", "bytes=8-100", "", 206, 8, 2, "bytes 8-9/10"},
      {"suffix", 10, "GET", "bytes=-4", "", 206, 6, 4, "bytes 6-9/10"},
      {"suffix longer than file", 10, "GET", "bytes=-40", "", 206, 0, 10, "bytes 0-9/10"},
      {"spaces and unit case", 10, "GET", " Bytes = 2 - 3 ", "", 206, 2, 2, "bytes 2-3/10"},
      {"start past end", 10, "GET", "bytes=10-", "", 416, 0, 0, "bytes */10"},
      {"zero suffix", 10, "GET", "bytes=-0", "", 416, 0, 0, "bytes */10"},
      {"empty file", 0, "GET", "bytes=0-3", "", 416, 0, 0, "bytes */0"},
      {"reversed is ignored", 10, "GET", "bytes=5-2", "", 200, 0, 10, ""},
      {"garbage is ignored", 10, "GET", "bytes=a-b", "", 200, 0, 10, ""},
      {"other unit is ignored", 10, "GET", "items=0-3", "", 200, 0, 10, ""},
      {"several ranges send all", 10, "GET", "bytes=0-1,4-5", "", 200, 0, 10, ""},
      {"overflow is ignored", 10, "GET", "bytes=99999999999999999999-", "", 200, 0, 10, ""},
      {"HEAD ignores ranges", 10, "HEAD", "bytes=0-3", "", 200, 0, 10, ""},
      {"not modified", 10, "GET", "", lastModified, 304, 0, 0, ""},
      {"not modified beats range", 10, "GET", "bytes=0-3", httpDate(mtime + 60), 304, 0, 0, ""},
      {"HEAD not modified", 10, "HEAD", "", lastModified, 304, 0, 0, ""},
      {"modified since", 10, "GET", "", httpDate(mtime - 1), 200, 0, 10, ""},
      {"bad date is ignored", 10, "GET", "", "soon", 200, 0, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAnswer a = planFileAnswer(c.size, mtime, c.method, c.range, c.ims);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.offset, c.offset);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(headerOf(a, "Content-Range"), c.contentRange);
    EXPECT_EQ(headerOf(a, "Last-Modified"), lastModified);
    EXPECT_EQ(headerOf(a, "Accept-Ranges"), "bytes");
  }
}

TEST(FileAnswer, ContentTypes) {
  EXPECT_EQ(contentTypeFor("a.png"), "image/png");
  EXPECT_EQ(contentTypeFor("A.JPG"), "image/jpeg");
  EXPECT_EQ(contentTypeFor("x.webp"), "image/webp");
  EXPECT_EQ(contentTypeFor("x.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("noext"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("x.exe"), "application/octet-stream");
}

TEST(FileAnswer, DownloadNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf"; filename*=UTF-8''report.pdf)"},
      {"my file (1).txt",
       R"(attachment; filename="my file (1).txt"; filename*=UTF-8''my%20file%20%281%29.txt)"},
      {"a\r\nSet-Cookie: x=1", R"(attachment; filename="a__Set-Cookie: x=1"; )"
                               R"(filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1)"},
      {"q\"b\\%.zip", R"(attachment; filename="q_b__.zip"; filename*=UTF-8''q%22b%5C%25.zip)"},
      {"café.mp4", R"(attachment; filename="caf__.mp4"; filename*=UTF-8''caf%C3%A9.mp4)"},
      {"", R"(attachment; filename="download"; filename*=UTF-8''download)"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.want) << c.name;
  auto headers = downloadHeaders("a.html");
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "application/octet-stream"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "sandbox"},
                         {"Content-Disposition", attachmentDisposition("a.html")}}));
}

TEST(FileAnswer, OpenFileAnswersFollowThePlan) {
  TempDir dir;
  // Larger than one read, so a range crosses the pieces the body is read in.
  std::string data(600 << 10, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  const std::string path = dir.file("f.bin");
  ASSERT_TRUE(writeFileAtomic(path, data));
  auto file = FileReader::openNoFollow(path);
  ASSERT_TRUE(file);
  const std::string later = httpDate(file->info().mtimeNs / 1000000000 + 3600);
  const std::string size = std::to_string(data.size());
  struct Case {
    std::string name, method, range, ims;
    std::string presetType, givenType;  // the caller's Content-Type before, and the one it passes
    int status;
    std::string body, contentType, contentLength;
  } cases[] = {
      {"whole", "GET", "", "", "", "image/png", 200, data, "image/png", size},
      {"range across reads", "GET", "bytes=100-400000", "", "", "image/png", 206,
       data.substr(100, 399901), "image/png", "399901"},
      {"head", "HEAD", "", "", "", "image/png", 200, "", "image/png", size},
      {"not modified", "GET", "", later, "", "image/png", 304, "", "", ""},
      {"past the end", "GET", "bytes=700000-", "", "", "image/png", 416,
       "requested range not satisfiable\n", "text/plain; charset=utf-8", ""},
      {"caller's type stays", "GET", "bytes=0-9", "", "text/html", "", 206, data.substr(0, 10),
       "text/html", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    if (!c.range.empty()) req.headers.set("Range", c.range);
    if (!c.ims.empty()) req.headers.set("If-Modified-Since", c.ims);
    ResponseRecorder rec;
    rec.header().set("X-Caller", "kept");
    if (!c.presetType.empty()) rec.header().set("Content-Type", c.presetType);
    answerOpenFile(req, rec, *file, {{"Content-Type", c.givenType}, {"X-Empty", ""}});
    EXPECT_EQ(rec.status, c.status);
    EXPECT_TRUE(rec.body == c.body) << rec.body.size() << " bytes";
    EXPECT_EQ(rec.headers.get("Content-Type"), c.contentType);
    EXPECT_EQ(rec.headers.get("Content-Length"), c.contentLength);
    EXPECT_EQ(rec.headers.get("X-Caller"), "kept");
    EXPECT_FALSE(rec.headers.has("X-Empty"));
    EXPECT_EQ(rec.headers.get("Accept-Ranges"), "bytes");
  }
}

}  // namespace
}  // namespace tavrin
