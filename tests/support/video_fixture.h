// VideoTest: the video studio's gtest fixture. A temporary home with the default settings (cloud
// boost off, internet tools off), the voice fixture available (install() puts the fake speech tool
// in place), the fake browser of tests/support/video/ as TAVRIN_VIDEO_BROWSER recording into a
// log, and a fresh render browser record; helpers to write job files and read the browser's runs.
// Every background task of startVideos ends before the home goes. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/json.h"
#include "http/event_hub.h"
#include "media/video/video_jobs.h"
#include "media/video/video_pipeline.h"
#include "media/video/video_scripts.h"
#include "store/settings.h"
#include "store/workspace.h"
#include "tests/support/voice_fixture.h"
#include "tests/support/wait.h"

namespace tavrin {

inline std::string fakeBrowserPath() {
  return std::string(TAVRIN_TEST_SOURCE_DIR) + "/tests/support/video/fake_browser.sh";
}

class VideoTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    for (const char* name :
         {"TAVRIN_VIDEO_BROWSER", "TAVRIN_VIDEO_BROWSER_ARGS", "TAVRIN_FAKE_BROWSER_LOG",
          "TAVRIN_FAKE_BROWSER_MODE", "TAVRIN_FAKE_BROWSER_SECONDS", "TAVRIN_ENGINE_URL"}) {
      const char* v = std::getenv(name);
      savedEnv_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    initSettings();
    const std::string ws = outside("workspace");
    updateSettings([&](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = false;
      s.workspace = ws;
    });
    resetRendererForTest();
    browserLog_ = outside("browser.log");
    ::setenv("TAVRIN_VIDEO_BROWSER", fakeBrowserPath().c_str(), 1);
    ::setenv("TAVRIN_FAKE_BROWSER_LOG", browserLog_.c_str(), 1);
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    waitUntil([] { return videoTasksRunningForTest() == 0; });
    eventHub().unsubscribe(events_);
    resetRendererForTest();
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    VoiceTest::TearDown();
  }

  // A job file as the studio writes it, status and times as given.
  VideoJob putJob(const std::string& status, int64_t created, int64_t queued = 0, int lines = 3) {
    VideoJob j;
    j.id = newID();
    j.title = "Job " + j.id;
    j.status = Word<VideoStatus>::parse(status);
    j.seed = 7;
    j.voice = 3;
    for (int i = 0; i < lines; ++i) j.script.lines.push_back({.say = "Line " + std::to_string(i)});
    j.script.end.say = "The end";
    j.brand = defaultVideoBrand();
    j.created = created;
    j.queued = queued;
    std::lock_guard lock(videoJobsLock());
    saveVideoJob(j);
    return j;
  }
  VideoJob job(const std::string& id) {
    auto j = loadVideoJob(id);
    EXPECT_TRUE(j.has_value()) << id;
    return j.value_or(VideoJob{});
  }

  // The argument lists of the fake browser's runs, oldest first.
  std::vector<std::vector<std::string>> browserRuns() const {
    std::vector<std::vector<std::string>> runs;
    std::string text = readText(browserLog_);
    size_t at = 0;
    bool in = false;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      at = nl + 1;
      if (line.starts_with("run ")) {
        runs.emplace_back();
        in = true;
      } else if (line == "end") {
        in = false;
      } else if (in) {
        runs.back().push_back(line);
      }
    }
    return runs;
  }

  // The events of `kind` broadcast since the fixture started (drained as read), data only.
  std::vector<Json> events(const std::string& kind) {
    while (auto ev = events_->recvUntil(Context(), std::chrono::steady_clock::now())) {
      auto j = parseJSON((*ev)->json());
      if (j) seen_.push_back(*j);
    }
    std::vector<Json> out;
    for (const Json& e : seen_) {
      if (e.value("kind", "") == kind) out.push_back(e.contains("data") ? e["data"] : Json());
    }
    return out;
  }

  // <workspace>/Projects/<rel>.
  std::string projects(const std::string& rel = "") const {
    return rel.empty() ? projectsRoot() : projectsRoot() + "/" + rel;
  }

  std::string browserLog_;
  std::shared_ptr<EventHub::Queue> events_;
  std::vector<Json> seen_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace tavrin
