#include "platform/open_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a fake xdg-open first on PATH that writes its arguments, one per line, to a file.
class OpenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrin-open-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
    out_ = dir_ / "args.txt";
    std::ofstream(dir_ / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << out_.string()
        << ".tmp\"\nmv \"" << out_.string() << ".tmp\" \"" << out_.string()
        << "\"\necho noise\necho noise >&2\n";
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  std::string waitForArgs() {
    for (int i = 0; i < 500 && !fs::exists(out_); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_, out_;
  std::string savedPath_;
};

TEST_F(OpenPath, PassesThePathAsOneArgument) {
  openPath("/home/me/My Projects/site");
  EXPECT_EQ(waitForArgs(), "/home/me/My Projects/site\n");
}

TEST_F(OpenPath, PathStartingWithDashIsNeverAnOption) {
  openPath("--help");
  EXPECT_EQ(waitForArgs(), "./--help\n");
}

TEST_F(OpenPath, ChildIsReapedLeavingNoZombie) {
  auto pid = spawnDetached({"xdg-open", "x"});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  waitForArgs();
  fs::path proc = "/proc/" + std::to_string(*pid);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !fs::exists(proc);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "process " << *pid << " was not reaped";
}

TEST_F(OpenPath, MissingProgramIsAnError) {
  auto pid = spawnDetached({"tavrin-no-such-program-xyz"});
  EXPECT_FALSE(pid.has_value());
  EXPECT_FALSE(spawnDetached({}).has_value());
}

// A copy of the program started to take over: no arguments, its own folder, a session of its own
// and none of our descriptors, so nothing ties it to us once we exit.
TEST_F(OpenPath, LaunchedProgramRunsAloneInItsFolder) {
  int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a careless caller's would be
  ASSERT_GE(leaked, 3);
  fs::create_directories(dir_ / "bin");
  fs::path prog = dir_ / "bin" / "tavrin";
  std::ofstream(prog) << "#!/bin/sh\n{ pwd; echo \"$#\"; cut -d' ' -f6 /proc/$$/stat;"
                      << " [ -e /proc/$$/fd/" << leaked << " ] && echo leaked || echo closed; }"
                      << " > \"" << out_.string() << ".tmp\"\nmv \"" << out_.string() << ".tmp\" \""
                      << out_.string() << "\"\n";
  fs::permissions(prog, fs::perms::owner_all);
  launchDetached({prog.string()});
  std::string got = waitForArgs();
  ::close(leaked);
  std::istringstream lines(got);
  std::string folder, argc, session, fd;
  std::getline(lines, folder);
  std::getline(lines, argc);
  std::getline(lines, session);
  std::getline(lines, fd);
  EXPECT_EQ(folder, (dir_ / "bin").string());
  EXPECT_EQ(argc, "0");
  EXPECT_NE(session, std::to_string(::getsid(0)));
  EXPECT_EQ(fd, "closed");
}

}  // namespace
}  // namespace tavrin
