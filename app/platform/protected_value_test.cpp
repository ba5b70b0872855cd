/*
 * Runs sealing and opening against a real key file under a temporary configuration folder, through
 * a round trip, damage, a lost key and a change of owner. Each test sets XDG_CONFIG_HOME before
 * its first call, because the key path is worked out from it.
 */
#include "platform/protected_value.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(ProtectedValue, SealsForThisUserOnly) {
  TempHome home;
  ::setenv("XDG_CONFIG_HOME", home.outside("cfg").c_str(), 1);
  auto a = protectValue("rk_test_abc");
  auto b = protectValue("rk_test_abc");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("enc:v1:"));
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(a->find("rk_test_abc"), std::string::npos);
  EXPECT_EQ(*unprotectValue(*a), "rk_test_abc");
  EXPECT_EQ(*unprotectValue("plain"), "plain");
  const std::string keyFile = home.outside("cfg") + "/tavrin/secret.key";
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  std::string damaged = *a;
  // Swaps in a character that is sure to differ. The 51 sealed bytes encode to 68 characters
  // without padding, so this one carries ciphertext and the MAC check must fail.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotectValue(damaged));
  // With the key gone, opening has to report an error, and its message must not reveal the value.
  fs::remove(keyFile);
  auto gone = unprotectValue(*a);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().find("rk_test_abc"), std::string::npos);
}

// A key file another account put in place is one that account knows: nothing is sealed with it,
// and nothing sealed is opened with it.
TEST(ProtectedValue, AKeyOfAnotherAccountIsNeverUsed) {
  if (!canGiveFilesAway()) GTEST_SKIP() << "giving a file to another account needs root";
  TempHome home;
  ::setenv("XDG_CONFIG_HOME", home.outside("cfg").c_str(), 1);
  // Sealed while the key still belongs to this account, so the later failure to open comes from
  // the change of owner alone.
  auto sealed = protectValue("rk_test_abc");
  ASSERT_TRUE(sealed) << sealed.error().message();
  const std::string keyFile = home.outside("cfg") + "/tavrin/secret.key";
  ASSERT_TRUE(giveToOtherAccount(keyFile));
  auto again = protectValue("rk_test_abc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::kPermissionDenied);
  EXPECT_EQ(again.error().message(), "reading " + keyFile + ": owned by another account");
  auto opened = unprotectValue(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ErrorCode::kPermissionDenied);
  EXPECT_EQ(ownerOf(keyFile), kOtherAccountUid);  // left as it is
}

}  // namespace
}  // namespace tavrin
