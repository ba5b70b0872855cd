// The server side of the video pipeline: the video loop's pass (voice queued jobs, reset stalled
// renders, keep a render browser running), the render browser record (its process, the render
// page's heartbeat and capability report) and where a finished video is stored.
// The render browser runs headless in a process group of its own; its page closes it when there
// is no work, and it dies with the program however the program ends (killWithParent: a death
// signal, the guardian and shutdown kill its group); a kill kills its group. Its output goes to
// logs/video-window.log.
// Thread-safe: passes never overlap (one pass lock); the render browser record has its own mutex,
// never held together with videoJobsLock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "media/video/video_jobs.h"

namespace tavrin {

// The video loop's kick: room for one signal; senders never wait.
Channel<bool>& videoKick();
void kickVideos();

// One pass of the video loop: voices every queued job (oldest first) and makes sure a browser
// renders, resets renders not saved for more than 720 s, then starts the browser when a job is
// ready. Waits for a pass under way.
void videoPass(const Context& ctx);

// A job left "voicing" by a run that ended goes back to "queued". Start-up runs it once.
void requeueVoicing();

// Voices one job as listed: "voicing", one WAV per non-blank spoken text
// (videos/voice/<id>/<n>.wav, numbers counted over all texts, the end line last), then "ready".
void voiceVideo(const Context& ctx, const VideoJob& job);

// What ensureRenderer does, given whether a browser process is recorded and how long ago the last
// heartbeat was (nullopt: never).
enum class RendererAction { kNothing, kStart, kRestart };
RendererAction rendererAction(bool hasProcess, std::optional<std::chrono::seconds> heartbeatAge);

// Starts the render browser unless one is alive (see rendererAction); returns at once. Nothing
// happens without a browser; a refused start is logged "[video] couldn't start the video window:".
void ensureRenderer();

// TAVRIN_VIDEO_BROWSER when set (set but empty: no browser); else findBrowserApp's browser; else
// the first of microsoft-edge, google-chrome, chromium, chromium-browser on PATH; else "".
std::string videoBrowser();

// The browser's arguments after the program: the fixed flags, TAVRIN_VIDEO_BROWSER_ARGS split at
// white space, then the render page's address on `port`.
std::vector<std::string> renderBrowserArgs(int port);

// The render page's heartbeat (its polls for work, worker reports and progress reports stamp it)
// and capability report.
void stampRendererHeartbeat();
// Stores `report` (an object) and stamps a heartbeat.
void setRendererReport(Json report);
// The last report; null when none has come since start-up.
Json rendererReport();
// The pid of the recorded browser process; 0 when none.
int renderBrowserPidForTest();
// Forgets the record (tests: a fresh start-up). A recorded process is killed.
void resetRendererForTest();

// The full path of a job's MP4: <projects>/<project>/videos or <projects>/Tavrin Videos, then
// "<first 6 id chars>-<local date of created>-<slug of the title>.mp4".
std::string videoFilePath(const VideoJob& job);
// The title's slug: lower case, runs of other than a-z0-9 as "-", trimmed, 40 characters;
// "video" when empty.
std::string videoSlug(std::string_view title);

}  // namespace tavrin
