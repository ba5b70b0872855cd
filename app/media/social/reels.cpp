/*
 * Publishes a finished video as an Instagram reel and records the outcome. postVideo is the outer
 * step: it marks the video and account as in progress, calls publishReel, then writes the log
 * entry and, on success, the link into the stored job. publishReel runs the exchange in a fixed
 * order: create a container, upload the file, poll until it is processed, publish, and ask for the
 * link. The set of pairs in progress is shared between threads, so that a pass can leave out what
 * another caller is publishing.
 */
#include "media/social/reels.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "media/phone/phone_send.h"
#include "media/social/graph.h"
#include "media/video/video_scripts.h"
#include "net/http_client.h"
#include "net/service_url.h"
#include "platform/fs.h"

namespace tavrin {
namespace {

constexpr size_t kUploadReplyMax = size_t{64} << 10;
constexpr std::chrono::seconds kUploadLimit{600};

Guarded<SocialPace>& paceSlot() {
  // Allocated once and never deleted, so threads still running while the process exits can go on
  // using it.
  static auto* p = new Guarded<SocialPace>();
  return *p;
}

// The (video, account) pairs postVideo is publishing.
struct Posting {
  // Guards `pairs`; it is held only for a lookup or a change, never during a request.
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> pairs;
};
Posting& posting() {
  static auto* p = new Posting;
  return *p;
}

// Keeps a pair in the shared set for as long as the object lives, so that each way out of
// postVideo, including an exception, clears it.
class PostingMark {
 public:
  PostingMark(std::string video, std::string account) : key_(std::move(video), std::move(account)) {
    std::lock_guard lock(posting().mu);
    fresh_ = posting().pairs.insert(key_).second;
  }
  ~PostingMark() {
    // If the pair was already there, another mark owns it. Erasing it here would make postingNow
    // say no while that other post is still running.
    if (!fresh_) return;
    std::lock_guard lock(posting().mu);
    posting().pairs.erase(key_);
  }
  PostingMark(const PostingMark&) = delete;
  PostingMark& operator=(const PostingMark&) = delete;

