/*
 * Exercises the file wrapper on real temporary files. Reservation is judged by the blocks
 * allocated, its failure is provoked by a lowered file-size limit, and sharing is checked with six
 * threads filling neighbouring ranges.
 */
#include "platform/rw_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

int64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // st_blocks counts units of 512 bytes whatever the file system's block size, and a hole adds
  // nothing to it.
  return static_cast<int64_t>(st.st_blocks) * 512;
}

TEST(ReadWriteFile, ReserveAllocatesRealBlocks) {
  TempDir dir;
  auto f = ReadWriteFile::open(dir.file("p"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->reserve(8 << 20));
  EXPECT_EQ(*f->size(), 8 << 20);
  // Not a hole: the blocks exist before any byte is written.
  EXPECT_GE(allocatedBytes(dir.file("p")), 8 << 20);
  // Shrinking cuts the file to the new length.
  ASSERT_TRUE(f->reserve(4096));
  EXPECT_EQ(*f->size(), 4096);
}

TEST(ReadWriteFile, FailedReserveLeavesTheOldLength) {
  TempDir dir;
  auto f = ReadWriteFile::open(dir.file("p"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->writeAt(0, std::string(1000, 'a')));
  Result<void> r;
  {
    // Reserving 4 MiB passes this 1 MiB limit. The scope ends before the checks so that the old
    // limit is back.
    FileSizeLimitForTest limit(1 << 20);
    r = f->reserve(4 << 20);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file too large");
  EXPECT_EQ(*f->size(), 1000);
  EXPECT_EQ(*f->readAt(0, 2000), std::string(1000, 'a'));
}

TEST(ReadWriteFile, ThreadsWriteTheirOwnRanges) {
  TempDir dir;
  auto f = ReadWriteFile::open(dir.file("p"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->reserve(6 * 65536));
  {
    // The jthreads join when this scope closes, so every write is finished before the file is read
    // back.
    std::vector<std::jthread> writers;
    for (int k = 0; k < 6; ++k) {
      writers.emplace_back([&, k] {
        // 64 writes of 1024 bytes fill one range of 65536: thread 2 covers offsets 131072 to
        // 196607.
        for (int i = 0; i < 64; ++i) {
          ASSERT_TRUE(
              f->writeAt(k * 65536 + i * 1024, std::string(1024, static_cast<char>('a' + k))));
        }
      });
    }
  }
  auto all = f->readAt(0, 6 * 65536);
  ASSERT_TRUE(all);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(all->substr(k * 65536, 65536), std::string(65536, static_cast<char>('a' + k)));
  }
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // later calls do nothing
  auto missing = ReadWriteFile::open(dir.file("no/such/dir/p"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

}  // namespace
}  // namespace tavrin
