// Test helper: a fresh temporary folder per test, used as the data directory (TAVRIN_HOME) and
// removed at the end. Header-only; used by the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tavrin::testing {

inline void writeText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      root_ = base / ("tavrin-runtime-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(root_, ec)) break;
    }
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    ::setenv("TAVRIN_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_HOME");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A path inside the per-test folder but outside the data directory.
  std::string outside(const std::string& name) const { return (root_ / name).string(); }
  std::string home(const std::string& rel = "") const {
    return rel.empty() ? home_.string() : (home_ / rel).string();
  }

  static void writeText(const std::string& path, const std::string& data) {
    testing::writeText(path, data);
  }
  static std::string readText(const std::string& path) { return testing::readText(path); }

  std::filesystem::path root_;
  std::filesystem::path home_;
};

}  // namespace tavrin::testing
