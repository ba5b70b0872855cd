#include "media/social/autopost.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/clock.h"
#include "base/log.h"
#include "base/text_markdown.h"
#include "media/phone/messaging.h"
#include "media/social/reels.h"

namespace tavrin {
namespace {

std::tm localOf(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

bool sameDate(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// The video's title as the page shows it, for a phone, which shows Markdown raw: without its
// highlight stars and other marks.
std::string phoneTitle(std::string_view title) {
  std::string shown;
  for (char c : title) {
    if (c != '*') shown += c;
  }
  return stripMarkdown(shown);
}

}  // namespace

bool postDue(WallTime now, const SocialState& s, const SocialAccount& account) {
  const Autopost& a = s.autopost;
  const std::tm local = localOf(std::chrono::system_clock::to_time_t(now));
  if (local.tm_hour < a.from) return false;
  const int64_t daily = a.perDay();
  const std::chrono::nanoseconds interval =
      std::chrono::nanoseconds(std::chrono::hours(std::max<int64_t>(a.to - a.from, 1))) / daily;
  if (local.tm_hour >= std::max(a.to, a.from + 1)) return false;
  int64_t today = 0, latest = 0;
  for (const PostLog& e : s.log) {
    if (e.account != account.id || !e.error.empty()) continue;
    if (sameDate(localOf(e.time), local)) ++today;
    latest = std::max(latest, e.time);
  }
  if (today >= daily) return false;
  const WallTime last{std::chrono::seconds(latest)};
  return now - last >= interval;
}

bool recentlyFailed(const std::string& video, const std::string& account, WallTime now,
                    const SocialState& s) {
  const int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::any_of(s.log.begin(), s.log.end(), [&](const PostLog& e) {
    return e.video == video && e.account == account && !e.error.empty() &&
           at - e.time < kFailedRest.count();
  });
}

std::optional<VideoJob> nextToPost(const std::vector<VideoJob>& jobs, WallTime now,
                                   const SocialState& s, const SocialAccount& account) {
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    const VideoJob& j = *it;
    if (j.status != VideoStatus::kDone) continue;
    if (auto p = j.posts.find(account.id); p != j.posts.end() && !p->second.empty()) continue;
    if (!account.project.empty() && j.project != account.project) continue;
    if (recentlyFailed(j.id, account.id, now, s)) continue;
    return j;
  }
  return std::nullopt;
}

int autopostPass(const Context& ctx) {
  const SocialState s = loadSocial();
  if (!s.autopost.on || s.accounts.empty()) return 0;
  const WallTime now = wallNow();
  int tried = 0;
  for (const SocialAccount& account : s.accounts) {
    if (ctx.done()) break;
    if (!postDue(now, s, account)) continue;
    std::vector<VideoJob> jobs = listVideoJobs();
    std::erase_if(jobs, [&](const VideoJob& j) { return postingNow(j.id, account.id); });
    auto job = nextToPost(jobs, now, s, account);
    if (!job) continue;
    ++tried;
    auto [postCtx, cancel] = withTimeout(ctx, socialPace().post);
    auto link = postVideo(postCtx, *job, account);
    cancel();
    if (link) {
      notifyAsync(
          fmt::format("📲 Posted “{}” to @{}: {}", phoneTitle(job->title), account.username, *link));
    }
  }
  return tried;
}

}  // namespace tavrin
