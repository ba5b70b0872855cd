/*
 * Feeds bodies cut in various places through a splitter and compares the lines, the answer to each
 * piece and the rest left over. A second test bounds the search work for one very long line.
 */
#include "base/body_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

struct Split {
  std::vector<std::string> lines;
  std::vector<BodyLines::Fed> fed;
  std::string rest;
};

// An empty `stopAt` means no line stops the splitting, so a blank line cannot be chosen as the
// stop.
Split split(const std::vector<std::string>& pieces, size_t maxLine = 16,
          const std::string& stopAt = "") {
  BodyLines s(maxLine);
  Split r;
  for (const std::string& p : pieces) {
    r.fed.push_back(s.feed(p, [&](std::string_view line) {
      // Copied, because the view dies with the call.
      r.lines.emplace_back(line);
      return stopAt.empty() || line != stopAt;
    }));
  }
  r.rest = s.takeRest();
  return r;
}

TEST(BodyLines, HandsOverTheLinesOfAnyCut) {
  using F = BodyLines::Fed;
  // There is one answer per piece, not per line: the last piece of the second row completes three
  // lines, a blank one among them, and yields a single kMore.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t maxLine;
    std::string stopAt;
    std::vector<std::string> lines;
    std::vector<F> fed;
    std::string rest;
  } cases[] = {
      {"whole lines in one piece", {"a\nbb\n"}, 16, "", {"a", "bb"}, {F::kMore}, ""},
      {"a line across pieces and an unfinished last one",
       {"da", "ta: x\r", "\ny\n\nz"},
       16,
       "",
       {"data: x\r", "y", ""},
       {F::kMore, F::kMore, F::kMore},
       "z"},
      {"a stop ends the splitting",
       {"a\nstop\nb\n", "c\n"},
       16,
       "stop",
       {"a", "stop"},
       {F::kStopped, F::kStopped},
       ""},
      {"a line over the limit is dropped and ends the splitting",
       {"12345", "67890", "\n"},
       8,
       "",
       {},
       {F::kMore, F::kTooLong, F::kTooLong},
       ""},
      {"a whole line over the limit inside one piece", {"ok\n123456789\nb\n"}, 8, "", {"ok"},
       {F::kTooLong}, ""},
      {"a line of the limit is kept", {"1234", "5678\n"}, 8, "", {"12345678"},
       {F::kMore, F::kMore}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Split r = split(c.pieces, c.maxLine, c.stopAt);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.fed, c.fed);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(BodyLines, SearchesEachByteOnce) {
  // A 16 MiB line in 16 KiB pieces, then its line end.
  BodyLines s(16 << 20);
  const std::string piece(16 << 10, 'x');
  size_t fed = 0, lines = 0;
  auto count = [&](std::string_view line) {
    // `fed` already includes the line end when this runs, hence the one byte less.
    EXPECT_EQ(line.size(), fed - 1);
    ++lines;
    return true;
  };
  // 1024 pieces of 16384 bytes make 16777216, exactly the limit, so each still gets kMore.
  for (int i = 0; i < 1024; ++i) {
    fed += piece.size();
    ASSERT_EQ(s.feed(piece, count), BodyLines::Fed::kMore);
  }
  fed += 1;
  ASSERT_EQ(s.feed("\n", count), BodyLines::Fed::kMore);
  EXPECT_EQ(lines, 1u);
  // Searching the pending part again with each piece would come to about 512 times the bytes fed.
  EXPECT_LE(s.searchedBytes(), fed);
}

}  // namespace
}  // namespace tavrin