 private:
  std::pair<std::string, std::string> key_;
  bool fresh_ = false;
};

// A Graph object id as it may go into a path: 1 to 64 letters, digits and "_".
bool isGraphID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

Result<void> upload(const Context& ctx, const std::string& url, std::string bytes,
                    const std::string& token) {
  HttpRequest req{.method = "POST", .url = url};
  // The size has to be read before the bytes are moved into the body below; afterwards `bytes` no
  // longer holds the video.
  req.headers = {{"Authorization", "OAuth " + token},
                 {"offset", "0"},
                 {"file_size", std::to_string(bytes.size())},
                 {"Content-Type", "application/octet-stream"}};
  req.body = std::move(bytes);
  req.timeout = kUploadLimit;
  req.maxBodyBytes = 0;
  std::string reply;
  HttpHandlers handlers{.onHead = nullptr, .onBody = [&](std::string_view piece) {
                          reply.append(piece.substr(0, kUploadReplyMax - reply.size()));
                          return reply.size() < kUploadReplyMax;
                        }};
  auto r = httpClient().send(ctx, req, &handlers);
  if (!r) return fail(r.error().code(), "upload failed: " + r.error().message());
  // A good status isn't enough: the reply must also contain "true". A 200 answer without it counts
  // as a refusal, and the message then leaves out the status.
  if (r->status >= 300 || reply.find("true") == std::string::npos) {
    logf("[social] the video upload was refused: HTTP {}: {}", r->status, cutWhole(reply, 200));
    std::string text = "Instagram didn't take the video upload";
    if (r->status >= 300) text += fmt::format(" (HTTP {})", r->status);
    return fail(ErrorCode::kUnavailable, text);
  }
  return {};
}

// Writes one log entry for an attempt, with either a link or an error filled in. The schedule's
// spacing and the rest after a failure are worked out from these entries.
void recordAttempt(const VideoJob& job, const SocialAccount& account, const std::string& link,
                   const std::string& error) {
  auto saved = updateSocial([&](SocialState& s) {
    s.log.push_back({.video = job.id,
                     .account = account.id,
                     .link = link,
                     .error = error,
                     .time = static_cast<int64_t>(unixNow())});
    return true;
  });
  (void)saved;  // logged by the store
}

std::string joinBlank(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The caption within kCaptionMax characters: clipText adds "…" (and may close a "*") after its
// cut, so the cut leaves room for them.
std::string fitCaption(const std::string& caption) {
  if (countChars(caption) <= kCaptionMax) return caption;
  // At kCaptionMax - 1 the added "…" takes the last free place. If a closing "*" is added as well,
  // the result is one too long and the next round cuts at kCaptionMax - 2.
  for (size_t n = kCaptionMax - 1;; --n) {
    std::string clipped = clipText(caption, n);
    if (countChars(clipped) <= kCaptionMax) return clipped;
  }
}

}  // namespace

SocialPace socialPace() { return paceSlot().get(); }

void setSocialPaceForTest(const SocialPace& pace) { paceSlot().set(pace); }

// The script's caption comes first; if it is blank, the title is used without its stars. A title
// "Why *Candles*" with the hashtags #a and #b gives "Why Candles", an empty line, then "#a #b".
std::string captionFor(const VideoJob& job) {
  std::string caption(trimSpace(job.script.caption));
  if (caption.empty()) {
    for (char c : job.title) {
      if (c != '*') caption += c;
    }
  }
  if (!job.script.hashtags.empty()) caption += "\n\n" + joinBlank(job.script.hashtags);
  return caption;
}

Result<std::string> publishReel(const Context& ctx, const std::string& path,
                                const std::string& caption, bool aiLabel,
                                const SocialAccount& account) {
  // Read before anything is created, so a file that can't be read leaves no unused container
  // behind.
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error());
  GraphParams params{
      {"media_type", "REELS"}, {"upload_type", "resumable"}, {"caption", fitCaption(caption)}};
  if (aiLabel) params["is_ai_generated"] = "true";
  Json container;
  if (auto made =
          graphCall(ctx, "POST", "/" + account.id + "/media", params, account.token, &container);
      !made) {
    return fail(made.error());
  }
  std::string id, uri;
  readString(container, "id", id);
  readString(container, "uri", uri);
  // Without an id there is nothing to upload into or to wait for: fail before the upload rather
  // than send the whole video and poll for nothing.
  if (!isGraphID(id)) {
    logf("[social] a media container answer without a usable id: {}",
         cutWhole(toJSON(container), 300));
    return fail(ErrorCode::kUnavailable, "Instagram didn't start the upload (no container id)");
  }
  // The address in the reply is preferred; it is built from the id, already checked above, only
  // when the reply has none.
  if (uri.empty()) {
    uri = serviceBase("RUPLOAD") + "/ig-api-upload/" + std::string(kGraphVersion) + "/" + id;
  }
  if (auto sent = upload(ctx, uri, std::move(*bytes), account.token); !sent) {
    return fail(sent.error());
  }
  const SocialPace pace = socialPace();
  // The time allowed for processing starts after the upload, so a slow upload doesn't use it up.
  const auto deadline = steadyNow() + pace.processing;
  for (;;) {
    Json status;
    if (auto got = graphCall(ctx, "GET", "/" + id, {{"fields", "status_code,status"}},
                             account.token, &status);
        !got) {
      return fail(got.error());
    }
    std::string code, text;
    readString(status, "status_code", code);
    readString(status, "status", text);
    if (code == "FINISHED") break;
    if (code == "ERROR" || code == "EXPIRED") {
      return fail(ErrorCode::kUnavailable, "Instagram couldn't process the video: " + text);
    }
    // Tested after the status, so there is at least one request, and a video that is found
    // finished late is still published.
    if (steadyNow() >= deadline) {
      return fail(ErrorCode::kDeadlineExceeded,
                  "Instagram is still processing the video; it will be tried again later");
    }
    // Sleeping ends early when the context does, and the caller then gets the context's own error.
    if (!sleepFor(ctx, pace.poll)) return fail(ctx.err().value_or(Error::canceled()));
  }
  Json published;
  if (auto done = graphCall(ctx, "POST", "/" + account.id + "/media_publish", {{"creation_id", id}},
                            account.token, &published);
      !done) {
    return fail(done.error());
  }
  std::string mediaID, link;
  readString(published, "id", mediaID);
  Json media;
  // The reel is already public at this point, so a failed lookup must not become an error. It
  // would be logged as a failed post, and the schedule would publish the same video again after
  // its rest. The profile address stands in for the missing link.
  if (isGraphID(mediaID) &&
      graphCall(ctx, "GET", "/" + mediaID, {{"fields", "permalink"}}, account.token, &media)) {
    readString(media, "permalink", link);
  }
  if (link.empty()) link = instagramProfile(account.username);
  return link;
}

Result<std::string> postVideo(const Context& ctx, const VideoJob& job,
                              const SocialAccount& account) {
  // Lives until the function returns, so the pair stays marked until the link is stored in the
  // job. There is no gap in which a pass would see the video as neither in progress nor posted.
  PostingMark mark(job.id, account.id);
  // Starts as the error for a missing file and is replaced only when the file is found and
  // publishReel has run.
  Result<std::string> link = fail(ErrorCode::kNotFound, "the video file is missing");
  std::error_code ec;
  // With `ec` the check doesn't throw; a path that can't be examined is treated as missing.
  if (!job.file.empty() && std::filesystem::exists(job.file, ec)) {
    const bool label = !loadSocial().autopost.no_ai_label;
    link = publishReel(ctx, job.file, captionFor(job), label, account);
  }
  if (!link) {
    recordAttempt(job, account, "", link.error().message());
    logf("[social] posting {} to @{} failed: {}", quoteQ(job.title), account.username,
         link.error().message());
    return link;
  }
  recordAttempt(job, account, *link, "");
  // Changes the stored job, not the caller's `job`, which keeps its old posts. The account's id is
  // the key by which this video is later known to be posted there.
  updateVideoJob(job.id, [&](VideoJob& j) {
    j.posts[account.id] = *link;
    return true;
  });
  logf("[social] posted {} to @{}: {}", quoteQ(job.title), account.username, *link);
  // Sent after the job is updated, so a listener that reloads it on this message can find the new
  // link.
  broadcastVideos(Json{{"changed", job.id}, {"posted", *link}});
  return link;
}

// The answer holds only for the moment of the call, since a post can begin or end as soon as the
// lock is released.
bool postingNow(const std::string& video, const std::string& account) {
  std::lock_guard lock(posting().mu);
  return posting().pairs.contains({video, account});
}

}  // namespace tavrin
