/*
 * Checks how the data folder is chosen, created, closed to other accounts and swept of stale
 * temporaries, and how the JSON helpers behave inside it. The tests that touch the disk build a
 * TempHome first and then steer dataDir through environment variables. Since dataDir works out its
 * answer anew on every call, setting or clearing a variable moves the folder for the very next
 * call. In the permission tests ensureDirs runs first and the two check functions then judge what
 * it left behind, the order in which a start uses them.
 */
#include "store/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, ChoosesHomeOverrideThenLocalAppDataThenHomeFolder) {
  TempHome home;
  ::setenv("TAVRIN_HOME", "/x/tavrin-home", 1);
  ::setenv("LOCALAPPDATA", "/y/local", 1);
  EXPECT_EQ(dataDir(), "/x/tavrin-home");
  ::unsetenv("TAVRIN_HOME");
  // The override above is used exactly as given, while LOCALAPPDATA gets a "Tavrin" folder added
  // to it.
  EXPECT_EQ(dataDir(), "/y/local/Tavrin");
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(dataDir(), home.dir() + "/.local/share/tavrin");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(defaultWorkspace(), home.dir() + "/Documents/Tavrin Workspace");
  // With XDG_CONFIG_HOME cleared, the user-dirs file is looked for under .config in the home
  // folder. The next call must already see it, so defaultWorkspace may not remember its earlier
  // answer.
  writeText(home.path(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(defaultWorkspace(), home.dir() + "/Dokumente/Tavrin Workspace");
}

TEST(DataDir, PathInJoinsAndCleans) {
  TempHome home;
  EXPECT_EQ(pathIn({"logs", "tavrin.log"}), home.dir() + "/logs/tavrin.log");
  // The names join to a/./b/../c; cleaning drops the "." and lets ".." cancel b, which leaves a/c.
  EXPECT_EQ(pathIn({"a/./b", "../c"}), home.dir() + "/a/c");
  EXPECT_FALSE(fs::exists(home.dir() + "/logs"));  // creates nothing
}

TEST(DataDir, ChildPathKeepsInputNamesInsideTheFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> path;  // nullopt: refused
  };
  // Only a part that is exactly "." or ".." is refused, so "..a" and "a.." are ordinary names. A
  // backslash does not separate parts here, which makes "a\..\b" a single name. "a/" fails because
  // the part after its slash is empty. The NUL case passes its length, 3, because the string would
  // otherwise end at "a" and be accepted.
  for (const auto& c : std::vector<Case>{{"a.png", "/d/images/a.png"},
                                         {"sub/a.png", "/d/images/sub/a.png"},
                                         {"..a", "/d/images/..a"},
                                         {"a..", "/d/images/a.."},
                                         {"a\\..\\b", "/d/images/a\\..\\b"},
                                         {"", std::nullopt},
                                         {"..", std::nullopt},
                                         {".", std::nullopt},
                                         {"../settings.json", std::nullopt},
                                         {"a/../../x", std::nullopt},
                                         {"a/..", std::nullopt},
                                         {"/etc/passwd", std::nullopt},
                                         {"a//b", std::nullopt},
                                         {"a/", std::nullopt},
                                         {std::string("a\0b", 3), std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto p = childPath("/d/images", c.name);
    if (c.path) {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(*p, *c.path);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().code(), ErrorCode::kInvalidArgument);
    }
  }
}

TEST(DataDir, EnsureDirsCreatesTheTreeWithAPrivateRoot) {
  TempHome home;
  // Neither "nested" nor "data" exists yet, so the missing parent has to be made as well.
  std::string root = home.dir() + "/nested/data";
  ::setenv("TAVRIN_HOME", root.c_str(), 1);
  ensureDirs();
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* sub : {"engine", "models", "adapters", "chats", "logs", "window", "images"}) {
    SCOPED_TRACE(sub);
    EXPECT_TRUE(fs::is_directory(root + "/" + sub));
  }
  EXPECT_TRUE(checkDataDir().has_value());
  ensureDirs();  // a second run changes nothing and does not fail
  EXPECT_TRUE(checkDataDir().has_value());
}

