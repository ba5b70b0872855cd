#include "fetch/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "fetch/dest_lock.h"
#include "fetch/download_internal.h"
#include "fetch/download_record.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/rw_file.h"
#include "store/data_dir.h"

namespace tavrin {

using namespace std::chrono_literals;
using download_internal::ContentRange;
using download_internal::DlState;
using download_internal::SegState;

namespace {

namespace fs = std::filesystem;

constexpr int kMaxAttempts = 12;
// Fresh starts of one call after the file changed upstream mid-way, before giving up.
constexpr int kMaxRestarts = 2;
constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kSpeedSamples = 8;

// What the range probe learned.
struct Probe {
  bool rangesOk = false;
  int64_t total = 0;
  // The answer's validators, for If-Range on later range requests.
  std::string etag;
  std::string lastModified;
};

// GETs bytes 0-0 of `url`. Ranges count as honoured only for a 206 whose Content-Range starts at
// byte 0; the body is never read. A probe that cannot be sent leaves everything unknown.
Probe probeRanges(const Context& ctx, const std::string& url, int64_t total,
                  std::chrono::milliseconds headerTimeout) {
  Probe p;
  p.total = total;
  HttpRequest req;
  req.url = url;
  req.headers = {{"Range", "bytes=0-0"}};
  req.headerTimeout = headerTimeout;
  HttpHandlers h;
  h.onHead = [](const HttpResponse&) { return false; };
  auto resp = httpClient().send(ctx, req, &h);
  if (!resp) return p;
  if (const std::string* v = resp->header("ETag")) p.etag = *v;
  if (const std::string* v = resp->header("Last-Modified")) p.lastModified = *v;
  const std::string* cr = resp->header("Content-Range");
  if (resp->status == 206 && cr) {
    auto parsed = download_internal::parseContentRange(*cr);
    p.rangesOk = parsed && parsed->first == 0;
  }
  if (p.total < 1) {
    if (cr) {
      size_t slash = cr->rfind('/');
      if (slash != std::string::npos && slash > 0) {
        int64_t n = 0;
        std::string_view tail = std::string_view(*cr).substr(slash + 1);
        auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
        if (ec == std::errc() && ptr == tail.data() + tail.size()) p.total = n;
      }
    } else if (resp->status == 200) {
      p.total = resp->contentLength;
    }
  }
  return p;
}

// Loads the resume state when it still describes this download.
std::optional<DlState> loadState(const std::string& path, const std::string& url, int64_t total,
                                 bool rangesOk, const std::string& digest) {
  // A state far larger than any download's segment list is not one of ours.
  constexpr uint64_t kMaxStateBytes = uint64_t{4} << 20;
  auto text = readRegularFileSized(path, 0, kMaxStateBytes);
  if (!text) return std::nullopt;
  auto st = download_internal::parseState(*text);
  if (!st || st->url != url || st->size != total) return std::nullopt;
  if (!rangesOk && st->segments.size() > 1) return std::nullopt;
  // A different digest means a different file behind the same URL and size: its bytes and ours
  // must not be mixed.
  if (!st->sha256.empty() && !digest.empty() && st->sha256 != digest) return std::nullopt;
  return st;
}

// The shared state of one download call: its workers and the watcher.
class Job {
 public:
  Job(const Context& parent, const std::string& url, const std::string& label, int64_t total,
      bool rangesOk, DlState state, std::string currentUrl, ReadWriteFile& file,
      const DownloadPace& pace)
      : url_(url),
        label_(label),
        total_(total),
        rangesOk_(rangesOk),
        ifRange_(rangesOk ? download_internal::ifRangeOf(state) : std::string()),
        pace_(pace),
        file_(file),
        state_(std::move(state)),
        currentUrl_(std::move(currentUrl)) {
    auto wc = withCancel(parent);
    ctx_ = wc.ctx;
    cancel_ = wc.cancel;
    int64_t sum = 0;
    for (const auto& s : state_.segments) sum += s.done;
    counter_ = sum;
  }

  // Runs the workers and reports progress until they have all ended. Returns the first worker
  // error, if any.
  std::optional<Error> run(Progress& progress, const std::string& statePath);

  ~Job() { cancel_(); }  // ends the child context's registration with the caller's

  int64_t counter() const { return counter_.load(); }
  // True when an answer showed that the file changed upstream: its bytes and ours must not mix.
  bool changed() const { return changed_.load(); }
  DlState stateCopy() {
    std::lock_guard lock(stateMu_);
    return state_;
  }

