#include <gtest/gtest.h>

#include "fetch/download.h"
#include "fetch/download_internal.h"

namespace tavrin::download_internal {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(SplitRanges, SixRangesOnlyAboveSixtyFourMiB) {
  struct Case {
    int64_t total;
    bool ranges;
    size_t n;
  } cases[] = {
      {64 * kMiB, true, 1}, {64 * kMiB + 1, true, 6}, {64 * kMiB + 1, false, 1},
      {1, true, 1},         {5LL << 30, true, 6},     {100, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " ranges=" << c.ranges);
    auto segs = splitRanges(c.total, c.ranges);
    ASSERT_EQ(segs.size(), c.n);
    int64_t next = 0;
    for (const auto& s : segs) {
      EXPECT_EQ(s.start, next);
      EXPECT_EQ(s.done, 0);
      next = s.end + 1;
    }
    EXPECT_EQ(next, c.total);
  }
}

TEST(SplitRanges, LastRangeTakesTheRemainder) {
  int64_t total = 64 * kMiB + 1;
  auto segs = splitRanges(total, true);
  int64_t len = total / 6;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(segs[k].end - segs[k].start + 1, len);
  EXPECT_EQ(segs[5].end - segs[5].start + 1, len + total % 6);
  EXPECT_EQ(segs[5].end, total - 1);
}

TEST(SplitPieces, CutsWhatTheSegmentsMissInFileOrder) {
  // Three segments of 100 bytes: the first half done, the second complete, the third untouched.
  std::vector<SegState> segs = {{0, 99, 50}, {100, 199, 100}, {200, 299, 0}};
  struct Case {
    int64_t pieceBytes;
    std::vector<std::pair<int64_t, int64_t>> pieces;
  } cases[] = {
      {0, {{50, 99}, {200, 299}}},
      {40, {{50, 89}, {90, 99}, {200, 239}, {240, 279}, {280, 299}}},
      {1000, {{50, 99}, {200, 299}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieceBytes);
    auto pieces = splitPieces(segs, c.pieceBytes);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].start, c.pieces[i].first);
      EXPECT_EQ(pieces[i].end, c.pieces[i].second);
      EXPECT_EQ(pieces[i].seg, pieces[i].start < 100 ? 0u : 2u);
      EXPECT_EQ(pieces[i].written, 0);
    }
  }
  EXPECT_EQ(completePrefix(segs), 50);
  EXPECT_EQ(completePrefix({{0, 99, 100}, {100, 199, 100}, {200, 299, 7}}), 207);
  EXPECT_EQ(completePrefix({{0, 99, 100}, {100, 199, 100}}), 200);
}

TEST(DlState, RoundTripsThroughJSON) {
  DlState s{"https://hub/x?download=true",   1000,     std::string(64, 'a'),
            {{0, 499, 10}, {500, 999, 500}}, "\"v1\"", "Tue, 01 Oct 2024 10:00:00 GMT"};
  std::string text = toJSONIndent(stateToJSON(s));
  EXPECT_NE(text.find("\"segments\""), std::string::npos);
  auto back = parseState(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, s.url);
  EXPECT_EQ(back->size, 1000);
  EXPECT_EQ(back->sha256, s.sha256);
  EXPECT_EQ(back->etag, s.etag);
  EXPECT_EQ(back->last_modified, s.last_modified);
  ASSERT_EQ(back->segments.size(), 2u);
  EXPECT_EQ(back->segments[1].done, 500);
  EXPECT_TRUE(back->segments[1].complete());
  EXPECT_FALSE(back->segments[0].complete());
}

TEST(DlState, RejectsGarbageAndInconsistentStates) {
  const char* seg2 = R"([{"start":0,"end":4,"done":0},{"start":5,"end":9,"done":5}])";
  auto with = [&](std::string size, std::string sha, std::string segs) {
    return "{\"url\":\"u\",\"size\":" + size + ",\"sha256\":" + sha + ",\"segments\":" + segs + "}";
  };
  ASSERT_TRUE(parseState(with("10", "\"\"", seg2)));
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not json", "\x01\x02garbage{"},
      {"array", "[1,2]"},
      {"size string", with("\"10\"", "\"\"", seg2)},
      {"size zero", with("0", "\"\"", "[]")},
      {"size float", with("10.5", "\"\"", seg2)},
      {"sha not hex", with("10", "\"W/\\\"abc\\\"\"", seg2)},
      {"sha upper", with("10", "\"" + std::string(64, 'A') + "\"", seg2)},
      {"no segments", with("10", "\"\"", "[]")},
      {"gap", with("10", "\"\"", R"([{"start":0,"end":3,"done":0},{"start":5,"end":9,"done":0}])")},
      {"overlap",
       with("10", "\"\"", R"([{"start":0,"end":6,"done":0},{"start":5,"end":9,"done":0}])")},
      {"short", with("10", "\"\"", R"([{"start":0,"end":8,"done":0}])")},
      {"past end", with("10", "\"\"", R"([{"start":0,"end":10,"done":0}])")},
      {"done too big", with("10", "\"\"", R"([{"start":0,"end":9,"done":11}])")},
      {"done negative", with("10", "\"\"", R"([{"start":0,"end":9,"done":-1}])")},
      {"end before start",
       with("10", "\"\"", R"([{"start":0,"end":-1,"done":0},{"start":0,"end":9,"done":0}])")},
      {"segment not object", with("10", "\"\"", "[5]")},
      {"etag not text", with("10", "\"\"", seg2).insert(1, "\"etag\":5,")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseState(c.text));
  }
}

