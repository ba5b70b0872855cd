// The folder media/social/ holds posting to Instagram, what users see as the Instagram box of the
// Videos view: the Graph API calls and the sign-in (graph.h), publishing a reel (here), the
// autopost scheduler (autopost.h) and its loop (autopost_loop.h), and the routes
// (social_routes.cpp). The accounts record it posts for is media/video/social_store.h.
//
// Reels publishing: publishReel (the Graph API's resumable sequence: container, upload, wait for
// processing, publish, permalink), postVideo (one video on one account, recorded in the posting
// log and the job's `posts`), captionFor, and the set of (video, account) pairs being published
// at this moment, which the scheduler leaves alone. The waits are in one pace record that tests
// shorten. Thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "media/video/social_store.h"
#include "media/video/video_jobs.h"

namespace tavrin {

struct SocialPace {
  using ms = std::chrono::milliseconds;
  ms poll{10'000};         // between processing checks
  ms processing{360'000};  // processing deadline, from the upload's end
  ms post{900'000};        // one whole post (the calling task's limit)
  ms wake{300'000};        // the scheduler's wake without a kick
};

// The timings in force (a copy); the defaults are the real ones.
SocialPace socialPace();
// Tests: replaces the timings.
void setSocialPaceForTest(const SocialPace& pace);

// Caption cap of a Reel, in characters.
inline constexpr size_t kCaptionMax = 2100;

// The script's caption trimmed, else the title without "*"; then "\n\n" and the hashtags joined
// by blanks when there are any.
std::string captionFor(const VideoJob& job);

// Publishes the MP4 at `path` as a Reel on `account`; the post's link (the profile address when
// the permalink lookup fails). The file is held in memory once. Errors: the read error;
// graphCall's; "upload failed: ..."; "Instagram couldn't process the video: <status>"; "Instagram
// is still processing the video; it will be tried again later"; the context's error.
[[nodiscard]] Result<std::string> publishReel(const Context& ctx, const std::string& path,
                                              const std::string& caption, bool aiLabel,
                                              const SocialAccount& account);

// Publishes the job's MP4 on `account` and records the attempt in the posting log (also a
// missing file, "the video file is missing"); on success the job's `posts` entry, the log line
// and the event `videos` {changed, posted}. The link.
[[nodiscard]] Result<std::string> postVideo(const Context& ctx, const VideoJob& job,
                                            const SocialAccount& account);

// True while postVideo of this video to this account runs.
bool postingNow(const std::string& video, const std::string& account);

}  // namespace tavrin
