#include "media/video/video_jobs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "media/phone/phone_send.h"  // cutWhole
#include "platform/dir_files.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

// A job carries its supplied script, which a 4 MiB request may hold whole (escaped on the way).
constexpr uint64_t kJobFileLimit = kGrowingFileLimit;
constexpr size_t kErrorKept = 300;
constexpr size_t kStageKept = 200;
constexpr int64_t kMaxTries = 3;

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putMap(Json& j, const char* key, const std::map<std::string, std::string>& m) {
  if (!m.empty()) j[key] = mapToJSON(m);
}

// Jobs as last read, by file path, with the file's identity then: a page asks for work every
// 1.5 s and the list walks every job, so only files that changed since are read again. Every save
// replaces the file by a rename, so a changed job always has another inode.
struct CachedJob {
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

VideoLine decodeLine(const Json& j) {
  VideoLine l;
  readString(j, "say", l.say);
  readString(j, "show", l.show);
  readString(j, "scene", l.scene);
  readString(j, "notify", l.notify);
  readString(j, "title", l.title);
  readString(j, "sub", l.sub);
  readString(j, "image", l.image);
  readString(j, "name", l.name);
  readString(j, "price", l.price);
  readStrings(j, "items", l.items);
  return l;
}

}  // namespace

Json videoLineJSON(const VideoLine& l) {
  Json j = Json::object();
  j["say"] = l.say;
  putText(j, "show", l.show);
  putText(j, "scene", l.scene);
  putText(j, "notify", l.notify);
  putText(j, "title", l.title);
  putText(j, "sub", l.sub);
  putText(j, "image", l.image);
  putText(j, "name", l.name);
  putText(j, "price", l.price);
  if (!l.items.empty()) j["items"] = l.items;
  return j;
}

Json videoScriptJSON(const VideoScript& s) {
  Json j = Json::object();
  j["title"] = s.title;
  putText(j, "look", s.look);
  Json lines = Json::array();
  for (const VideoLine& l : s.lines) lines.push_back(videoLineJSON(l));
  j["lines"] = std::move(lines);
  Json end = Json::object();
  putText(end, "say", s.end.say);
  putText(end, "chip", s.end.chip);
  j["end"] = std::move(end);
  putText(j, "caption", s.caption);
  if (!s.hashtags.empty()) j["hashtags"] = s.hashtags;
  if (s.seed != 0) j["seed"] = s.seed;
  return j;
}

Json videoBrandJSON(const VideoBrand& b) {
  Json j = Json::object();
  j["name"] = b.name;
  putText(j, "tagline", b.tagline);
  putText(j, "handle", b.handle);
  putText(j, "logo", b.logo);
  putText(j, "mark", b.mark);
  return j;
}

Json videoJobJSON(const VideoJob& v) {
  Json j = Json::object();
  j["id"] = v.id;
  putText(j, "project", v.project);
  j["title"] = v.title;
  j["status"] = v.status;
  putText(j, "stage", v.stage);
  if (v.frac != 0) j["frac"] = v.frac;
  j["script"] = videoScriptJSON(v.script);
  j["brand"] = videoBrandJSON(v.brand);
  j["seed"] = v.seed;
  j["voice"] = v.voice;
  if (v.no_voice) j["no_voice"] = true;
  putMap(j, "images", v.images);
  putText(j, "file", v.file);
  putText(j, "error", v.error);
  if (v.tries != 0) j["tries"] = v.tries;
  if (v.secs != 0) j["secs"] = v.secs;
  if (v.took != 0) j["took"] = v.took;
  putText(j, "codec", v.codec);
  putMap(j, "posts", v.posts);
  j["created"] = v.created;
  if (v.queued != 0) j["queued"] = v.queued;
  j["updated"] = v.updated;
  return j;
}

VideoScript decodeVideoScript(const Json& j) {
  VideoScript s;
  if (!j.is_object()) return s;
  readString(j, "title", s.title);
  readString(j, "look", s.look);
  forEachObject(j, "lines", [&](const Json& l) { s.lines.push_back(decodeLine(l)); });
  if (const Json* e = member(j, "end"); e && e->is_object()) {
    readString(*e, "say", s.end.say);
    readString(*e, "chip", s.end.chip);
  }
  readString(j, "caption", s.caption);
  readStrings(j, "hashtags", s.hashtags);
  readInt(j, "seed", s.seed);
  return s;
}

VideoBrand decodeVideoBrand(const Json& j) {
  VideoBrand b;
  if (!j.is_object()) return b;
  readString(j, "name", b.name);
  readString(j, "tagline", b.tagline);
  readString(j, "handle", b.handle);
  readString(j, "logo", b.logo);
  readString(j, "mark", b.mark);
  return b;
}

VideoJob decodeVideoJob(const Json& j) {
  VideoJob v;
  readString(j, "id", v.id);
  readString(j, "project", v.project);
  readString(j, "title", v.title);
  readString(j, "status", v.status);
  readString(j, "stage", v.stage);
  readDouble(j, "frac", v.frac);
  if (const Json* s = member(j, "script")) v.script = decodeVideoScript(*s);
  if (const Json* b = member(j, "brand")) v.brand = decodeVideoBrand(*b);
  readInt(j, "seed", v.seed);
  readInt(j, "voice", v.voice);
  readBool(j, "no_voice", v.no_voice);
  readStringMap(j, "images", v.images);
  readString(j, "file", v.file);
  readString(j, "error", v.error);
  readInt(j, "tries", v.tries);
  readDouble(j, "secs", v.secs);
  readDouble(j, "took", v.took);
  readString(j, "codec", v.codec);
  readStringMap(j, "posts", v.posts);
  readInt(j, "created", v.created);
  readInt(j, "queued", v.queued);
  readInt(j, "updated", v.updated);
  return v;
}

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
  if (clean == "." || clean == "..") return "";
  return clean;
}

std::mutex& videoJobsLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string videoJobsDir() { return pathIn({"videos", "jobs"}); }

std::string videoVoiceDir(std::string_view name) { return pathIn({"videos", "voice", name}); }

void saveVideoJob(VideoJob& job) {
  job.updated = unixNow();
  const std::string dir = videoJobsDir();
  std::error_code ec;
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
  if (!j->is_object()) return fail(Error::invalid("video job is not an object"));
  VideoJob job = decodeVideoJob(*j);
  // The file's name rules over what the file says of itself.
  job.id = *name;
  return job;
}

std::vector<VideoJob> listVideoJobs() {
  std::vector<VideoJob> out;
  const std::string dir = videoJobsDir();
  auto files = listRegularFiles(dir);
  if (!files) return out;
  out.reserve(files->size());
  std::unordered_map<std::string, CachedJob> seen;
  seen.reserve(files->size());
  {
    std::lock_guard lock(cacheLock());
    std::unordered_map<std::string, CachedJob>& cache = jobCache();
    for (const DirFile& f : *files) {
      if (f.name.size() < 5 || !f.name.ends_with(".json")) continue;
      auto hit = cache.find(dir + "/" + f.name);
      if (hit == cache.end() || hit->second.inode != f.inode || hit->second.size != f.size ||
          hit->second.mtimeNs != f.mtimeNs) {
        continue;
      }
      out.push_back(hit->second.job);
      seen.insert(cache.extract(hit));
    }
  }
  for (const DirFile& f : *files) {
    if (f.name.size() < 5 || !f.name.ends_with(".json")) continue;
    const std::string path = dir + "/" + f.name;
    if (seen.contains(path)) continue;
    auto job = loadVideoJob(std::string_view(f.name).substr(0, f.name.size() - 5));
    if (!job) continue;
    seen[path] = CachedJob{.inode = f.inode, .size = f.size, .mtimeNs = f.mtimeNs, .job = *job};
    out.push_back(std::move(*job));
  }
  {
    // What was not listed now (deleted jobs, another data directory) is forgotten.
    std::lock_guard lock(cacheLock());
    jobCache() = std::move(seen);
  }
  std::sort(out.begin(), out.end(), [](const VideoJob& a, const VideoJob& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.queued > b.queued;
  });
  return out;
}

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
  if (job.status == "done") return false;
  // The page is outside input: a huge stage or a fraction outside 0..1 must not be stored.
  job.stage = stage.substr(0, prefixBytes(stage, kStageKept));
  job.frac = std::isfinite(frac) ? std::clamp(frac, 0.0, 1.0) : 0.0;
  if (job.stage == "failed") {
    ++job.tries;
    job.error = cutWhole(error, kErrorKept);
    job.status = job.tries < kMaxTries ? "ready" : "failed";
  }
  return true;
}

bool applyVideoStall(VideoJob& job) {
  ++job.tries;
  if (job.tries < kMaxTries) {
    job.status = "ready";
  } else {
    job.status = "failed";
    job.error = "rendering stalled";
  }
  return true;
}

void broadcastVideos(const Json& data) { broadcast("videos", data); }

}  // namespace tavrin
