// Test helpers of the platform tests: a fixture with its own temporary data directory and PATH,
// and fake programs written as shell scripts. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TempHome (HOME left alone) with a `window` folder in the data directory, and a `bin` folder
// that replaces PATH, so only the fake programs a test writes there (and nothing of the
// machine's) are found. The environment is restored afterwards.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace(false);
    root_ = temp_->root();
    std::filesystem::create_directories(root_ / "home" / "window");
    std::filesystem::create_directories(root_ / "bin");
    ::setenv("PATH", bin().c_str(), 1);
  }
  void TearDown() override { temp_.reset(); }

  std::string home() const { return (root_ / "home").string(); }
  std::string bin() const { return (root_ / "bin").string(); }
  std::filesystem::path root() const { return root_; }

  // Writes an executable /bin/sh script `name` into the PATH folder. The script itself finds the
  // system's programs.
  void writeProgram(const std::string& name, const std::string& body) {
    auto p = root_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nPATH=/usr/local/bin:/usr/bin:/bin\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // A script body that writes its arguments, one per line, to `file`.
  static std::string recordArgs(const std::filesystem::path& file) {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file.string() + ".part'\nmv '" +
           file.string() + ".part' '" + file.string() + "'";
  }

 private:
  std::optional<TempHome> temp_;
  std::filesystem::path root_;
};

// A stand-in for systemd-inhibit: records its arguments, then holds until its input ends, as the
// real one does while its command (cat) runs.
class SleepInhibitorTest : public PlatformTest {
 protected:
  void writeFakeInhibitor() {
    writeProgram("systemd-inhibit", recordArgs(args()) + "\necho held >> '" + log().string() +
                                        "'\ncat\necho released >> '" + log().string() + "'");
  }
  std::filesystem::path args() { return root() / "args"; }
  std::filesystem::path log() { return root() / "log"; }
};

}  // namespace tavrin
