// The tests' temporary home: a fresh private folder (the root) holding the data directory
// (root/home, set as TAVRIN_HOME and, unless asked not to, as HOME so the default workspace lies
// inside too), removed with everything in it at the end. The environment it changed is restored.
// TempHome is the object; HomeTest the gtest fixture around it. Tests only; not shared between
// threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "tests/support/wait.h"

namespace tavrin {

// Ends the work started in the test's home that runs on threads of its own, so that none of it
// outlives the home (nor writes into the real one once the environment is put back): waits (up to
// 30 s) for turn tasks, which go on for a moment after their last event, and a turn's compaction
// check, which reads its chat from the home; then empties the program's MCP server set (waiting
// for the reloads asked for and the starts under way), has the answer memory's pending rewrite and
// usage.json's pending save written now, and forgets the usage counts read from this home.
// Returns an empty text when all is settled, else what still runs (turn work at the limit; the
// rest is then left alone).
std::string settleHomeWork();

inline void writeText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's bytes, or nullopt when it cannot be opened (a missing file told apart from an empty
// one).
inline std::optional<std::string> readTextIfPresent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempHome {
 public:
  // `setHome` false leaves HOME alone (tests that run the shipped scripts, whose caches live
  // under the real home).
  explicit TempHome(bool setHome = true) {
    root_ = std::filesystem::temp_directory_path() / ("tavrin-test-" + newID());
    dir_ = (root_ / "home").string();
    std::filesystem::create_directories(dir_);
    for (const char* name : {"TAVRIN_HOME", "HOME", "PATH", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("TAVRIN_HOME", dir_.c_str(), 1);
    if (setHome) ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (std::string running = settleHomeWork(); !running.empty()) {
      // The environment and the folder stay as they are: what still runs writes here, never into
      // the real home.
      ADD_FAILURE() << "work started in the test's home " << dir_ << " still runs: " << running;
      return;
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The data directory.
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // The private folder around the data directory, for files that must lie outside it.
  const std::filesystem::path& root() const { return root_; }
  std::string outside(const std::string& name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fixture with a TempHome that leaves HOME alone.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace(false);
    root_ = temp_->root();
    home_ = temp_->dir();
  }
  void TearDown() override { temp_.reset(); }

  std::string outside(const std::string& name) const { return temp_->outside(name); }
  std::string home(const std::string& rel = "") const {
    return rel.empty() ? home_.string() : (home_ / rel).string();
  }

  std::optional<TempHome> temp_;
  std::filesystem::path root_;
  std::filesystem::path home_;
};

}  // namespace tavrin
