/*
 * Moves video jobs from queued to ready and keeps a browser alive to render them. videoPass reads
 * the job list, has voiceVideo speak the queued jobs, resets renders that stopped being saved, and
 * calls ensureRenderer, which picks a browser, starts it and leaves a detached thread to notice
 * its end. The list is a snapshot, so changes go through updateVideoJob. A pass takes passLock
 * first and the browser record's mutex inside it; the heartbeat and report functions take just the
 * latter, so they do not wait for speech.
 */
#include "media/video/video_pipeline.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/env_switches.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "http/listen_port.h"
#include "media/voice/speech.h"
#include "media/voice/voice_install.h"
#include "platform/process.h"
#include "platform/window.h"
#include "store/data_dir.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kAliveFor = 120s;  // a recorded browser with a heartbeat this fresh
constexpr std::chrono::seconds kStartGap = 15s;   // no new start this soon after a heartbeat
constexpr int64_t kStallSecs = 720;
// Applies per spoken text, not per job: four texts may take up to 480 s.
constexpr auto kSpeakLimit = 120s;

std::mutex& passLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The render browser record.
struct RenderBrowser {
  std::mutex mu;
  // Guarded by mu:
  std::shared_ptr<ChildProcess> process;
  std::optional<std::chrono::steady_clock::time_point> heartbeat;  // none until the first start
  std::optional<Json> report;
};

// The record is never destroyed, so detached watcher threads can still lock it while the program
// exits.
RenderBrowser& renderBrowser() {
  static auto* r = new RenderBrowser();
  return *r;
}

// Waits for the browser to end, then clears the record when it still names it.
void watchBrowser(std::shared_ptr<ChildProcess> child) {
  startThread([child = std::move(child)] {
    // Waits without the lock; holding it would block heartbeats for the browser's whole life.
    child->wait();
    RenderBrowser& rb = renderBrowser();
    std::lock_guard lock(rb.mu);
    // After a restart the record names the new child, and the old child's watcher must leave that
    // one alone.
    if (rb.process == child) rb.process.reset();
  }).detach();
}

std::string localDate(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace

Channel<bool>& videoKick() {
  static auto* ch = new Channel<bool>(1);
  return *ch;
}

// A kick that finds one already waiting is dropped; nothing is lost, as the next pass reads the
// whole list.
void kickVideos() { videoKick().trySend(true); }

// The second test matters just when there is no process, as 15 s is below 120 s. With a process,
// 119 s does nothing and 120 s restarts; without one, 14 s does nothing and 15 s starts. A process
// with no heartbeat at all is restarted.
RendererAction rendererAction(bool hasProcess, std::optional<std::chrono::seconds> heartbeatAge) {
  if (heartbeatAge && hasProcess && *heartbeatAge < kAliveFor) return RendererAction::kNothing;
  if (heartbeatAge && *heartbeatAge < kStartGap) return RendererAction::kNothing;
  return hasProcess ? RendererAction::kRestart : RendererAction::kStart;
}

std::string videoBrowser() {
  if (auto env = envSwitch(EnvSwitch::kVideoBrowser)) return *env;
  if (std::string app = findBrowserApp(); !app.empty()) return app;
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium", "chromium-browser"}) {
    if (std::string path = findExecutable(name); !path.empty()) return path;
  }
  return "";
}

std::vector<std::string> renderBrowserArgs(int port) {
  // A profile folder of its own keeps this start from being handed to a browser the user already
  // has open; the throttling flags keep page timers at full pace in the background.
  std::vector<std::string> args = {"--headless=new",
                                   "--user-data-dir=" + pathIn({"video-window"}),
                                   "--window-size=1080,1920",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-sync",
                                   "--disable-background-timer-throttling",
                                   "--disable-renderer-backgrounding",
                                   "--mute-audio"};
  if (auto extra = envSwitch(EnvSwitch::kVideoBrowserArgs)) {
    for (std::string_view word : splitFields(*extra)) args.emplace_back(word);
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + "/video/render.html");
  return args;
}

void ensureRenderer() {
  RenderBrowser& rb = renderBrowser();
  // Held through the start: two passes or a pass and a route never start two browsers.
  std::lock_guard lock(rb.mu);
  std::optional<std::chrono::seconds> age;
  if (rb.heartbeat) {
    age = std::chrono::duration_cast<std::chrono::seconds>(steadyNow() - *rb.heartbeat);
  }
  RendererAction action = rendererAction(rb.process != nullptr, age);
  if (action == RendererAction::kNothing) return;
  if (action == RendererAction::kRestart) rb.process->kill();
  const std::string browser = videoBrowser();
  if (browser.empty()) return;
  SpawnOptions opts;
  opts.argv.push_back(browser);
  for (std::string& a : renderBrowserArgs(listenPort())) opts.argv.push_back(std::move(a));
  opts.hidden = true;
  // Its own log: the only place a refused start (a sandbox, a missing display) can be read.
  std::error_code ec;
  std::filesystem::create_directories(pathIn({"logs"}), ec);
  opts.output = SpawnOptions::Output::kFile;
  opts.outputFile = pathIn({"logs", "video-window.log"});
  // Its page closes it when there is no work left; whatever it still runs when we end (killed or
  // crashed too) ends with us, helpers and all, as every child does.
  opts.killWithParent = true;
  auto child = spawnProcess(opts);
  // No heartbeat is stamped on failure, so the next call may try again without waiting out
  // kStartGap.
  if (!child) {
    logf("[video] couldn't start the video window: {}", child.error().message());
    return;
  }
  rb.process = std::shared_ptr<ChildProcess>(std::move(*child));
  // The start counts as a heartbeat: the page has 120 s to make its first request, and a browser
  // that exits at once is not replaced for 15 s.
  rb.heartbeat = steadyNow();
  logf("[video] video window started");
  watchBrowser(rb.process);
}

