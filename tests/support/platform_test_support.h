// Test helpers of the platform tests: a fixture with its own temporary data directory and PATH,
// fake programs written as shell scripts, and a polling wait. Test code only.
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

namespace tavrin {

// Polls `pred` every 5 ms until it holds or `limit` passes; returns its last value.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a temporary folder used as TAVRIN_HOME (with a `window` folder), and a `bin` folder that
// replaces PATH, so only the fake programs a test writes there (and nothing of the machine's) are
// found. Restores the environment afterwards.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tavrin-platform-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home" / "window");
    std::filesystem::create_directories(root_ / "bin");
    for (const char* name : {"TAVRIN_HOME", "PATH", "HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("TAVRIN_HOME", home().c_str(), 1);
    ::setenv("PATH", bin().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }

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
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrin
