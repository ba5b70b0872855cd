#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dir_files.h"
#include "platform/store_io.h"
#include "platform/user_file.h"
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
      {".index.html.12.3.tmp", 12},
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

  // In a folder of the user's only the hidden temporaries of writeUserFile go.
  const std::string hidden = ".index.html." + std::to_string(deadPid()) + ".0.tmp";
  const std::string users = "report." + std::to_string(deadPid()) + ".1.tmp";
  plant(dir.file(hidden), "<p>");
  plant(dir.file(users), "mine");
  EXPECT_EQ(removeStaleUserFileTemps(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dir.file(hidden)));
  EXPECT_TRUE(fs::exists(dir.file(users)));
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

// The folder's entries other than "." and "..", sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh tmpfs of `kib` KiB mounted at a new folder for one test, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, int kib) : at_(at) {
    fs::create_directories(at_);
    std::string opts = "size=" + std::to_string(kib) + "k";
    mounted_ = ::mount("tavrin-test", at_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// A save that does not fit leaves the old file exactly as it was, and no temporary file: also a
// file with several hard links, written in place, whose free space is checked first.
TEST(WriteUserFile, AFullDiskLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string() + "/disk";
  SmallDisk disk(root, 128);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.why();
  const std::string old(40 * 1024, 'o');
  const std::string big(300 * 1024, 'n');
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "hard-linked" : "one link");
    const std::string folder = root + (linked ? "/linked" : "/plain");
    fs::create_directories(folder);
    const std::string path = folder + "/index.html";
    plant(path, old);
    if (linked) fs::create_hard_link(path, folder + "/copy.html");
    const auto before = namesIn(folder);
    auto w = writeUserFile(path, big);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "writing " + path + ": no space left on device");
    EXPECT_EQ(slurp(path), old);
    EXPECT_EQ(namesIn(folder), before);
    fs::remove_all(folder);
  }
}

