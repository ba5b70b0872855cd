// The folder media/video/ holds the video studio, what users see as the Videos view: the jobs
// (here), the scripts (video_scripts.h), the pipeline and its render browser (video_pipeline.h)
// and loop (video_loop.h), the make_videos tool (make_videos.h), the routes (video_routes.cpp),
// and the social accounts record with its autopost settings (social_store.h) and the autopost
// wake (autopost_wake.h), which the Videos view shows and changes and media/social/ posts from.
//
// Video jobs: one short vertical video from script to stored MP4, each a file of its own,
// videos/jobs/<id>.json in the data directory, and the records it carries (script, lines, brand).
// Every change goes through updateVideoJob (or a caller holding videoJobsLock); reads take no lock,
// since every write replaces the file by a rename. Ids from requests pass videoJobName first.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace tavrin {

struct VideoLine {
  std::string say;
  std::string show;
  std::string scene;
  std::string notify;
  std::string title;
  std::string sub;
  std::string image;
  std::string name;
  std::string price;
  std::vector<std::string> items;
};

struct VideoEnd {
  std::string say;
  std::string chip;
};

struct VideoScript {
  std::string title;
  std::string look;
  std::vector<VideoLine> lines;
  VideoEnd end;
  std::string caption;
  std::vector<std::string> hashtags;
  int64_t seed = 0;
};

struct VideoBrand {
  std::string name;
  std::string tagline;
  std::string handle;
  std::string logo;
  std::string mark;
};

// Where a job stands. A word of another version is kept as it is (Word).
enum class VideoStatus { kQueued, kVoicing, kReady, kRendering, kDone, kFailed };

template <>
struct JsonWords<VideoStatus> {
  static constexpr WordName<VideoStatus> kList[] = {
      {VideoStatus::kQueued, "queued"}, {VideoStatus::kVoicing, "voicing"},
      {VideoStatus::kReady, "ready"},   {VideoStatus::kRendering, "rendering"},
      {VideoStatus::kDone, "done"},     {VideoStatus::kFailed, "failed"},
  };
};

struct VideoJob {
  std::string id;
  std::string project;
  std::string title;
  Word<VideoStatus> status;
  std::string stage;
  double frac = 0;
  VideoScript script;
  VideoBrand brand;
  int64_t seed = 0;
  int64_t voice = 0;
  bool no_voice = false;
  std::map<std::string, std::string> images;
  std::string file;
  std::string error;
  int64_t tries = 0;
  double secs = 0;
  double took = 0;
  std::string codec;
  std::map<std::string, std::string> posts;
  int64_t created = 0;
  int64_t queued = 0;  // Unix nanoseconds
  int64_t updated = 0;
};

// The stored forms: members in declared order, the optional ones left out when empty or zero.
Json videoLineJSON(const VideoLine& l);
Json videoScriptJSON(const VideoScript& s);
Json videoBrandJSON(const VideoBrand& b);
Json videoJobJSON(const VideoJob& j);
// Decoders field by field: a wrongly typed member stays at its default.
VideoScript decodeVideoScript(const Json& j);
VideoBrand decodeVideoBrand(const Json& j);
VideoJob decodeVideoJob(const Json& j);

// The file name stem a request's id names: its last path element, and only when that is 1-128
// characters of [A-Za-z0-9_-]; nullopt otherwise (then nothing is touched).
std::optional<std::string> videoJobName(std::string_view id);

// A project name as a single folder name directly inside the projects folder: its last path
// element cleaned as cleanProjectName cleans it (store/workspace.h); "" for none, ".", "..".
std::string videoProjectName(std::string_view project);

// The mutex over every read-change-write of a job file. Only the settings lock may be taken while
// it is held.
std::mutex& videoJobsLock();

// videos/jobs and videos/voice/<name> in the data directory.
std::string videoJobsDir();
std::string videoVoiceDir(std::string_view name);

// Sets `updated` to now and writes the job's file (folder created 0755). A failed write is logged,
// not returned: the previous file stays. REQUIRES: videoJobsLock held.
void saveVideoJob(VideoJob& job);

// The job `id` names (videoJobName). Errors: kNotFound for a bad id or a missing file; the read or
// decoding error.
[[nodiscard]] Result<VideoJob> loadVideoJob(std::string_view id);

// Every job that loads, newest first (`created`, then `queued`, descending). Takes no lock over
// the jobs; files whose inode, size and time are as at the last list are not read again.
std::vector<VideoJob> listVideoJobs();

// Under videoJobsLock: loads the job, runs `change`, and saves the job unless `change` returns
// false. The job as it stands afterwards; nullopt when it could not be loaded (nothing written).
std::optional<VideoJob> updateVideoJob(std::string_view id,
                                       const std::function<bool(VideoJob&)>& change);

// The changes of the other steps.
// A render page's progress report: stage (cut to 200 characters) and frac (clamped to 0..1, 0 when not
// finite); for "failed" one more try, the error cut to 300 bytes, ready below 3 tries, else
// failed. A done job is left as it is (returns false): a late report from a page whose job
// finished elsewhere must not send it back to render.
bool applyVideoProgress(VideoJob& job, const std::string& stage, double frac,
                        const std::string& error);
// A render that was not saved for too long: one more try; ready below 3, else failed with
// "rendering stalled".
bool applyVideoStall(VideoJob& job);

// The `videos` event.
void broadcastVideos(const Json& data);

}  // namespace tavrin