TEST(DlState, IfRangeTakesAStrongEtagElseLastModified) {
  const std::string date = "Tue, 01 Oct 2024 10:00:00 GMT";
  struct Case {
    std::string etag, lastModified, want;
  } cases[] = {
      {"\"v1\"", date, "\"v1\""}, {"W/\"v1\"", date, date},  // a weak tag never matches in If-Range
      {"W/\"v1\"", "", ""},       {"", date, date},         {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag + " | " + c.lastModified);
    DlState s{"u", 10, "", {{0, 9, 0}}, c.etag, c.lastModified};
    EXPECT_EQ(ifRangeOf(s), c.want);
  }
}

TEST(DlState, SameVersionComparesTheValidatorIfRangeSends) {
  const std::string date = "Tue, 01 Oct 2024 10:00:00 GMT";
  const std::string later = "Tue, 01 Oct 2024 10:00:01 GMT";
  struct Case {
    std::string etag, lastModified;  // stored
    std::string answerEtag, answerDate;
    bool want;
  } cases[] = {
      {"\"v1\"", date, "\"v1\"", later, true},  // the tag decides, not the date
      {"\"v1\"", date, "\"v2\"", date, false},
      {"\"v1\"", date, "", date, false},
      {"\"v1\"", "", "W/\"v1\"", "", false},
      {"W/\"v1\"", date, "W/\"v1\"", date, true},  // a weak tag: the date decides
      {"W/\"v1\"", date, "W/\"v1\"", later, false},
      {"", date, "\"v9\"", date, true},
      {"", date, "", "", false},
      {"", "", "", "", false},  // no version named: nothing to compare
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag + " | " + c.lastModified + " vs " + c.answerEtag + " | " + c.answerDate);
    DlState s{"u", 10, "", {{0, 9, 0}}, c.etag, c.lastModified};
    EXPECT_EQ(sameVersion(s, c.answerEtag, c.answerDate), c.want);
  }
}

TEST(ContentRange, ParsesOnlyWellFormedValues) {
  auto cr = parseContentRange("bytes 100-199/1000");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->first, 100);
  EXPECT_EQ(cr->last, 199);
  EXPECT_EQ(cr->length, 1000);
  auto star = parseContentRange("bytes 0-0/*");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->length, -1);
  for (const char* bad : {"", "bytes", "bytes */1000", "items 0-1/2", "bytes 5-4/10", "bytes 0-9/9",
                          "bytes -1-5/10", "bytes 0-5", "bytes 0-x/10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseContentRange(bad));
  }
}

TEST(Sha256Hex, AcceptsOnlySixtyFourLowercaseHex) {
  EXPECT_TRUE(isSha256Hex(std::string(64, 'f')));
  EXPECT_FALSE(isSha256Hex(std::string(64, 'F')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSha256Hex(std::string(64, 'g')));
}

TEST(HumanBytes, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 KB"},
      {1023, "0 KB"},
      {1024, "1 KB"},
      {1048575, "1023 KB"},
      {1048576, "1 MB"},
      {1572864, "2 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {5LL * 1073741824 + 536870912, "5.5 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanBytes(c.n), c.want);
  }
}

TEST(HostOf, Table) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://huggingface.co/a/b/resolve/main/f.gguf", "huggingface.co"},
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"https://user:secret@host.example/x?sig=1", "host.example"},  // no credentials in messages
      {"https://host.example", "host.example"},
      {"http://host.example?q=1", "host.example?q=1"},
      {"ftp://x/y", "ftp:"},
      {"/path/only", "/path/only"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hostOf(c.url), c.want);
  }
}

}  // namespace
}  // namespace tavrin::download_internal