// A replaced file keeps its mode; a new one is made; a file with several hard links stays the
// same file; an empty text empties the file. No temporary file stays behind.
TEST(WriteUserFile, ReplacesTheFileWholeKeepingModeAndHardLinks) {
  TempDir dir;
  const std::string d = fs::canonical(dir.path()).string();
  const std::string path = d + "/run.sh";
  ASSERT_TRUE(writeUserFile(path, "#!/bin/sh\necho a long first version\n").has_value());
  EXPECT_EQ(slurp(path), "#!/bin/sh\necho a long first version\n");
  fs::permissions(path, fs::perms::owner_all);
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  ASSERT_TRUE(writeUserFile(path, "short").has_value());
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(slurp(path), "short");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string link = d + "/hard";
  fs::create_hard_link(path, link);
  ASSERT_TRUE(writeUserFile(path, "linked").has_value());
  EXPECT_EQ(slurp(link), "linked");  // the same file, not a replacement
  struct stat third {};
  ASSERT_EQ(::stat(path.c_str(), &third), 0);
  EXPECT_EQ(third.st_ino, second.st_ino);
  ASSERT_TRUE(writeUserFile(path, "").has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(namesIn(d), (std::vector<std::string>{"hard", "run.sh"}));
  // A name near the system's limit still gets a temporary file, of a shorter name.
  const std::string longName(250, 'n');
  for (const char* text : {"first", "second"}) ASSERT_TRUE(writeUserFile(d + "/" + longName, text));
  EXPECT_EQ(slurp(d + "/" + longName), "second");
  EXPECT_EQ(namesIn(d), (std::vector<std::string>{"hard", longName, "run.sh"}));

  struct Case {
    std::string path;
    ErrorCode code;
  } bad[] = {{d + "/missing/x.txt", ErrorCode::kNotFound}, {d, ErrorCode::kIO}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.path);
    auto w = writeUserFile(c.path, "x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code(), c.code);
  }
}

TEST(WriteFileInPlace, TruncatesTheSameFileKeepingItsMode) {
  TempDir dir;
  const std::string d = fs::canonical(dir.path()).string();
  const std::string path = d + "/run.sh";
  ASSERT_TRUE(writeFileInPlace(path, "#!/bin/sh\necho a long first version\n").has_value());
  fs::permissions(path, fs::perms::owner_all);
  const std::string link = d + "/hard";
  fs::create_hard_link(path, link);
  ASSERT_TRUE(writeFileInPlace(path, "short").has_value());
  EXPECT_EQ(slurp(path), "short");
  EXPECT_EQ(slurp(link), "short");  // the same file, not a replacement
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(writeFileInPlace(path, "").has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
  auto bad = writeFileInPlace(d + "/missing/x.txt", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kNotFound);
}

// A link at the path, dangling or not, is refused: the write must not land where it points.
TEST(WriteUserFile, NeverFollowsALinkAtThePath) {
  TempDir dir;
  const std::string d = fs::canonical(dir.path()).string();
  const std::string target = d + "/target.txt";
  plant(target, "kept");
  struct Case {
    std::string name, pointsTo;
  } cases[] = {{"to a file", target}, {"dangling", d + "/made.txt"}};
  using Writer = Result<void> (*)(const std::string&, std::string_view, int);
  for (Writer write : {Writer{writeUserFile}, Writer{writeFileInPlace}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string link = d + "/link-" + std::to_string(&c - cases);
      fs::remove(link);
      fs::create_symlink(c.pointsTo, link);
      auto w = write(link, "redirected", 0644);
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().message(), "writing " + link + ": " + link + " is a symbolic link");
    }
  }
  EXPECT_EQ(slurp(target), "kept");
  EXPECT_FALSE(fs::exists(d + "/made.txt"));
}

template <typename R>
std::optional<Error> errorOf(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A path holding a NUL is refused by every file step, and the file named by the part before the
// NUL is neither read nor written.
TEST(NulInPath, EveryStepRefusesIt) {
  TempDir dir;
  const std::string d = fs::canonical(dir.path()).string();
  plant(d + "/notes.txt", "mine");
  const std::string bad = d + std::string("/notes.txt\0x", 12);
  const std::string shown = d + "/notes.txt\\0x";
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> step;
    std::string verb;
  } cases[] = {
      {"atomic write", [&] { return errorOf(writeFileAtomic(bad, "x")); }, "writing"},
      {"user file", [&] { return errorOf(writeUserFile(bad, "x")); }, "writing"},
      {"in place", [&] { return errorOf(writeFileInPlace(bad, "x")); }, "writing"},
      {"sized read", [&] { return errorOf(readRegularFileSized(bad, 0, 100)); }, "reading"},
      {"read", [&] { return errorOf(readFile(bad)); }, "reading"},
      {"rename", [&] { return errorOf(renameFile(bad, d + "/other")); }, "renaming"},
      {"links", [&] { return errorOf(followLinks(bad)); }, "following"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.step();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(err->message(), c.verb + " " + shown + ": the path holds a NUL byte");
  }
  EXPECT_EQ(slurp(d + "/notes.txt"), "mine");
  EXPECT_EQ(namesIn(d), std::vector<std::string>{"notes.txt"});
}

TEST(FollowLinks, FollowsEveryLinkAlsoADanglingOne) {
  TempDir dir;
  const std::string d = dir.path();
  fs::create_directories(d + "/real/sub");
  fs::create_directories(d + "/far");
  fs::create_symlink(d + "/far", d + "/real/farlink");                // absolute, to a folder
  fs::create_symlink("../../far/gone.txt", d + "/real/sub/dangling");  // relative, dangling
  fs::create_symlink("sub/dangling", d + "/real/chain");               // to a dangling link
  fs::create_symlink("loop-b", d + "/loop-a");
  fs::create_symlink("loop-a", d + "/loop-b");
  fs::create_symlink("farlink/..", d + "/real/up");  // ".." after a link leaves from its target
  struct Case {
    std::string in, want;
  } cases[] = {
      {d + "/real/sub", d + "/real/sub"},
      {d + "/real/./sub/../sub/", d + "/real/sub"},
      {d + "/real/farlink/x/y.txt", d + "/far/x/y.txt"},
      {d + "/real/sub/dangling", d + "/far/gone.txt"},
      {d + "/real/chain", d + "/far/gone.txt"},
      {d + "/real/up/real", d + "/real"},
      {d + "/missing/../real/farlink", d + "/far"},
      {d + "/missing/more/../x", d + "/missing/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = followLinks(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto loop = followLinks(d + "/loop-a/x");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(), d + "/loop-a/x: too many levels of symbolic links");
}

// A fault with a count fails that many renames of its path, then lets them through.
TEST(RenameFile, ReplacesTheTargetAndTakesCountedFaults) {
  TempDir dir;
  std::string from = dir.file("a.new"), to = dir.file("a");
  plant(from, "new");
  plant(to, "old");
  {
    FileFaultForTest fault(FileStep::kRename, from, EBUSY, 2);
    for (int i = 0; i < 2; ++i) {
      auto r = renameFile(from, to);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "renaming " + from + ": device or resource busy");
    }
    ASSERT_TRUE(renameFile(from, to).has_value());
  }
  EXPECT_EQ(slurp(to), "new");
  EXPECT_FALSE(fs::exists(from));
  auto missing = renameFile(from, to);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

TEST(ReadRegularFileSized, ReadsOnlyRegularFilesInsideTheWindow) {
  TempDir dir;
  plant(dir.file("small"), std::string(99, 'x'));
  plant(dir.file("edge-low"), std::string(100, 'x'));
  plant(dir.file("edge-high"), std::string(200, 'x'));
  plant(dir.file("big"), std::string(201, 'x'));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  fs::create_directory(dir.file("folder"));
  fs::create_symlink("/dev/zero", dir.file("zero"));
  fs::create_symlink(dir.file("edge-low"), dir.file("link"));
  struct Case {
    std::string name;
    std::optional<ErrorCode> err;  // nullopt: read whole
  };
  for (const auto& c : std::vector<Case>{{"small", ErrorCode::kTooLarge},
                                         {"edge-low", std::nullopt},
                                         {"edge-high", std::nullopt},
                                         {"big", ErrorCode::kTooLarge},
                                         {"fifo", ErrorCode::kNotFound},  // never opened: no hang
                                         {"folder", ErrorCode::kNotFound},
                                         {"zero", ErrorCode::kNotFound},
                                         {"link", std::nullopt},
                                         {"missing", ErrorCode::kNotFound}}) {
    SCOPED_TRACE(c.name);
    auto r = readRegularFileSized(dir.file(c.name), 100, 200);
    if (!c.err) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, slurp(dir.file(c.name)));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), *c.err);
    }
  }
  FileFaultForTest fault(FileStep::kRead, dir.file("edge-low"), EIO);
  EXPECT_FALSE(readRegularFileSized(dir.file("edge-low"), 100, 200).has_value());
}