void stampRendererHeartbeat() {
  RenderBrowser& rb = renderBrowser();
  std::lock_guard lock(rb.mu);
  rb.heartbeat = steadyNow();
}

void setRendererReport(Json report) {
  RenderBrowser& rb = renderBrowser();
  std::lock_guard lock(rb.mu);
  rb.report = std::move(report);
  rb.heartbeat = steadyNow();
}

Json rendererReport() {
  RenderBrowser& rb = renderBrowser();
  std::lock_guard lock(rb.mu);
  return rb.report ? *rb.report : Json(nullptr);
}

int renderBrowserPidForTest() {
  RenderBrowser& rb = renderBrowser();
  std::lock_guard lock(rb.mu);
  return rb.process ? rb.process->pid() : 0;
}

void resetRendererForTest() {
  RenderBrowser& rb = renderBrowser();
  std::lock_guard lock(rb.mu);
  if (rb.process) rb.process->kill();
  rb.process.reset();
  rb.heartbeat.reset();
  rb.report.reset();
}

void voiceVideo(const Context& ctx, const VideoJob& listed) {
  auto taken = updateVideoJob(listed.id, [](VideoJob& j) {
    j.status = VideoStatus::kVoicing;
    j.stage = "voice";
    return true;
  });
  if (!taken) return;
  if (voiceInstalled().installed && !listed.no_voice) {
    const std::string dir = videoVoiceDir(listed.id);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::vector<std::string> texts;
    for (const VideoLine& l : listed.script.lines) texts.push_back(l.say);
    texts.push_back(listed.script.end.say);
    for (size_t n = 0; n < texts.size() && !ctx.done(); ++n) {
      // A blank text has no file, but its number stays used.
      if (trimSpace(texts[n]).empty()) continue;
      auto [lineCtx, cancel] = withTimeout(ctx, kSpeakLimit);
      auto wav = speak(lineCtx, texts[n], listed.voice);
      cancel();
      // The number stays without a file and the job still becomes ready, so one failed line does
      // not hold up the video.
      if (!wav) {
        logf("[video] voice line {} failed: {}", n, wav.error().message());
        continue;
      }
      auto written = writeFileAtomic(dir + "/" + std::to_string(n) + ".wav", *wav, 0644);
      if (!written) logf("[video] voice line {} failed: {}", n, written.error().message());
    }
  }
  // Changes just the status and stage of the job as stored now, so edits made during the long
  // speech work are kept.
  updateVideoJob(listed.id, [](VideoJob& j) {
    j.status = VideoStatus::kReady;
    j.stage.clear();
    return true;
  });
  broadcastVideos(Json{{"changed", listed.id}});
}

void videoPass(const Context& ctx) {
  std::lock_guard pass(passLock());
  std::vector<VideoJob> jobs = listVideoJobs();
  for (auto it = jobs.rbegin(); it != jobs.rend() && !ctx.done(); ++it) {
    if (it->status == VideoStatus::kQueued) {
      voiceVideo(ctx, *it);
      // Called after each voiced job, so rendering can begin while the remaining jobs are still
      // being spoken.
      ensureRenderer();
    } else if (it->status == VideoStatus::kRendering && unixNow() - it->updated > kStallSecs) {
      // Checked again under the lock: the page may have saved it since the list was read.
      updateVideoJob(it->id, [](VideoJob& j) {
        if (j.status != VideoStatus::kRendering || unixNow() - j.updated <= kStallSecs)
          return false;
        return applyVideoStall(j);
      });
    }
  }
  // The list is read again because the loop above may have made jobs ready, which the first
  // snapshot does not show.
  for (const VideoJob& j : listVideoJobs()) {
    if (j.status == VideoStatus::kReady) {
      ensureRenderer();
      break;
    }
  }
}

// Without this a voicing job would stay stuck, since videoPass acts on queued, rendering and ready
// jobs alone. It must run before the first pass, or it would also requeue a job that is being
// voiced.
void requeueVoicing() {
  for (const VideoJob& j : listVideoJobs()) {
    if (j.status != VideoStatus::kVoicing) continue;
    updateVideoJob(j.id, [](VideoJob& v) {
      if (v.status != VideoStatus::kVoicing) return false;
      v.status = VideoStatus::kQueued;
      v.stage.clear();
      return true;
    });
  }
}

// A gap is written as "-" when the next kept character arrives, so none leads or trails: "Launch
// Day!! 50% OFF" gives "launch-day-50-off". Bytes outside a-z and 0-9 are gaps, so "Über Café"
// gives "ber-caf".
std::string videoSlug(std::string_view title) {
  std::string slug;
  bool gap = false;
  for (char c : lowerCase(title)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !slug.empty()) slug += '-';
      gap = false;
      slug += c;
    } else {
      gap = true;
    }
  }
  // The cut comes last and can leave a "-" at the end: 39 letters, a space and "bcd" become the 39
  // letters and "-".
  if (slug.size() > 40) slug.resize(40);
  return slug.empty() ? "video" : slug;
}

std::string videoFilePath(const VideoJob& job) {
  const std::string name =
      job.id.substr(0, 6) + "-" + localDate(job.created) + "-" + videoSlug(job.title) + ".mp4";
  // A job file is outside input too: only a single folder name counts as its project.
  const std::string project = videoProjectName(job.project);
  // A project of ".." comes back empty and lands in the shared folder, while "../../etc" is
  // reduced to "etc".
  const std::string folder = project.empty() ? projectsRoot() + "/Tavrin Videos"
                                             : projectsRoot() + "/" + project + "/videos";
  return folder + "/" + name;
}

}  // namespace tavrin
