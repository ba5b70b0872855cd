// The autopost scheduler's rules and pass: postDue (the spacing of an account's posts over its
// window of local hours), nextToPost (the oldest eligible video), recentlyFailed (6 hours of rest
// after a failure), and autopostPass (one pass over the accounts, posting in the caller's task).
// The loop that runs the passes is media/social/autopost_loop.h. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "media/video/social_store.h"
#include "media/video/video_jobs.h"

namespace tavrin {

using WallTime = std::chrono::system_clock::time_point;

// How long a failed video rests before the schedule tries it again on the same account.
inline constexpr std::chrono::seconds kFailedRest{6 * 3600};

// Whether `account` may post at `now` (local hours and dates) under `s.autopost`, given its
// successful log entries.
bool postDue(WallTime now, const SocialState& s, const SocialAccount& account);

// The oldest job of `jobs` (newest first) that is done, not posted to the account, of its project
// when it has one, and not recently failed there.
std::optional<VideoJob> nextToPost(const std::vector<VideoJob>& jobs, WallTime now,
                                   const SocialState& s, const SocialAccount& account);

// True when `video` failed on `account` less than 6 hours before `now`.
bool recentlyFailed(const std::string& video, const std::string& account, WallTime now,
                    const SocialState& s);

// One scheduler pass: one settings snapshot and one local time for all accounts; each due
// account posts its next video (pairs being published right now are left out) and a success is
// announced on the phone. Returns the number of posts tried.
int autopostPass(const Context& ctx);

}  // namespace tavrin