 private:
  void work(size_t k);
  // Result of one request for a segment.
  enum class Outcome { kComplete, kProgress, kFailed, kChanged, kStop };
  Outcome attempt(size_t k, int64_t pos, int64_t end, Error& why);
  // Writes buffered bytes at `at`, then counts them as done for segment k.
  bool flush(size_t k, int64_t at, std::string& buf);
  void fatal(Error e);
  void saveState(const std::string& path);

  // Fixed at construction:
  const std::string url_;
  const std::string label_;
  const int64_t total_;
  const bool rangesOk_;
  const std::string ifRange_;  // sent with every range request when not empty
  const DownloadPace pace_;
  ReadWriteFile& file_;  // positional writes only; safe to share
  Context ctx_;
  CancelFn cancel_;

  std::mutex stateMu_;
  DlState state_;  // guarded by stateMu_

  std::mutex urlMu_;
  std::string currentUrl_;  // guarded by urlMu_

  // Bytes written and counted, across all segments; read by the watcher.
  std::atomic<int64_t> counter_{0};
  // Set by any worker, read after they have all ended.
  std::atomic<bool> changed_{false};
  // The failed attempts of a worker that waits to try again (0: none waits); shown by the watcher
  // in place of a speed that no longer means anything.
  std::atomic<int> retrying_{0};
  std::mutex errMu_;
  std::optional<Error> firstError_;  // guarded by errMu_
};

void Job::fatal(Error e) {
  {
    std::lock_guard lock(errMu_);
    if (!firstError_) firstError_ = std::move(e);
  }
  cancel_();
}

bool Job::flush(size_t k, int64_t at, std::string& buf) {
  if (buf.empty()) return true;
  if (auto w = file_.writeAt(at, buf); !w) {
    fatal(w.error());
    return false;
  }
  auto n = static_cast<int64_t>(buf.size());
  counter_ += n;
  retrying_.store(0);
  {
    std::lock_guard lock(stateMu_);
    state_.segments[k].done += n;
  }
  buf.clear();
  return true;
}

Job::Outcome Job::attempt(size_t k, int64_t pos, int64_t end, Error& why) {
  std::string url;
  {
    std::lock_guard lock(urlMu_);
    url = currentUrl_;
  }
  bool single;
  {
    std::lock_guard lock(stateMu_);
    single = state_.segments.size() == 1;
  }
  HttpRequest req;
  req.url = url;
  req.headerTimeout = pace_.headerTimeout;
  req.maxBodyBytes = 0;
  req.lowSpeedBytes = pace_.lowSpeedBytes;
  req.lowSpeedTime = pace_.lowSpeedTime;
  if (rangesOk_) {
    req.headers = {{"Range", fmt::format("bytes={}-{}", pos, end)}};
    if (!ifRange_.empty()) req.headers.emplace_back("If-Range", ifRange_);
  }

  const int64_t startPos = pos;
  int64_t bufAt = pos;  // file offset of buf's first byte
  std::string buf;
  bool headSeen = false;
  bool accepted = false;
  bool changed = false;
  bool writeFailed = false;
  int status = 0;
  HttpHandlers h;
  h.onHead = [&](const HttpResponse& r) {
    headSeen = true;
    status = r.status;
    if (status == 206) {
      // Only bytes that start exactly where this range stands may go into the file.
      const std::string* crText = r.header("Content-Range");
      auto cr = crText ? download_internal::parseContentRange(*crText) : std::nullopt;
      changed = cr && cr->length >= 0 && cr->length != total_;
      accepted = !changed && cr && cr->first == pos;
    } else if (status == 200) {
      // A 200 to If-Range: the file is no longer the one the validator names, unless the answer
      // carries that same version (a server or cache that ignored the range this once: a failed
      // attempt, and the bytes so far stay).
      if (rangesOk_ && !ifRange_.empty()) {
        const std::string* etag = r.header("ETag");
        const std::string* date = r.header("Last-Modified");
        std::lock_guard lock(stateMu_);
        changed = !download_internal::sameVersion(state_, etag ? *etag : std::string_view(),
                                                  date ? *date : std::string_view());
      }
      accepted = !changed && pos == 0 && single;
    } else if (status == 416 && rangesOk_) {
      // A range the file does not hold: it is shorter than the one the segments describe.
      changed = true;
    }
    if (accepted) buf.reserve(kWriteBuffer);
    return accepted;
  };
  h.onBody = [&](std::string_view piece) {
    // Never past the range's end, whatever the server sends.
    auto room = static_cast<size_t>(end + 1 - pos);
    if (piece.size() > room) piece = piece.substr(0, room);
    while (!piece.empty()) {
      size_t take = std::min(piece.size(), kWriteBuffer - buf.size());
      buf.append(piece.substr(0, take));
      piece.remove_prefix(take);
      pos += static_cast<int64_t>(take);
      if (buf.size() == kWriteBuffer) {
        if (!flush(k, bufAt, buf)) {
          writeFailed = true;
          return false;
        }
        bufAt = pos;
      }
    }
    return pos <= end;
  };
  auto resp = httpClient().send(ctx_, req, &h);
  // Bytes that arrived before a break are good: keep them.
  if (!writeFailed && !flush(k, bufAt, buf)) writeFailed = true;
  if (writeFailed) return Outcome::kStop;
  if (ctx_.done()) return Outcome::kStop;
  if (!headSeen) {
    why = resp ? Error::unavailable("no answer") : resp.error();
    return Outcome::kFailed;
  }
  if (status == 401 || status == 403 || status == 410) {
    // An expired or refused signed link: ask the hub for a fresh one for every worker.
    if (auto r = resolve(ctx_, url_); r) {
      std::lock_guard lock(urlMu_);
      currentUrl_ = r->url;
    }
    why = Error::unavailable(fmt::format("HTTP {}", status));
    return Outcome::kFailed;
  }
  if (changed) return Outcome::kChanged;
  if (!accepted) {
    why = Error::unavailable(fmt::format("HTTP {} (range not honoured)", status));
    return Outcome::kFailed;
  }
  if (pos > end) return Outcome::kComplete;
  const bool stalled = !resp && resp.error().code() == ErrorCode::kDeadlineExceeded;
  if (pos > startPos) {
    why = resp ? Error::unavailable("answer ended early") : resp.error();
    return Outcome::kProgress;
  }
  // An answer that ends before its first byte counts as a failed attempt, so a broken server
  // ends in an error instead of a busy loop.
  why = stalled ? resp.error() : Error::unavailable("answer ended before any data");
  return Outcome::kFailed;
}

void Job::work(size_t k) {
  Error why;
  int attemptNo = 0;
  while (attemptNo < kMaxAttempts) {
    if (ctx_.done()) return;
    int64_t pos, end;
    {
      std::lock_guard lock(stateMu_);
      SegState& s = state_.segments[k];
      if (s.complete()) return;
      if (!rangesOk_ && s.done > 0) {
        // Without ranges the only way is from the first byte again.
        counter_ -= s.done;
        s.done = 0;
      }
      pos = s.start + s.done;
      end = s.end;
    }
    switch (attempt(k, pos, end, why)) {
      case Outcome::kComplete:
      case Outcome::kStop:
        return;
      case Outcome::kChanged:
        changed_ = true;
        cancel_();
        return;
      case Outcome::kProgress:
        // Without ranges a broken stream means starting over from byte 0: that is a failed
        // attempt, so a server that always cuts long answers ends in an error.
        if (!rangesOk_) break;
        // With ranges, ask for the rest at once.
        if (attemptNo == 0) attemptNo = 1;
        continue;
      case Outcome::kFailed:
        break;
    }
    auto wait = pace_.retryFirst + pace_.retryStep * attemptNo;
    retrying_.store(attemptNo + 1);
    if (!sleepFor(ctx_, wait)) return;
    ++attemptNo;
  }
  fatal(Error::unavailable(fmt::format("download of {} keeps failing: {}", label_, why.message())));
}

void Job::saveState(const std::string& path) {
  // The copy first: every byte it counts was written before it was taken, so after the sync
  // the state claims nothing that is not on disk.
  DlState copy = stateCopy();
  if (auto s = file_.sync(); !s) {
    logf("[download] saving {}: {}", path, s.error().message());
    return;
  }
  if (auto w = writeJSON(path, download_internal::stateToJSON(copy)); !w) {
    logf("[download] saving {}: {}", path, w.error().message());
  }
}

std::optional<Error> Job::run(Progress& progress, const std::string& statePath) {
  std::vector<size_t> open;
  {
    std::lock_guard lock(stateMu_);
    for (size_t k = 0; k < state_.segments.size(); ++k) {
      if (!state_.segments[k].complete()) open.push_back(k);
    }
  }
  Channel<int> ended(open.size() + 1);
  {
    std::vector<std::jthread> workers;
    for (size_t k : open) {
      workers.push_back(startJThread([this, k, &ended](std::stop_token) {
        work(k);
        ended.trySend(1);
      }));
    }
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, int64_t>> samples;
    auto lastSave = Clock::now();
    auto nextTick = Clock::now() + pace_.tick;
    size_t endedCount = 0;
    while (endedCount < open.size()) {
      if (ended.recvUntil(Context(), nextTick)) {
        ++endedCount;
        continue;
      }
      auto now = Clock::now();
      if (now < nextTick) continue;
      nextTick = now + pace_.tick;
      int64_t c = counter_.load();
      samples.emplace_back(now, c);
      if (samples.size() > kSpeedSamples) samples.pop_front();
      double speed = 0;
      if (samples.size() >= 2) {
        double secs =
            std::chrono::duration<double>(samples.back().first - samples.front().first).count();
        if (secs > 0)
          speed = static_cast<double>(samples.back().second - samples.front().second) / secs;
      }
      const int retry = retrying_.load();
      progress.set([&](ProgressState& p) {
        p.done = c;
        p.total = total_;
        p.speed = speed;
        if (speed > 0) p.eta = static_cast<int64_t>(static_cast<double>(total_ - c) / speed);
        p.item = label_;
        if (retry > 0) {
          p.item += fmt::format(" — connection lost, retrying ({} of {})", retry, kMaxAttempts);
          p.speed = 0;
          p.eta = 0;
        }
      });
      if (now - lastSave > pace_.saveEvery) {
        saveState(statePath);
        lastSave = now;
      }
    }
  }  // joins the workers
  std::lock_guard lock(errMu_);
  return firstError_;
}

// The inputs of one download call.
struct Call {
  const std::string& url;
  const std::string& dest;
  int64_t size;
  const std::string& label;
  const std::string& expected;  // the caller's digest, lowercase, or empty
  const DownloadPace& pace;
  bool keepRecord;
  std::string partPath;
  std::string statePath;
};

enum class Pass { kDone, kChanged };

// One go at the file: resolve, probe, resume or start, fetch, verify, rename. kChanged when the
// file changed upstream under the resumed or running ranges; the part files are then stale.
Result<Pass> fetchOnce(const Context& ctx, const Call& c, Progress& progress) {
  progress.set([&](ProgressState& p) {
    p.item = c.label;
    p.done = 0;
    p.total = c.size;
    p.speed = 0;
    p.eta = 0;
  });

  auto resolved = resolve(ctx, c.url);
  if (!resolved) return fail(resolved.error().wrap("can't reach " + hostOf(c.url)));
  int64_t total = resolved->length >= 1 ? resolved->length : c.size;
  if (c.size > 0 && total != c.size) {
    progress.logf("note: {} is {} bytes upstream (catalog said {})", c.label, total, c.size);
  }
  Probe probe = probeRanges(ctx, resolved->url, total, c.pace.headerTimeout);
  total = probe.total;
  if (total < 1) {
    return fail(Error::unavailable(fmt::format("couldn't tell how big {} is", c.label)));
  }
  const std::string digest = c.expected.empty() ? resolved->sha256 : c.expected;

  std::error_code ec;
  DlState state;
  if (auto loaded = loadState(c.statePath, c.url, total, probe.rangesOk, digest)) {
    state = std::move(*loaded);
  } else {
    state.url = c.url;
    state.size = total;
    state.sha256 = digest;
    state.segments = download_internal::splitRanges(total, probe.rangesOk);
    fs::remove(c.partPath, ec);
  }
  if (!probe.rangesOk && state.segments.size() == 1) state.segments[0].done = 0;
  if (state.sha256.empty()) state.sha256 = digest;
  if (state.etag.empty() && state.last_modified.empty()) {
    state.etag = probe.etag;
    state.last_modified = probe.lastModified;
  }

  auto opened = ReadWriteFile::open(c.partPath, 0644);
  if (!opened) return fail(opened.error());
  ReadWriteFile file = std::move(*opened);
  auto len = file.size();
  if (!len) return fail(len.error());
  if (*len != total) {
    // Bytes the state counts as done but the file does not hold must be fetched again.
    for (auto& s : state.segments) {
      if (*len > total)
        s.done = 0;
      else
        s.done = std::clamp<int64_t>(*len - s.start, 0, s.done);
    }
    if (auto r = file.reserve(total); !r) {
      return fail(r.error().wrap(
          fmt::format("not enough disk space for {} ({})", c.label, humanBytes(total))));
    }
  }

  Job job(ctx, c.url, c.label, total, probe.rangesOk, std::move(state), resolved->url, file,
          c.pace);
  std::optional<Error> workerErr = job.run(progress, c.statePath);
  int64_t got = job.counter();
  progress.set([&](ProgressState& p) { p.done = got; });
  // The workers have ended: the state is saved only once its bytes are on disk.
  auto synced = file.sync();
  if (synced) {
    if (auto w = writeJSON(c.statePath, download_internal::stateToJSON(job.stateCopy())); !w) {
      logf("[download] saving {}: {}", c.statePath, w.error().message());
    }
  }
  auto closed = file.close();
  if (workerErr) return fail(*workerErr);
  if (job.changed()) return Pass::kChanged;
  if (ctx.done()) return fail(*ctx.err());
  if (!synced) return fail(synced.error());
  if (!closed) return fail(closed.error());
  if (got < total) {
    return fail(Error::unavailable(fmt::format("download of {} incomplete", c.label)));
  }
  DlState final = job.stateCopy();
  if (!final.sha256.empty()) {
    progress.set([&](ProgressState& p) {
      p.item = "Verifying " + c.label;
      p.speed = 0;
      p.eta = 0;
    });
    auto sum = sha256File(ctx, c.partPath, &progress);
    if (!sum) return fail(sum.error());
    if (*sum != final.sha256) {
      fs::remove(c.partPath, ec);
      fs::remove(c.statePath, ec);
      return fail(Error::invalid(fmt::format(
          "{} failed its checksum — it was deleted, press Retry to download it again", c.label)));
    }
  }
  // The state goes last: after a failed rename the next call finds every range done and only
  // verifies and renames again.
  fs::rename(c.partPath, c.dest, ec);
  if (ec)
    return fail(Error::io(fmt::format("renaming {}: {}", c.partPath, lowerASCII(ec.message()))));
  if (c.keepRecord) {
    // Without the record the file is still whole; a caller whose size is out of date only
    // fetches it again.
    if (auto w = writeDownloadRecord(c.dest, total, final.sha256); !w) {
      logf("[download] saving the record of {}: {}", c.dest, w.error().message());
    }
  }
  fs::remove(c.statePath, ec);
  return Pass::kDone;
}

}  // namespace

Result<void> download(const Context& ctx, const std::string& url, const std::string& dest,
                      int64_t size, Progress& progress, const std::string& label,
                      const DownloadOptions& options) {
  DestLock lock(dest);
  if (!lock.acquire(ctx)) return fail(*ctx.err());
  std::error_code ec;
  std::string expected = lowerASCII(options.sha256);
  if (fs::is_regular_file(dest, ec)) {
    auto len = fs::file_size(dest, ec);
    if (!ec && (size <= 0 || static_cast<int64_t>(len) == size)) return {};
    // The hub's size wins over the caller's (an upload replaced since): a file this call or an
    // earlier one verified is complete all the same.
    if (matchesDownloadRecord(dest, expected)) return {};
  }
  if (!expected.empty() && !download_internal::isSha256Hex(expected)) {
    return fail(Error::invalid(fmt::format("checksum for {} is not a SHA-256", label)));
  }
  Call call{url,
            dest,
            size,
            label,
            expected,
            options.pace,
            options.keepRecord,
            dest + ".part",
            dest + ".part.json"};
  for (int restarts = 0;; ++restarts) {
    auto pass = fetchOnce(ctx, call, progress);
    if (!pass) return fail(pass.error());
    if (*pass == Pass::kDone) return {};
    fs::remove(call.partPath, ec);
    fs::remove(call.statePath, ec);
    if (restarts == kMaxRestarts) {
      return fail(Error::unavailable(
          fmt::format("download of {} keeps failing: the file keeps changing upstream", label)));
    }
    progress.logf("note: {} changed upstream, starting again", label);
  }
}

}  // namespace tavrin
