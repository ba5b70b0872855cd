// VoiceTest: a gtest fixture with the voice installed from a laid-out test folder (the fake tools
// of tests/support/voice/) through TAVRIN_VOICE_DIR, the fakes' log in TAVRIN_FAKE_VOICE_LOG and
// a private $XDG_RUNTIME_DIR for the temporary files; the voice's pace is set back at the end.
// Tests only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "media/voice/voice_install.h"
#include "tests/support/temp_home.h"
#include "tests/support/voice_fakes.h"

namespace tavrin {

// Whether anything is left of process group `pgid`.
inline bool processGroupAlive(int pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

class VoiceTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    for (const char* name : {"TAVRIN_VOICE_DIR", "TAVRIN_FAKE_VOICE_LOG", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    run_ = outside("run");
    std::filesystem::create_directories(run_);
    std::filesystem::permissions(run_, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    ::setenv("TAVRIN_FAKE_VOICE_LOG", outside("voice.log").c_str(), 1);
  }
  void TearDown() override {
    setVoicePaceForTest(VoicePace{});
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    HomeTest::TearDown();
  }

  // Lays out a voice folder (a new one per call) and installs it. Returns the folder.
  std::string install(const VoiceLayout& layout = {}) {
    src_ = outside("voice-src-" + std::to_string(++folders_));
    EXPECT_TRUE(layVoiceFolder(src_, layout));
    ::setenv("TAVRIN_VOICE_DIR", src_.c_str(), 1);
    auto r = installVoice(Context());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return src_;
  }

  // The fakes' log lines, oldest first.
  std::vector<Json> runs() const {
    std::vector<Json> out;
    std::string text = readText(outside("voice.log"));
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      auto j = parseJSON(std::string_view(text).substr(at, nl - at));
      if (j) out.push_back(*j);
      at = nl + 1;
    }
    return out;
  }

  // Files named "tavrin-*" in the temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(run_)) {
      if (e.path().filename().string().starts_with("tavrin-")) out.push_back(e.path().string());
    }
    return out;
  }

  std::string run_;
  std::string src_;
  int folders_ = 0;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrin
