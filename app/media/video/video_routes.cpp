// The video studio's routes and the render-worker protocol: decode the request, call the jobs,
// scripts and pipeline modules, answer. Ids pass videoJobName before they name a file.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "http/file_answer.h"
#include "http/frame.h"
#include "media/routes.h"
#include "media/video/autopost_wake.h"
#include "media/video/social_store.h"
#include "media/video/video_pipeline.h"
#include "media/video/video_scripts.h"
#include "media/voice/voice_install.h"
#include "platform/dir_files.h"
#include "platform/fs.h"
#include "platform/rw_file.h"

namespace tavrin {
namespace {

// Caps the listed jobs, not the counts: with 350 jobs, getVideos lists 300 and its counts still
// add up to 350.
constexpr size_t kListed = 300;
constexpr size_t kMakeBodyLimit = size_t{4} << 20;
constexpr size_t kReportLimit = size_t{64} << 10;
constexpr uint64_t kUploadLimit = uint64_t{300} << 20;
// The smallest body postFile accepts: 999 bytes are refused, 1000 pass.
constexpr uint64_t kUploadMin = 1000;
constexpr size_t kUploadChunk = size_t{1} << 20;

std::string fileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The picture types the render page can draw, by their first bytes; "" for anything else.
std::string_view pictureType(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // RIFF is a container that WAV shares, so bytes 8 to 11 must say WEBP. The size check comes
  // first because substr(8) throws on a head shorter than 8 bytes.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  return "";
}

// Serves the regular file at `path` (links followed) with Range and If-Modified-Since; 404 when
// it cannot be opened. `type` "" means: a picture, by its first bytes, or 404 when it is none.
void serveFile(Request& req, ResponseWriter& w, const std::string& path, std::string_view type,
               const std::string& disposition = "") {
  // Links are resolved first and the resolved path is then opened without following, so a linked
  // picture works while a link put in that place afterwards is not followed by the open.
  auto real = followLinks(path);
  auto file = real ? FileReader::openNoFollow(*real) : Result<FileReader>(fail(real.error()));
  if (!file) {
    writeNotFound(w);
    return;
  }
  std::string contentType(type);
  if (contentType.empty()) {
    // Sixteen bytes cover the longest check in pictureType, which needs twelve. A shorter file
    // gives a shorter view, and a failed read gives "" and so a 404.
    char head[16] = {};
    auto n = file->readAt(0, head, sizeof head);
    contentType = n ? std::string(pictureType(std::string_view(head, *n))) : "";
    // A brand record's picture path may point anywhere: only pictures are served.
    if (contentType.empty()) {
      writeNotFound(w);
      return;
    }
  }
  // Holds the browser to the declared type instead of letting it guess one from the content.
  w.header().set("X-Content-Type-Options", "nosniff");
  answerOpenFile(req, w, *file,
                 {{"Content-Type", contentType}, {"Content-Disposition", disposition}});
}

void getVideos(Request&, ResponseWriter& w) {
  std::vector<VideoJob> jobs = listVideoJobs();
  std::map<std::string, int64_t> counts;
  Json list = Json::array();
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Counted before the cut at kListed, so jobs beyond the list still show up in their status
    // total.
    ++counts[std::string(jobs[i].status.text())];
    if (i < kListed) list.push_back(videoJobJSON(jobs[i]));
  }
  const SocialState social = loadSocial();
  Json accounts = Json::array();
  // Tokens never leave the file.
  for (const SocialAccount& a : social.accounts) {
    accounts.push_back(Json{{"id", a.id},
                            {"platform", a.platform},
                            {"username", a.username},
                            {"page", a.page_name},
                            {"project", a.project}});
  }
  Json out = Json::object();
  out["videos"] = std::move(list);
  out["counts"] = mapToJSON(counts);
  out["renderer"] = rendererReport();
  out["voice"] = voiceInstalled().installed;
  out["autopost"] = autopostJSON(social.autopost);
  out["accounts"] = std::move(accounts);
  writeJSONResp(w, 200, out);
}

// A body that is too long, is not JSON or has the wrong shape ends in the same 400. The answer
// carries the number startVideos returns, without waiting for finished videos.
void postMake(Request& req, ResponseWriter& w) {
  auto body = decodeWithLimit(req, kMakeBodyLimit);
  auto made = body ? decodeMakeVideosReq(*body) : Result<MakeVideosReq>(fail(body.error()));
  if (!made) {
    writeJSONError(w, 400, "bad request");
    return;
  }
  writeJSONResp(w, 200, Json{{"queued", startVideos(std::move(*made))}});
}

// The job as the render page gets it.
Json workerJob(const VideoJob& job) {
  Json voices = Json::array();
  // One text per script line plus the end line: three lines give numbers 0 to 3, and 3 is the end
  // line.
  const size_t texts = job.script.lines.size() + 1;
  const std::string dir = videoVoiceDir(job.id);
  for (size_t n = 0; n < texts; ++n) {
    std::error_code ec;
    bool has = std::filesystem::exists(dir + "/" + std::to_string(n) + ".wav", ec);
    // A missing file still takes its place as "", so the index in the array stays the line number.
    // With 1.wav absent, the entry after voice 0 is "" and voice 2 keeps index 2.
    voices.push_back(has ? "/api/video/job/" + job.id + "/voice/" + std::to_string(n) : "");
  }
  Json images = Json::object();
  for (const auto& [key, path] : job.images) {
    // The page gets a route built from the key, not the path on disk; getImage looks the path up
    // again from the same key.
    images[key] = "/api/video/job/" + job.id + "/image/" + key;
  }
  Json out = Json::object();
  out["id"] = job.id;
  out["title"] = job.title;
  out["script"] = videoScriptJSON(job.script);
  out["brand"] = videoBrandJSON(job.brand);
  out["seed"] = job.seed;
  out["voices"] = std::move(voices);
  out["images"] = std::move(images);
  return out;
}

void postNext(Request&, ResponseWriter& w) {
  // Stamped before the search, so a page that finds no work still counts as alive.
  stampRendererHeartbeat();
  std::optional<VideoJob> taken;
  {
    // Finding the ready job and saving it as rendering happen under one lock; otherwise two pages
    // asking at once could both take the same job.
    std::lock_guard lock(videoJobsLock());
    std::vector<VideoJob> jobs = listVideoJobs();
    // The list comes newest first, so walking it backwards hands out the oldest ready job.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (it->status != VideoStatus::kReady) continue;
      it->status = VideoStatus::kRendering;
      it->stage = "start";
      it->frac = 0;
      saveVideoJob(*it);
      // Moved out only after the save, which still needs the whole record.
      taken = std::move(*it);
      break;
    }
  }
  if (!taken) {
    w.writeHeader(204);
    return;
  }
  // Sent after the lock is released, from the copy in `taken`, so other users of the job list do
  // not wait for the broadcast.
  broadcastVideos(Json{{"changed", taken->id}});
  writeJSONResp(w, 200, workerJob(*taken));
}

// A JSON object becomes the new renderer report; anything else counts just as a sign of life. Both
// get 204.
void postWorker(Request& req, ResponseWriter& w) {
  auto body = decodeWithLimit(req, kReportLimit);
  if (body && body->is_object()) {
    // Logged before the next line moves the body away.
    logf("[video] video window ready: {}", toJSON(*body));
    setRendererReport(std::move(*body));
  } else {
    stampRendererHeartbeat();
  }
  w.writeHeader(204);
}

void postProgress(Request& req, ResponseWriter& w) {
  auto body = decodeWithLimit(req, kReportLimit);
  // An unreadable body becomes an empty object, so stage and error stay "" and frac stays 0. The
  // heartbeat is stamped all the same, and the page gets 204 in each case.
  const Json fields = body ? std::move(*body) : Json::object();
  std::string stage, error;
  double frac = 0;
  readString(fields, "stage", stage);
  readDouble(fields, "frac", frac);
  readString(fields, "error", error);
  stampRendererHeartbeat();
  const std::string id = req.pathValue("id");
  bool changed = false;
  auto job = updateVideoJob(id, [&](VideoJob& j) {
    // applyVideoProgress decides whether the report counts. Its answer also leaves through the
    // capture, so a report that changes nothing is not broadcast.
    changed = applyVideoProgress(j, stage, frac, error);
    return changed;
  });
  if (job && changed) {
    broadcastVideos(Json{{"progress", job->id},
                         {"stage", job->stage},
                         {"frac", job->frac},
                         {"status", std::string(job->status.text())}});
  }
  w.writeHeader(204);
}

