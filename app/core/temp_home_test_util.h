// Test fixture: a fresh data directory per test, set as TAVRIN_HOME, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/data_dir.h"

namespace tavrin {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("TAVRIN_HOME", home_.c_str(), 1);
    std::filesystem::create_directories(home_ + "/chats");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    ::unsetenv("TAVRIN_HOME");
  }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};

}  // namespace tavrin
