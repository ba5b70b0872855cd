// Test helper: a fresh temporary data directory for one test. Sets TAVRIN_HOME and HOME to it
// (so the default workspace lies inside too) and removes it afterwards. Tests only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ids.h"

namespace tavrin {

class TempHome {
 public:
  TempHome() {
    dir_ = (std::filesystem::temp_directory_path() / ("tavrin-test-" + newID())).string();
    std::filesystem::create_directories(dir_);
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("TAVRIN_HOME", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    ::unsetenv("TAVRIN_HOME");
    ::setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
  std::string oldHome_;
};

}  // namespace tavrin
