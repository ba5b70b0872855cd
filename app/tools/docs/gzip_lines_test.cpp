/*
 * Compresses small texts in memory and reads them back line by line, checking the lines delivered
 * as well as the result. One test covers line joining over buffer and member boundaries, the other
 * the faults that end a reading early.
 */
#include "tools/docs/gzip_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gzip_fixture.h"

namespace tavrin {
namespace {

struct Read {
  std::vector<std::string> lines;
  Result<void> result;
};

// The lines are copied, since a view is good only during the callback.
Read readLines(std::string_view gz, size_t maxLine = 1 << 20) {
  Read r;
  r.result = forEachGzipLine(gz, maxLine, [&](std::string_view l) { r.lines.emplace_back(l); });
  return r;
}

TEST(GzipLines, SplitsLinesAcrossChunksAndMembers) {
  // Lines far longer than one inflate chunk, and a second gzip member after the first.
  std::string big(700 * 1024, 'x');
  // The 700 KiB line needs at least three 256 KiB buffers. The rest covers a kept "\r", an empty
  // line and a last line without its "\n".
  std::string gz = gzipForTest("a\n" + big + "\nb\r\n") + gzipForTest("c\n\nlast");
  Read r = readLines(gz);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", big, "b\r", "c", "", "last"}));
}

TEST(GzipLines, FaultsEndTheReadingKeepingEarlierLines) {
  std::string whole = gzipForTest("one\ntwo\nthree\n" + std::string(100000, 'z') + "\n");
  struct Case {
    std::string name;
    std::string gz;
    size_t maxLine;
    std::vector<std::string> want;
    ErrorCode code;
  };
  std::string corrupt = whole;
  corrupt[30] ^= 0x55;  // inside the deflate data
  const Case cases[] = {
      {"not gzip", "plain text\nlines\n", 1 << 20, {}, ErrorCode::kInvalidArgument},
      {"empty", "", 1 << 20, {}, ErrorCode::kInvalidArgument},
      {"cut",
       whole.substr(0, whole.size() / 2),
       1 << 20,
       {"one", "two", "three"},
       ErrorCode::kInvalidArgument},
      {"line too long", whole, 1000, {"one", "two", "three"}, ErrorCode::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = readLines(c.gz, c.maxLine);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().code(), c.code);
    // A cut stream also passes the part of the line it was in.
    std::vector<std::string> got(r.lines.begin(),
                                 r.lines.begin() + std::min(r.lines.size(), c.want.size()));
    // Only as many lines as expected are compared, so an extra partial line is ignored while a
    // missing one still fails.
    EXPECT_EQ(got, c.want);
  }
  Read bad = readLines(corrupt);
  // Only failure is asserted, since the flipped bits may surface as different faults and after
  // different amounts of output.
  EXPECT_FALSE(bad.result.has_value());
}

}  // namespace
}  // namespace tavrin
