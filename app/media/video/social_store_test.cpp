/*
 * Exercises the settings store on real files in a temporary home: defaults, clamping, trimming of
 * the log, file mode, and what happens to files that are missing, unreadable or broken. Most tests
 * write or damage the file first, call loadSocial or updateSocial, and then look at the file as
 * well as the returned state.
 */
#include "media/video/social_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class SocialStore : public HomeTest {
 protected:
  std::string file() const { return home("social.json"); }
  // Matches by prefix because the rest of the name is the time of the copy.
  std::vector<std::string> brokenCopies() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(home())) {
      if (e.path().filename().string().starts_with("social.json.broken-")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }
};

TEST_F(SocialStore, AMissingFileGivesTheDefaults) {
  SocialState s = loadSocial();
  EXPECT_FALSE(s.autopost.on);
  EXPECT_EQ(s.autopost.per_day, 2);
  EXPECT_EQ(s.autopost.from, 9);
  EXPECT_EQ(s.autopost.to, 21);
  EXPECT_TRUE(s.accounts.empty());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SocialStore, AccountsAloneLoadWithTheScheduleDefaults) {
  // There is no autopost member here, so per_day stays 0 and applySocialDefaults fills in the
  // schedule beside the stored account.
  writeText(file(), R"({"accounts":[{"id":"1","platform":"instagram","username":"u","token":"T",)"
                    R"("project":"shop","connected":5}]})");
  SocialState s = loadSocial();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].token, "T");
  EXPECT_EQ(s.accounts[0].project, "shop");
  EXPECT_EQ(s.autopost.per_day, 2);
  EXPECT_EQ(s.autopost.from, 9);
  EXPECT_EQ(s.autopost.to, 21);
  EXPECT_FALSE(s.autopost.on);
}

TEST_F(SocialStore, PerDayIsClampedTo1Through25) {
  for (auto [stored, want] : {std::pair<int64_t, int64_t>{0, 1}, {-4, 1}, {7, 7}, {40, 25}}) {
    // Calls perDay directly, because a 0 that went through loadSocial would come back as 2, not 1.
    EXPECT_EQ(Autopost{.per_day = stored}.perDay(), want) << stored;
  }
}

TEST_F(SocialStore, UpdatesAreWritten0600AndKeepTheNewest500LogEntries) {
  auto saved = updateSocial([](SocialState& s) {
    s.autopost.on = true;
    // Entries 0 to 500 are one more than is kept, so entry 0 is dropped and "1" becomes the front.
    for (int i = 0; i < 501; ++i) s.log.push_back({.video = std::to_string(i), .time = i});
    return true;
  });
  ASSERT_TRUE(saved) << saved.error().message();
  // The mask leaves only the permission bits; the file holds tokens, so group and others must have
  // none.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  SocialState s = loadSocial();
  EXPECT_TRUE(s.autopost.on);
  ASSERT_EQ(s.log.size(), 500u);
  EXPECT_EQ(s.log.front().video, "1");
  EXPECT_EQ(s.log.back().video, "500");
}

TEST_F(SocialStore, ARefusedChangeWritesNothing) {
  auto r = updateSocial([](SocialState&) { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SocialStore, AnUnreadableFileIsNeverWrittenOver) {
  writeText(file(), R"({"accounts":[{"id":"1","token":"keep"}]})");
  // The injected error fails reads of this file while its content stays intact.
  FileFaultForTest fault(FileStep::kRead, file(), EACCES);
  EXPECT_TRUE(loadSocial().accounts.empty());
  bool called = false;
  auto r = updateSocial([&](SocialState& s) {
    called = true;
    s.autopost.on = true;
    return true;
  });
  EXPECT_FALSE(r);
  // The refusal comes before the callback, so no change is ever computed from an empty state.
  EXPECT_FALSE(called);
  EXPECT_EQ(readText(file()), R"({"accounts":[{"id":"1","token":"keep"}]})");
}

TEST_F(SocialStore, AFileThatDoesNotParseIsKeptBeforeItIsReplaced) {
  // Cut off in the middle of an array, so parsing fails.
  writeText(file(), "{\"accounts\": [");
  EXPECT_EQ(loadSocial().autopost.per_day, 2);
  EXPECT_TRUE(brokenCopies().empty());  // reading alone keeps it where it is
  ASSERT_TRUE(updateSocial([](SocialState& s) {
    s.autopost.on = true;
    return true;
  }));
  auto copies = brokenCopies();
  ASSERT_EQ(copies.size(), 1u);
  // The copy must hold the original bytes, not a repaired form.
  EXPECT_EQ(readText(copies[0]), "{\"accounts\": [");
  EXPECT_TRUE(loadSocial().autopost.on);
}

}  // namespace
}  // namespace tavrin