// What a store reads: the file at the path itself, when it is a regular file of ours within the
// limit.
TEST(ReadFileNoFollow, ReadsOnlyARegularFileOfOursWithinTheLimit) {
  TempDir dir;
  const std::string target = dir.file("target.json");
  plant(target, "12345");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.file("folder"));
  fs::create_symlink(target, dir.file("link"));
  // Another account's file (only root can make one): readable to us, but not ours.
  const bool root = ::geteuid() == 0;
  plant(dir.file("planted.json"), "12345");
  if (root) {
    ASSERT_EQ(::chown(dir.file("planted.json").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string name;
    uint64_t limit;
    std::optional<ErrorCode> code;  // nullopt: read whole
  } cases[] = {
      {"target.json", 5, std::nullopt},
      {"target.json", 4, ErrorCode::kTooLarge},
      {"missing", 5, ErrorCode::kNotFound},
      {"fifo", 5, ErrorCode::kIO},  // and returns at once
      {"folder", 5, ErrorCode::kIO},
      {"link", 5, ErrorCode::kIO},
      {"planted.json", 5, root ? std::optional(ErrorCode::kPermissionDenied) : std::nullopt},
  };
  std::string out = "old";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    auto r = readFileNoFollow(dir.file(c.name), c.limit, out);
    if (!c.code) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out, "12345");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), *c.code) << r.error().message();
      EXPECT_EQ(out, "");
    }
  }
}

