// startVideos (media/video/video_scripts.h): the request's background task and the making of one
// job per script.
#include <atomic>
#include <chrono>
#include <string>

#include "agent/request/user_first.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "media/video/video_pipeline.h"
#include "media/video/video_scripts.h"
#include "store/settings.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Caps both a requested count and the scripts a request brings along; scripts beyond the first
// 1000 are dropped.
constexpr int kMaxVideos = 1000;
constexpr int kDefaultVideos = 5;
// The most scripts asked for in one writing call: a request for 14 asks for 6, then 6, then 2, if
// each call delivers in full.
constexpr int kPerWrite = 6;
constexpr auto kTaskLimit = 12h;

// Raised on the caller's thread before the worker starts, so the task already counts when
// startVideos returns; the worker lowers it as its last step.
std::atomic<int> tasksRunning{0};

// 1..999999 from the cryptographic random source.
int64_t drawSeed() {
  int64_t seed = static_cast<int64_t>(std::stoul(randomHex(4), nullptr, 16) % 1000000);
  return seed == 0 ? 1 : seed;
}

void makeJob(VideoScript script, const VideoBrief& brief, const MakeVideosReq& req) {
  // A script's own look wins; the request's look only fills an empty one.
  if (script.look.empty()) script.look = req.look;
  const auto now = wallNow();
  VideoJob job;
  job.id = newID();
  job.project = brief.project;
  job.title = script.title;
  job.status = VideoStatus::kQueued;
  job.brand = brief.brand;
  job.seed = drawSeed();
  // Read for each job, so a voice changed during a long task applies to the jobs made after it.
  job.voice = getSettings().voice;
  job.no_voice = req.no_voice;
  job.created = unixNow();
  job.queued = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (size_t i = 0; i < script.lines.size(); ++i) {
    VideoLine& l = script.lines[i];
    if (l.scene != "product") continue;
    auto pic = brief.images.find(l.name);
    if (pic == brief.images.end()) continue;
    // Appended rather than "p" + ...: g++ 12 warns falsely about that form (-Wrestrict).
    std::string key = "p";
    key += std::to_string(i);
    job.images[key] = pic->second;
    l.image = key;
  }
  job.brand.logo.clear();
  if (!brief.brand.logo.empty()) {
    job.images["logo"] = brief.brand.logo;
    job.brand.logo = "logo";
  }
  // Moved only after the loop, which writes the image keys through references into script.lines.
  job.script = std::move(script);
  {
    // The inner block releases the jobs lock before the broadcast and the kick, so neither runs
    // while this thread holds it.
    std::lock_guard lock(videoJobsLock());
    saveVideoJob(job);
  }
  broadcastVideos(Json{{"changed", job.id}});
  kickVideos();
}

void runVideoTask(const Context& ctx, const MakeVideosReq& req, const VideoBrief& brief, int n) {
  if (!req.scripts.empty()) {
    for (size_t i = 0; i < req.scripts.size() && i < static_cast<size_t>(kMaxVideos); ++i) {
      makeJob(cleanScript(req.scripts[i]), brief, req);
    }
    return;
  }
  int made = 0;
  while (made < n && !ctx.done()) {
    WrittenScripts w = writeVideoScripts(ctx, std::min(kPerWrite, n - made), req.angle, brief);
    if (w.error) {
      logf("[video] {}", w.error->message());
      broadcastVideos(Json{{"error", "Couldn't write the video scripts: " + w.error->message()}});
      return;
    }
    for (VideoScript& s : w.scripts) {
      makeJob(std::move(s), brief, req);
      // Counts the scripts delivered rather than those asked for, so a short batch is made up by
      // the next round.
      ++made;
    }
  }
}

}  // namespace

int startVideos(MakeVideosReq req) {
  const std::string project = videoProjectName(req.project);
  VideoBrief brief = briefFor(project, req.about);
  // Given scripts override the count. A count of 0 or less becomes 5, and 2500 becomes 1000.
  int64_t n = req.scripts.empty() ? req.count : static_cast<int64_t>(req.scripts.size());
  if (n <= 0) n = kDefaultVideos;
  if (n > kMaxVideos) n = kMaxVideos;
  if (!req.handle.empty()) brief.brand.handle = req.handle;
  const int count = static_cast<int>(n);
  ++tasksRunning;
  startThread([req = std::move(req), brief = std::move(brief), count] {
    // Marked as background work but not the preemptible job: user turns do not cancel it.
    auto [limited, cancel] = withTimeout(Context(), kTaskLimit);
    Context ctx = withBgMark(limited);
    // Catching here lets the cancel and the decrement below run after a failed task too; jobs
    // already saved stay.
    try {
      runVideoTask(ctx, req, brief, count);
    } catch (const std::exception& e) {
      logf("[video] internal error: {}", e.what());
    }
    cancel();
    --tasksRunning;
  }).detach();
  return count;
}

int videoTasksRunningForTest() { return tasksRunning.load(); }

}  // namespace tavrin