// Reads a query value as a number, or 0 when it is missing, not finite or not a number to its last
// character: "1.5" gives 1.5, while "abc", "5x" and "inf" give 0.
double queryNumber(const Request& req, std::string_view name) {
  const std::string v = req.queryValue(name);
  if (v.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  return end == v.c_str() + v.size() && std::isfinite(d) ? d : 0;
}

// Streams the body into a part file, checks its size, syncs, closes and renames it, and only then
// marks the job done. Keep that order: a job marked done earlier could point at a file that is
// missing or half written.
void postFile(Request& req, ResponseWriter& w) {
  auto job = loadVideoJob(req.pathValue("id"));
  if (!job) {
    writeText(w, 404, "no such video");
    return;
  }
  const std::string target = videoFilePath(*job);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
  // A name of its own per upload: two uploads of one job never write into one file.
  const std::string part = target + "." + randomHex(6) + ".part";
  auto file = ReadWriteFile::open(part, 0644);
  if (!file) {
    writeText(w, 500, file.error().message());
    return;
  }
  // At most the cap and one byte more are read: one byte over tells a body too long.
  std::string buf(kUploadChunk, '\0');
  uint64_t got = 0;
  bool ok = true;
  while (got <= kUploadLimit) {
    // At exactly 300 MiB one more byte is still asked for. If it arrives, `got` passes the limit
    // and the loop ends; if the body is over, the read gives 0 and the upload stands.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), kUploadLimit + 1 - got));
    auto n = req.readBody(buf.data(), want);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    // The byte over the cap is counted but not written.
    if (got + *n <= kUploadLimit &&
        !file->writeAt(static_cast<int64_t>(got), std::string_view(buf.data(), *n))) {
      ok = false;
      break;
    }
    got += *n;
  }
  // The data is synced before the rename, so the final name does not appear ahead of its content.
  // A refused size skips the sync.
  if (ok && got >= kUploadMin && got <= kUploadLimit) ok = file->sync().has_value();
  // close() stands first so that it runs even when `ok` is already false.
  ok = file->close().has_value() && ok;
  if (!ok || got < kUploadMin || got > kUploadLimit) {
    std::filesystem::remove(part, ec);
    writeText(w, 400, "upload failed");
    return;
  }
  // Until here an earlier video at the target is untouched. When two uploads overlap, the one
  // renamed last stays.
  if (auto moved = renameFile(part, target); !moved) {
    std::filesystem::remove(part, ec);
    writeText(w, 500, moved.error().message());
    return;
  }
  const double secs = queryNumber(req, "secs");
  const double took = queryNumber(req, "took");
  const std::string codec = req.queryValue("video") + "/" + req.queryValue("audio");
  updateVideoJob(job->id, [&](VideoJob& j) {
    j.status = VideoStatus::kDone;
    j.stage.clear();
    j.frac = 1;
    j.file = target;
    j.error.clear();
    j.secs = secs;
    j.took = took;
    j.codec = codec;
    return true;
  });
  // The voices served the rendering alone and go once the MP4 is in place.
  std::filesystem::remove_all(videoVoiceDir(job->id), ec);
  logf("[video] made {} ({:.0f} s video in {:.0f} s)", fileName(target), secs, took);
  broadcastVideos(Json{{"changed", job->id}, {"done", true}});
  // Runs on its own detached thread, so the page's answer does not wait for the autopost work.
  startThread([] { autopostSoon(); }).detach();
  w.writeHeader(204);
}

// A voice number: digits only.
bool isVoiceNumber(std::string_view n) {
  // Accepts one to nine digits; "" and "-1" fail.
  if (n.empty() || n.size() > 9) return false;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void getVoice(Request& req, ResponseWriter& w) {
  auto name = videoJobName(req.pathValue("id"));
  std::string n = req.pathValue("n");
  if (size_t slash = n.find_last_of("/\\"); slash != std::string::npos) n.erase(0, slash + 1);
  if (!name || !isVoiceNumber(n)) {
    writeNotFound(w);
    return;
  }
  serveFile(req, w, videoVoiceDir(*name) + "/" + n + ".wav", "audio/wav");
}

void getImage(Request& req, ResponseWriter& w) {
  auto job = loadVideoJob(req.pathValue("id"));
  // Without a job the iterator is a mere placeholder; the next line tests `job` first, so it is
  // not compared.
  auto pic = job ? job->images.find(req.pathValue("key")) : decltype(job->images.end()){};
  if (!job || pic == job->images.end()) {
    writeNotFound(w);
    return;
  }
  // The empty type makes serveFile judge the picture by its bytes, whatever its file name says.
  serveFile(req, w, pic->second, "");
}

void getMP4(Request& req, ResponseWriter& w) {
  auto job = loadVideoJob(req.pathValue("id"));
  if (!job || job->file.empty()) {
    writeNotFound(w);
    return;
  }
  std::string disposition;
  // The presence of a value is what counts: download=0 also gives an attachment.
  if (!req.queryValue("download").empty()) {
    disposition = attachmentDisposition(fileName(job->file));
  }
  serveFile(req, w, job->file, "video/mp4", disposition);
}

void deleteVideo(Request& req, ResponseWriter& w) {
  auto name = videoJobName(req.pathValue("id"));
  if (!name) {
    w.writeHeader(204);
    return;
  }
  std::error_code ec;
  {
    // The same lock as in postNext. Without it, postNext could read the job, lose the file to this
    // delete and then save the record back.
    std::lock_guard lock(videoJobsLock());
    auto job = loadVideoJob(*name);
    // Only where the studio put it: after a workspace change the file is the owner's to keep.
    if (job && !job->file.empty() && job->file == videoFilePath(*job)) {
      std::filesystem::remove(job->file, ec);
    }
    // Removed even when the record could not be loaded, so a damaged job can still be deleted.
    std::filesystem::remove(videoJobsDir() + "/" + *name + ".json", ec);
  }
  std::filesystem::remove_all(videoVoiceDir(*name), ec);
  broadcastVideos(Json{{"changed", *name}});
  w.writeHeader(204);
}

// Requeues a job from whatever status it has. The stage and frac are left as they were, and an
// unknown id gets 204 too.
void postRetry(Request& req, ResponseWriter& w) {
  updateVideoJob(req.pathValue("id"), [](VideoJob& j) {
    j.status = VideoStatus::kQueued;
    j.error.clear();
    j.tries = 0;
    return true;
  });
  // Comes after the update, so the job is already queued when the video work is woken.
  kickVideos();
  w.writeHeader(204);
}

}  // namespace

// Paths under /api/video/job/{id} belong to the render page's work on a job; those under
// /api/video/{id} act on a video from the studio side.
void videoRoutes(RouteGroup& routes) {
  routes.handle("GET /api/videos", getVideos);
  routes.handle("POST /api/videos/make", postMake);
  routes.handle("POST /api/video/next", postNext);
  routes.handle("POST /api/video/worker", postWorker);
  routes.handle("POST /api/video/job/{id}/progress", postProgress);
  routes.handle("POST /api/video/job/{id}/file", postFile);
  routes.handle("GET /api/video/job/{id}/voice/{n}", getVoice);
  routes.handle("GET /api/video/job/{id}/image/{key}", getImage);
  routes.handle("GET /api/video/{id}/mp4", getMP4);
  routes.handle("DELETE /api/video/{id}", deleteVideo);
  routes.handle("POST /api/video/{id}/retry", postRetry);
}

}  // namespace tavrin