// An existing data folder open to other accounts is closed to them; what lies inside keeps its
// modes (the engine and tool programs stay executable). A shared sticky folder is left alone.
TEST(DataDir, AnExistingFolderIsMadePrivateItsContentsKeepTheirModes) {
  TempHome home;
  std::string root = home.dir() + "/shared";
  fs::create_directories(root + "/engine/cpu");
  writeText(root + "/engine/cpu/llama-server", "#!/bin/sh\n");
  // This is mode 0755: everyone may read and run, only the owner may write.
  const auto program = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(root + "/engine/cpu/llama-server", program);
  fs::permissions(root + "/engine", program);
  fs::permissions(root, program);
  ::setenv("TAVRIN_HOME", root.c_str(), 1);
  ensureDirs();
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  // Tightening is not recursive, and creating a sub-folder that already exists leaves its mode as
  // it was, so engine stays 0755 under a root that is now 0700.
  EXPECT_EQ(fs::status(root + "/engine").permissions() & fs::perms::all, program);
  EXPECT_EQ(fs::status(root + "/engine/cpu/llama-server").permissions() & fs::perms::all, program);

  std::string sticky = home.dir() + "/sticky";
  fs::create_directories(sticky);
  const auto shared = fs::perms::all | fs::perms::sticky_bit;
  fs::permissions(sticky, shared);
  ::setenv("TAVRIN_HOME", sticky.c_str(), 1);
  ensureDirs();
  // The mask includes the sticky bit, because perms::all covers only 0777 and would not notice if
  // the bit were lost.
  EXPECT_EQ(fs::status(sticky).permissions() & (fs::perms::all | fs::perms::sticky_bit), shared);
}

// A data folder another account can still change after ensureDirs (one it owns, or a shared
// sticky one such as a folder like /tmp) stops the start, by name and reason, and gets no
// sub-folders; the folders a start makes or can close are used.
TEST(DataDir, AFolderOtherAccountsCanChangeIsRefused) {
  TempHome home;
  const std::string sticky = "other accounts may write in it";
  const std::string others = "another account owns it";
  struct Case {
    std::string name;
    std::optional<fs::perms> mode;  // nullopt: not there before the start
    bool otherOwner;
    std::string why;  // empty: used
  } cases[] = {
      {"fresh", std::nullopt, false, ""},
      {"open", fs::perms::all, false, ""},
      {"readable", fs::perms(0755), false, ""},
      {"sticky", fs::perms::all | fs::perms::sticky_bit, false, sticky},
      {"group-sticky", fs::perms(0770) | fs::perms::sticky_bit, false, sticky},
      {"theirs", fs::perms(0700), true, others},
      {"theirs-sticky", fs::perms::all | fs::perms::sticky_bit, true, others},
  };
  // Each case gets its own folder under the same home, so the mode or owner set for one cannot
  // affect the next.
  for (const Case& c : cases) {
    if (c.otherOwner && !canGiveFilesAway()) continue;  // only root can give a folder away
    SCOPED_TRACE(c.name);
    const std::string root = home.dir() + "/" + c.name;
    if (c.mode) {
      fs::create_directories(root);
      fs::permissions(root, *c.mode);
      if (c.otherOwner) {
        ASSERT_TRUE(giveToOtherAccount(root));
      }
    }
    ::setenv("TAVRIN_HOME", root.c_str(), 1);
    ensureDirs();
    // Being usable and being private are separate questions: the folders refused below pass this
    // check too. Even "theirs", with mode 0700 and another owner, passes, since the case runs only
    // as root.
    ASSERT_TRUE(checkDataDir().has_value());
    auto r = checkDataDirPrivate();
    if (c.why.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      // perms::mask covers 07777, so this also fails if a set-id or sticky bit is left on.
      EXPECT_EQ(fs::status(root).permissions() & fs::perms::mask, fs::perms::owner_all);
      EXPECT_TRUE(fs::is_directory(root + "/chats"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ErrorCode::kPermissionDenied);
      EXPECT_EQ(r.error().message(), "Tavrin's data folder " + root +
                                         " can be changed by other accounts (" + c.why +
                                         "); choose another with TAVRIN_HOME");
      // ensureDirs returns before its sub-folder loop when the root is not owner-only, so chats
      // was never made.
      EXPECT_FALSE(fs::exists(root + "/chats"));
    }
  }
  // The default place, and the home folder itself named as the data folder (left as it is).
  ::unsetenv("TAVRIN_HOME");
  ::unsetenv("LOCALAPPDATA");
  // Mode 0755 lets others read the home folder but not write in it. That is enough for
  // checkDataDirPrivate, which is about who can change the folder, so the check passes further
  // down without any tightening.
  fs::permissions(home.dir(), fs::perms(0755));
  ensureDirs();
  EXPECT_TRUE(checkDataDirPrivate().has_value());
  EXPECT_TRUE(fs::is_directory(home.dir() + "/.local/share/tavrin/chats"));
  ::setenv("TAVRIN_HOME", home.dir().c_str(), 1);
  // The root now equals homeDir(), so ensureDirs skips makeDirOwnerOnly and the mode must still be
  // 0755 afterwards.
  ensureDirs();
  EXPECT_TRUE(checkDataDirPrivate().has_value());
  EXPECT_EQ(fs::status(home.dir()).permissions() & fs::perms::mask, fs::perms(0755));
}

TEST(DataDir, AFileInPlaceOfTheDataDirectoryIsReported) {
  TempHome home;
  std::string root = home.dir() + "/not-a-dir";
  std::ofstream(root) << "x";
  ::setenv("TAVRIN_HOME", root.c_str(), 1);
  // ensureDirs returns nothing and ignores its failures, so the obstacle only comes to light in
  // the check after it.
  ensureDirs();
  auto r = checkDataDir();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), root + ": not a directory");
}

