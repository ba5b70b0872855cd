/*
 * Turns video jobs and their scripts into JSON and back, keeps each job in a file of its own, and
 * decides what a progress or stall report does to one. The field tables drive both directions, so
 * one row serves the stored form and the decoder alike. A change goes through updateVideoJob,
 * which loads the job, applies a callback and saves under videoJobsLock. listVideoJobs works
 * without that lock and keeps a cache, guarded by cacheLock, that spares it from decoding
 * unchanged files.
 */
#include "media/video/video_jobs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include "base/clock.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "media/phone/phone_send.h"  // cutWhole
#include "platform/dir_files.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "store/workspace.h"

namespace tavrin {

// Rows marked kOmitEmpty are left out when empty, while say is written even then. Leaving a member
// out loses nothing, since the decoder starts from the same empty defaults.
template <>
struct JsonFields<VideoLine> {
  static constexpr Field<VideoLine> kList[] = {
      field<&VideoLine::say>("say"),
      field<&VideoLine::show>("show", kOmitEmpty),
      field<&VideoLine::scene>("scene", kOmitEmpty),
      field<&VideoLine::notify>("notify", kOmitEmpty),
      field<&VideoLine::title>("title", kOmitEmpty),
      field<&VideoLine::sub>("sub", kOmitEmpty),
      field<&VideoLine::image>("image", kOmitEmpty),
      field<&VideoLine::name>("name", kOmitEmpty),
      field<&VideoLine::price>("price", kOmitEmpty),
      field<&VideoLine::items>("items", kOmitEmpty),
  };
};

template <>
struct JsonFields<VideoEnd> {
  static constexpr Field<VideoEnd> kList[] = {
      field<&VideoEnd::say>("say", kOmitEmpty),
      field<&VideoEnd::chip>("chip", kOmitEmpty),
  };
};

template <>
struct JsonFields<VideoScript> {
  static constexpr Field<VideoScript> kList[] = {
      field<&VideoScript::title>("title"),
      field<&VideoScript::look>("look", kOmitEmpty),
      field<&VideoScript::lines>("lines"),
      field<&VideoScript::end>("end"),
      field<&VideoScript::caption>("caption", kOmitEmpty),
      field<&VideoScript::hashtags>("hashtags", kOmitEmpty),
      field<&VideoScript::seed>("seed", kOmitEmpty),
  };
};

template <>
struct JsonFields<VideoBrand> {
  static constexpr Field<VideoBrand> kList[] = {
      field<&VideoBrand::name>("name"),
      field<&VideoBrand::tagline>("tagline", kOmitEmpty),
      field<&VideoBrand::handle>("handle", kOmitEmpty),
      field<&VideoBrand::logo>("logo", kOmitEmpty),
      field<&VideoBrand::mark>("mark", kOmitEmpty),
  };
};

// The keys are the format of job files already on disk: renaming one makes the old member decode
// as its default.
template <>
struct JsonFields<VideoJob> {
  static constexpr Field<VideoJob> kList[] = {
      field<&VideoJob::id>("id"),
      field<&VideoJob::project>("project", kOmitEmpty),
      field<&VideoJob::title>("title"),
      field<&VideoJob::status>("status"),
      field<&VideoJob::stage>("stage", kOmitEmpty),
      field<&VideoJob::frac>("frac", kOmitEmpty),
      field<&VideoJob::script>("script"),
      field<&VideoJob::brand>("brand"),
      field<&VideoJob::seed>("seed"),
      field<&VideoJob::voice>("voice"),
      field<&VideoJob::no_voice>("no_voice", kOmitEmpty),
      field<&VideoJob::images>("images", kOmitEmpty),
      field<&VideoJob::file>("file", kOmitEmpty),
      field<&VideoJob::error>("error", kOmitEmpty),
      field<&VideoJob::tries>("tries", kOmitEmpty),
      field<&VideoJob::secs>("secs", kOmitEmpty),
      field<&VideoJob::took>("took", kOmitEmpty),
      field<&VideoJob::codec>("codec", kOmitEmpty),
      field<&VideoJob::posts>("posts", kOmitEmpty),
      field<&VideoJob::created>("created"),
      field<&VideoJob::queued>("queued", kOmitEmpty),
      field<&VideoJob::updated>("updated"),
  };
};

namespace {

// A job carries its supplied script, which a 4 MiB request may hold whole (escaped on the way).
constexpr uint64_t kJobFileLimit = kGrowingFileLimit;
constexpr size_t kErrorKept = 300;
constexpr size_t kStageKept = 200;
// Shared by reported failures and stalls, which count on the same tries member.
constexpr int64_t kMaxTries = 3;

// Jobs as last read, by file path, with the file's identity then: a page asks for work every
// 1.5 s and the list walks every job, so only files that changed since are read again. Every save
// replaces the file by a rename, so a changed job always has another inode.
struct CachedJob {
  // A hit needs inode, size and time all to match the listing; one difference is enough to read
  // the file again.
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  VideoJob job;
};

std::mutex& cacheLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Guarded by cacheLock():
std::unordered_map<std::string, CachedJob>& jobCache() {
  static auto* cache = new std::unordered_map<std::string, CachedJob>();
  return *cache;
}

}  // namespace

Json videoLineJSON(const VideoLine& l) { return fieldsToJSON(l); }
Json videoScriptJSON(const VideoScript& s) { return fieldsToJSON(s); }
Json videoBrandJSON(const VideoBrand& b) { return fieldsToJSON(b); }
Json videoJobJSON(const VideoJob& v) { return fieldsToJSON(v); }

VideoScript decodeVideoScript(const Json& j) { return recordFromJSON<VideoScript>(j); }

VideoBrand decodeVideoBrand(const Json& j) { return recordFromJSON<VideoBrand>(j); }

VideoJob decodeVideoJob(const Json& j) { return recordFromJSON<VideoJob>(j); }

// Keeps what follows the last slash or backslash, so "../jobs/abc" gives "abc" and "abc/" gives
// nullopt. Dots are refused, so neither ".." nor a second extension can get into a path built from
// the result.
std::optional<std::string> videoJobName(std::string_view id) {
  size_t slash = id.find_last_of("/\\");
  if (slash != std::string_view::npos) id.remove_prefix(slash + 1);
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

std::string videoProjectName(std::string_view project) {
  size_t slash = project.find_last_of("/\\");
  if (slash != std::string_view::npos) project.remove_prefix(slash + 1);
  // Cleaned as every other project name: a NUL or a control character never reaches a path.
  std::string clean = cleanProjectName(project);
  // Tested after cleaning, so a name that only becomes dots through cleaning is caught as well.
  if (clean == "." || clean == "..") return "";
  return clean;
}

std::mutex& videoJobsLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string videoJobsDir() { return pathIn({"videos", "jobs"}); }

std::string videoVoiceDir(std::string_view name) { return pathIn({"videos", "voice", name}); }

// job.id goes into the path as it is, so it must already be a plain file stem; loadVideoJob sees
// to that by setting it from the checked name.
void saveVideoJob(VideoJob& job) {
  job.updated = unixNow();
  const std::string dir = videoJobsDir();
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write below fails and is
  // logged.
  std::filesystem::create_directories(dir, ec);
  auto written = writeJSON(dir + "/" + job.id + ".json", videoJobJSON(job));
  if (!written) logf("[video] saving job {}: {}", job.id, written.error().message());
}

Result<VideoJob> loadVideoJob(std::string_view id) {
  auto name = videoJobName(id);
  if (!name) return fail(Error::notFound("no such video"));
  std::string text;
  if (auto r = readStoredFileInto(videoJobsDir() + "/" + *name + ".json", kJobFileLimit, text);
      !r) {
    return fail(r.error());
  }
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  // Valid JSON such as a list or a number is refused here, rather than decoded into a job with
  // nothing but defaults.
  if (!j->is_object()) return fail(Error::invalid("video job is not an object"));
  VideoJob job = decodeVideoJob(*j);
  // The file's name rules over what the file says of itself.
  job.id = *name;
  return job;
}

// Works in two passes: cached jobs are collected under cacheLock, then the remaining files are
// read with no lock held, so slow reads do not block other callers. A job that fails to load is
// left out of the list and tried again next time.
std::vector<VideoJob> listVideoJobs() {
  std::vector<VideoJob> out;
  const std::string dir = videoJobsDir();
  auto files = listRegularFiles(dir);
  // A folder that cannot be listed, for instance before the first job is saved, gives an empty
  // list.
  if (!files) return out;
  out.reserve(files->size());
  std::unordered_map<std::string, CachedJob> seen;
  seen.reserve(files->size());
  {
    std::lock_guard lock(cacheLock());
    std::unordered_map<std::string, CachedJob>& cache = jobCache();
    for (const DirFile& f : *files) {
      // A file named just ".json" passes this test, but its empty stem is refused by videoJobName,
      // so it is never listed or cached.
      if (f.name.size() < 5 || !f.name.ends_with(".json")) continue;
      auto hit = cache.find(dir + "/" + f.name);
      if (hit == cache.end() || hit->second.inode != f.inode || hit->second.size != f.size ||
          hit->second.mtimeNs != f.mtimeNs) {
        continue;
      }
      // The job is copied out before extract takes the entry away.
      out.push_back(hit->second.job);
      // Moves the whole entry without copying the job again. A list running at the same time may
      // miss it in the cache and then reads the file itself.
      seen.insert(cache.extract(hit));
    }
  }
  for (const DirFile& f : *files) {
    if (f.name.size() < 5 || !f.name.ends_with(".json")) continue;
    const std::string path = dir + "/" + f.name;
    if (seen.contains(path)) continue;
    auto job = loadVideoJob(std::string_view(f.name).substr(0, f.name.size() - 5));
    if (!job) continue;
    // The identity is the one from the listing, taken before the read. If the file was replaced in
    // between, the new content is cached under the old identity, and the next list sees the
    // mismatch and reads it again.
    seen[path] = CachedJob{.inode = f.inode, .size = f.size, .mtimeNs = f.mtimeNs, .job = *job};
    out.push_back(std::move(*job));
  }
  {
    // What was not listed now (deleted jobs, another data directory) is forgotten.
    std::lock_guard lock(cacheLock());
    // Replaces the cache as a whole; when two lists overlap, the later one to finish decides what
    // is cached.
    jobCache() = std::move(seen);
  }
  std::sort(out.begin(), out.end(), [](const VideoJob& a, const VideoJob& b) {
    if (a.created != b.created) return a.created > b.created;
    // Several jobs can share one created value; the nanosecond queued time then puts the later one
    // first.
    return a.queued > b.queued;
  });
  return out;
}

// The callback runs with the lock held, and the lock is not recursive, so it must not call
// updateVideoJob itself. Returning false skips only the save: what it altered is still in the
// returned job.
std::optional<VideoJob> updateVideoJob(std::string_view id,
                                       const std::function<bool(VideoJob&)>& change) {
  std::lock_guard lock(videoJobsLock());
  auto job = loadVideoJob(id);
  if (!job) return std::nullopt;
  if (change(*job)) saveVideoJob(*job);
  return std::move(*job);
}

bool applyVideoProgress(VideoJob& job, const std::string& stage, double frac,
                        const std::string& error) {
  if (job.status == VideoStatus::kDone) return false;
  // The page is outside input: a huge stage or a fraction outside 0..1 must not be stored.
  job.stage = stage.substr(0, prefixBytes(stage, kStageKept));
  // Infinity and NaN both become 0, while a finite 1.7 becomes 1 and -0.2 becomes 0.
  job.frac = std::isfinite(frac) ? std::clamp(frac, 0.0, 1.0) : 0.0;
  // Other stages leave the status alone; only a reported failure moves it.
  if (job.stage == "failed") {
    ++job.tries;
    job.error = cutWhole(error, kErrorKept);
    // Counted after the increment: the first and second failures send the job back to ready, the
    // third ends it. The error text is kept even while the job waits for another try.
    job.status = job.tries < kMaxTries ? VideoStatus::kReady : VideoStatus::kFailed;
  }
  return true;
}

// Does not look at the status, so the caller must have made sure that the job is still rendering:
// unlike in applyVideoProgress, a done job would be changed here. Earlier tries count whatever
// their cause: after one reported failure, the second stall is the third try and ends the job. The
// result is always true, so updateVideoJob saves the new count.
bool applyVideoStall(VideoJob& job) {
  ++job.tries;
  if (job.tries < kMaxTries) {
    job.status = VideoStatus::kReady;
  } else {
    job.status = VideoStatus::kFailed;
    job.error = "rendering stalled";
  }
  return true;
}

void broadcastVideos(const Json& data) { broadcast("videos", data); }

}  // namespace tavrin
