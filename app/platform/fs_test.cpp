#include "platform/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void plant(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A pid no process can have: one past the kernel's largest.
int deadPid() {
  int max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return max + 1;
}

// The rename is only durable once the folder is synced: a failing folder sync must be reported,
// not taken for success.
TEST(WriteFileAtomic, SyncsTheFolderAfterTheRename) {
  TempDir dir;
  const std::string path = dir.file("store.json");
  plant(path, "old");
  {
    FileFaultForTest fault(FileStep::kSyncFolder, dir.path(), EIO);
    auto w = writeFileAtomic(path, "new");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "syncing the folder of " + path + ": input/output error");
  }
  EXPECT_EQ(slurp(path), "new");
  EXPECT_TRUE(writeFileAtomic(path, "newer").has_value());
  EXPECT_EQ(slurp(path), "newer");
}

TEST(WriteFileAtomic, TemporaryNamesAreRecognised) {
  struct Case {
    std::string name;
    std::optional<int> pid;
  } cases[] = {
      {"settings.json." + std::to_string(::getpid()) + ".0.tmp", ::getpid()},
      {"a.json.12.345.tmp", 12},
      {"tavrin.port.7.0.tmp", 7},
      {"x.1.2.tmp", 1},
      {"a.json.tmp", std::nullopt},
      {".12.3.tmp", std::nullopt},
      {"a.json.12.tmp", std::nullopt},
      {"a.json.x2.3.tmp", std::nullopt},
      {"a.json.0.3.tmp", std::nullopt},
      {"a.json.12.3.tmp.part", std::nullopt},
      {"a.json.1234567890.3.tmp", std::nullopt},
      {"a.json.12..tmp", std::nullopt},
      {"notes.tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(atomicWriteTempPid(c.name), c.pid);
  }
}

TEST(WriteFileAtomic, StaleTemporariesOfEndedWritersAreRemoved) {
  TempDir dir;
  const std::string dead = "chat.json." + std::to_string(deadPid()) + ".4.tmp";
  const std::string own = "chat.json." + std::to_string(::getpid()) + ".4.tmp";
  const std::string running = "chat.json.1.4.tmp";  // pid 1 always runs
  for (const auto& name : {dead, own, running, std::string("chat.json"), std::string("x.tmp")}) {
    plant(dir.file(name), "{}");
  }
  EXPECT_EQ(removeStaleWriteTemps(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dir.file(dead)));
  for (const auto& name : {own, running, std::string("chat.json"), std::string("x.tmp")}) {
    EXPECT_TRUE(fs::exists(dir.file(name))) << name;
  }
  EXPECT_EQ(removeStaleWriteTemps(dir.file("missing")), 0);
}

TEST(KeepBrokenCopy, KeepsTheBytesUnderAFreshName) {
  TempDir dir;
  const std::string path = dir.file("memory.json");
  plant(path, "[{\"cut");
  auto first = keepBrokenCopy(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = keepBrokenCopy(path);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(first->starts_with(path + ".broken-"));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(slurp(*first), "[{\"cut");
  EXPECT_EQ(slurp(*second), "[{\"cut");
  // Replacing the file later leaves the copies as they were.
  ASSERT_TRUE(writeFileAtomic(path, "null").has_value());
  EXPECT_EQ(slurp(*first), "[{\"cut");
  auto missing = keepBrokenCopy(dir.file("none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

TEST(WriteFileInPlace, TruncatesTheSameFileKeepingItsMode) {
  TempDir dir;
  const std::string path = dir.file("run.sh");
  ASSERT_TRUE(writeFileInPlace(path, "#!/bin/sh\necho a long first version\n").has_value());
  fs::permissions(path, fs::perms::owner_all);
  const std::string link = dir.file("hard");
  fs::create_hard_link(path, link);
  ASSERT_TRUE(writeFileInPlace(path, "short").has_value());
  EXPECT_EQ(slurp(path), "short");
  EXPECT_EQ(slurp(link), "short");  // the same file, not a replacement
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(writeFileInPlace(path, "").has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
  auto bad = writeFileInPlace(dir.file("missing/x.txt"), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kNotFound);
}

}  // namespace
}  // namespace tavrin
