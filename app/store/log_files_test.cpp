/*
 * Checks the log's size limit, line format, debug echo and file mode, and that odd files in its
 * place are left untouched. The fixture makes the data folder, initLog then attaches the log file,
 * and setLogFile("") detaches it before the contents are examined. The log destination is shared
 * by the whole process, so TearDown resets it and no test writes into another's file.
 */
#include "store/log_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "store/data_dir.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Reads in binary so that the bytes are compared unchanged; a file that cannot be opened gives an
// empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureDirs();
    path_ = pathIn({"logs", "tavrin.log"});
  }
  void TearDown() override {
    setLogFile("");  // back to standard error before the folder goes
    ::unsetenv("TAVRIN_DEBUG");
  }
  // Opening truncates, so each call replaces what an earlier case left in the log.
  void makeLog(uintmax_t bytes) {
    std::ofstream(path_, std::ios::binary) << std::string(bytes, 'x');
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the folder is there for
  // as long as the log may be open.
  TempHome home_;
  std::string path_;
};

TEST_F(LogTest, KeepsAFileOfExactlyEightMiBAndEmptiesOneByteMore) {
  struct Case {
    uintmax_t size;
    bool kept;
  } cases[] = {{8388608, true}, {8388609, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    makeLog(c.size);
    initLog();
    logf("[test] after {}", c.size);
    setLogFile("");
    std::string line = "[test] after " + std::to_string(c.size) + "\n";
    auto size = fs::file_size(path_);
    uintmax_t prefix = 20;  // "2024/05/01 09:03:07 "
    // A log of 8,388,608 bytes grows by the 20-byte stamp and a 21-byte line to 8,388,649. One
    // byte more and it is emptied first, which leaves 41.
    EXPECT_EQ(size, (c.kept ? c.size : 0) + prefix + line.size());
  }
}

TEST_F(LogTest, LineFormatAndNoBlankLineForTrailingNewline) {
  initLog();
  logf("[engine] port {}", 8080);
  logLine("ends in newline\n");
  logLine("");
  setLogFile("");
  // The pattern must match the whole file, so a doubled newline after the second line would fail.
  // Empty text still gives a line of its own, holding just the stamp.
  EXPECT_THAT(
      slurp(path_),
      MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[engine\\] port 8080\n"
                   "[0-9/]{10} [0-9:]{8} ends in newline\n"
                   "[0-9/]{10} [0-9:]{8} \n"));
}

TEST_F(LogTest, DebugEchoesToStandardErrorWithoutDate) {
  ::setenv("TAVRIN_DEBUG", "1", 1);
  initLog();
  ::testing::internal::CaptureStderr();
  logf("[loop] tick {}", 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  setLogFile("");
  EXPECT_EQ(err, "[loop] tick 1\n");
  EXPECT_THAT(slurp(path_), MatchesRegex("[0-9/]{10} [0-9:]{8} \\[loop\\] tick 1\n"));
}

TEST_F(LogTest, NewLogFileIsCreatedWithMode0644) {
  // The mode applies only when the file is created, so none may be there beforehand.
  fs::remove(path_);
  initLog();
  setLogFile("");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// A link, a FIFO or a folder where a log file belongs: opening neither blocks nor follows the link
// (nor empties what it points to); the lines go to standard error instead.
TEST_F(LogTest, LogFilesAreOnlyEverRegularFilesOfTheirOwn) {
  const std::string outside = home_.root().string() + "/outside.txt";
  const std::string text(9 << 20, 'o');  // over the size at which the log is emptied
  for (const std::string& name : {std::string("tavrin.log"), std::string("crash.log")}) {
    for (StrangeFile kind : {StrangeFile::kFifo, StrangeFile::kFolder, StrangeFile::kLinkOutside}) {
      SCOPED_TRACE(name + ", " + strangeName(kind));
      const std::string path = pathIn({"logs", name});
      ASSERT_TRUE(plantStrangeFile(kind, path, outside, text, 0));
      if (name == "tavrin.log") {
        initLog();  // a FIFO would block here for good
        EXPECT_FALSE(logIsFile());
        ::testing::internal::CaptureStderr();
        logf("[test] not into the link");
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr("[test] not into the link"));
      } else {
        // Returns no result, so the check below that nothing was touched is the only evidence for
        // crash.log.
        initCrashLog();
      }
      EXPECT_TRUE(strangeFileUntouched(kind, path, outside, text, 0));
      // Clears the path for the next kind; remove_all also handles the folder, and for a link it
      // removes the link and not its target.
      fs::remove_all(path);
    }
  }
}

TEST_F(LogTest, LinesBeforeInitGoToStandardErrorWithDate) {
  ::testing::internal::CaptureStderr();
  logLine("early");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Without initLog the line carries its date and time, unlike the debug echo, where the file
  // already holds them.
  EXPECT_THAT(err, MatchesRegex("[0-9/]{10} [0-9:]{8} early\n"));
}

}  // namespace
}  // namespace tavrin