TEST(DataDir, ReadJSONReportsMissingBrokenAndGoodFiles) {
  TempHome home;
  auto missing = readJSON(pathIn({"none.json"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  // The text stops after the colon, so it cannot parse. The unnamed stream closes at the end of
  // the statement, which puts the bytes in the file before readJSON opens it.
  std::ofstream(pathIn({"bad.json"})) << "{\"a\":";
  auto bad = readJSON(pathIn({"bad.json"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument);

  // This calls readFile directly, not readJSON, to pin the error code for a folder.
  auto dir = readFile(home.dir());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().code(), ErrorCode::kIO);

  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({1, "x<"});
  ASSERT_TRUE(writeJSON(pathIn({"good.json"}), v).has_value());
  EXPECT_EQ(readFile(pathIn({"good.json"})).value(),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"x\\u003c\"\n  ]\n}");
  EXPECT_EQ(readJSON(pathIn({"good.json"})).value(), v);
}

TEST(DataDir, ConcurrentWritersNeverTearTheFileOrLeaveTemporaries) {
  TempHome home;
  std::string path = pathIn({"shared.json"});
  std::vector<std::thread> threads;
  // Four threads with 50 writes each replace the same path 200 times without any lock.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&path, t] {
      for (int i = 0; i < 50; ++i) {
        Json v = Json::object();
        v["writer"] = t;
        // The filler letter is derived from the writer's number, so writer 2 always writes 4096
        // times "c". A file mixed from two writes would then show a letter that does not match its
        // number.
        v["pad"] = std::string(4096, static_cast<char>('a' + t));
        // A failed ASSERT returns only from this lambda, so it ends one thread's loop and the
        // others go on.
        ASSERT_TRUE(writeJSON(path, v, 0600).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto v = readJSON(path);
  ASSERT_TRUE(v.has_value());
  int writer = (*v)["writer"].get<int>();
  EXPECT_EQ((*v)["pad"].get<std::string>(), std::string(4096, static_cast<char>('a' + writer)));
  // The mode 0600 given on each write must survive the replacing of the file.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  int files = 0;
  // Counts regular files in the data folder; a temporary left by any of the writes would push the
  // total above one.
  for (const auto& e : fs::directory_iterator(home.dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// What a run killed mid-write leaves in the data directory and the store folders goes at start-up;
// the browser profile is not looked into.
TEST(DataDir, StaleTemporariesGoAtStartUp) {
  TempHome home;
  // Makes chats and window, which the streams below need because opening a file does not create
  // its folder.
  ensureDirs();
  // This value stays in place when the /proc file cannot be opened, since the extraction is then
  // never tried.
  int pidMax = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  // Linux hands out process ids below pid_max, so no running process can own this number and the
  // files count as abandoned.
  const std::string dead = std::to_string(pidMax + 1);
  const std::vector<std::string> stale = {"settings.json." + dead + ".0.tmp",
                                          "chats/0123456789abcdef.json." + dead + ".7.tmp",
                                          "engine/cpu." + dead + ".1.tmp"};
  // The file in window has the same form of name as the stale ones, so only the skipping of that
  // folder can save it.
  const std::vector<std::string> kept = {"settings.json", "chats/a.json",
                                         "window/prefs." + dead + ".0.tmp"};
  fs::create_directories(home.path("engine"));
  for (const auto& rel : stale) std::ofstream(home.path(rel)) << "{}";
  for (const auto& rel : kept) std::ofstream(home.path(rel)) << "{}";
  // One each from the root, chats and engine; looking into window would give 4.
  EXPECT_EQ(removeStaleTemporaries(), 3);
  for (const auto& rel : stale) EXPECT_FALSE(fs::exists(home.path(rel))) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(home.path(rel))) << rel;
}

}  // namespace
}  // namespace tavrin