// A log file opens only as a regular file of its own: never through a link (whose target keeps
// its bytes, however large), never a FIFO (which would block).
TEST(OpenLogFile, OpensOnlyARegularFileAndEmptiesItWhenAsked) {
  TempDir dir;
  const std::string log = dir.file("x.log");
  plant(log, "0123456789");
  struct Case {
    LogStart start;
    uint64_t emptyAbove;
    std::string want;
  } cases[] = {
      {LogStart::kAppend, 10, "0123456789+"},
      {LogStart::kAppend, 9, "+"},
      {LogStart::kEmpty, UINT64_MAX, "+"},
  };
  for (const Case& c : cases) {
    plant(log, "0123456789");
    auto f = openLogFile(log, c.start, c.emptyAbove);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    std::fputs("+", *f);
    std::fclose(*f);
    EXPECT_EQ(slurp(log), c.want);
  }
  const std::string outside = dir.file("outside.txt");
  plant(outside, "keep me");
  fs::create_symlink(outside, dir.file("link.log"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  auto link = openLogFile(dir.file("link.log"), LogStart::kEmpty);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "opening " + dir.file("link.log") + ": not a regular file");
  // Without a reader the open itself is refused ("no such device or address"); it never waits.
  EXPECT_FALSE(openLogFile(dir.file("fifo.log"), LogStart::kAppend).has_value());
  EXPECT_EQ(slurp(outside), "keep me");
}

// A folder's identity is its device and inode: a file system mounted at a folder of another
// one has a device of its own, also where its inode number is one the other uses too.
TEST(StatFolder, ReportsTheDeviceAndInode) {
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(root + "/plain");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/plain").c_str(), &st), 0);
  auto plain = statFolder(root + "/plain");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(plain->inode, static_cast<uint64_t>(st.st_ino));
  auto top = statFolder(root);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->device, plain->device);
  EXPECT_NE(top->inode, plain->inode);

  SmallDisk a(root + "/a", 64), b(root + "/b", 64);
  if (!a.mounted() || !b.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << a.why();
  auto onA = statFolder(root + "/a"), onB = statFolder(root + "/b");
  ASSERT_TRUE(onA.has_value() && onB.has_value());
  EXPECT_NE(onA->device, plain->device);
  EXPECT_NE(onA->device, onB->device);
  plant(root + "/a/f", "x");
  auto file = statRegularFile(root + "/a/f");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->device, onA->device);
}

TEST(SameFile, ComparesFilesNotPathTexts) {
  TempDir dir;
  plant(dir.file("a"), "x");
  plant(dir.file("b"), "x");
  fs::create_symlink(dir.file("a"), dir.file("link"));
  fs::create_hard_link(dir.file("a"), dir.file("hard"));
  EXPECT_TRUE(sameFile(dir.file("a"), dir.file("link")));
  EXPECT_TRUE(sameFile(dir.file("a"), dir.file("hard")));
  EXPECT_TRUE(sameFile(dir.file("a"), dir.path() + "/./a"));
  EXPECT_FALSE(sameFile(dir.file("a"), dir.file("b")));
  EXPECT_FALSE(sameFile(dir.file("a"), dir.file("missing")));
}

}  // namespace
}  // namespace tavrin
