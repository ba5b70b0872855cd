// SocialTest: the Instagram gtest fixture. The video studio's fixture, a FakeMeta with the Graph,
// upload, login and Instagram addresses pointed at it, a short social pace, and helpers that seed
// a connected account and a finished video with its MP4. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/social/reels.h"
#include "media/video/social_store.h"
#include "platform/fs.h"
#include "tests/support/fake_meta.h"
#include "tests/support/video_fixture.h"

namespace tavrin {

class SocialTest : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    for (const char* name : {"TAVRIN_GRAPH_BASE", "TAVRIN_FACEBOOK_BASE", "TAVRIN_RUPLOAD_BASE",
                             "TAVRIN_INSTAGRAM_BASE"}) {
      const char* v = std::getenv(name);
      savedBases_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ASSERT_TRUE(meta.start().has_value());
    meta.exportBases();
    savedPace_ = socialPace();
    setSocialPaceForTest({.poll = std::chrono::milliseconds(1),
                          .processing = std::chrono::milliseconds(300),
                          .post = std::chrono::milliseconds(60'000),
                          .wake = std::chrono::milliseconds(60'000)});
  }
  void TearDown() override {
    meta.releaseUploads();
    meta.stop();
    setSocialPaceForTest(savedPace_);
    for (const auto& [name, value] : savedBases_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    VideoTest::TearDown();
  }

  // The fake's linked account, stored as connected.
  SocialAccount shop() const {
    return {.id = "17841400000000001",
            .platform = "instagram",
            .username = "shop",
            .page_name = "Shop Page",
            .token = "PAGE-TOKEN",
            .connected = 1'900'000'000};
  }
  void connect(std::vector<SocialAccount> accounts, bool on = false) {
    auto saved = updateSocial([&](SocialState& s) {
      s.accounts = std::move(accounts);
      s.autopost.on = on;
      return true;
    });
    ASSERT_TRUE(saved.has_value());
  }
  // A done job with an MP4 of `bytes` bytes.
  VideoJob doneJob(int64_t created, size_t bytes = 4096, const std::string& project = "") {
    VideoJob j = putJob("done", created);
    const std::string file = outside("mp4-" + j.id + ".mp4");
    EXPECT_TRUE(writeFileAtomic(file, std::string(bytes, 'v')).has_value());
    auto updated = updateVideoJob(j.id, [&](VideoJob& v) {
      v.file = file;
      v.project = project;
      return true;
    });
    return updated.value_or(j);
  }
  std::vector<FakeRequest> requestsTo(const std::string& prefix) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : meta.requests()) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  FakeMeta meta;

 private:
  SocialPace savedPace_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedBases_;
};

}  // namespace tavrin
