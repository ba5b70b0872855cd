/*
 * Checks writeTempFile on real files: name, folder, contents and mode on success, and the error
 * text on failure.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(WriteTempFile, CreatesAFreshPrivateFileEachTime) {
  TempHome home;
  ::mode_t old = ::umask(022);
  auto a = writeTempFile(home.dir(), "tavrin-update", "bytes", 0700);
  auto b = writeTempFile(home.dir(), "tavrin-update", "other", 0700);
  ::umask(old);
  // The umask belongs to the whole process, so it is restored before an assertion can return
  // early.
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("tavrin-update-"));
  EXPECT_EQ(fs::path(*a).parent_path(), fs::path(home.dir()));
  EXPECT_EQ(readText(*a), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(WriteTempFile, AFolderThatIsNoFolderIsAnError) {
  TempHome home;
  writeText(home.path("file"), "x");
  // The open fails with ENOTDIR, not EEXIST, so no second name is tried.
  auto r = writeTempFile(home.path("file"), "tavrin-update", "bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace tavrin
