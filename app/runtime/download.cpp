#include "runtime/download.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/data_dir.h"
#include "core/log.h"
#include "core/thread_start.h"
#include "platform/rw_file.h"
#include "runtime/download_internal.h"
#include "runtime/http_client.h"

namespace tavrin {

using namespace std::chrono_literals;
using download_internal::ContentRange;
using download_internal::DlState;
using download_internal::SegState;

namespace {

namespace fs = std::filesystem;

constexpr int kMaxAttempts = 12;
constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kSpeedSamples = 8;

// What the range probe learned.
struct Probe {
  bool rangesOk = false;
  int64_t total = 0;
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
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto st = download_internal::parseState(*text);
  if (!st || st->url != url || st->size != total) return std::nullopt;
  if (!rangesOk && st->segments.size() > 1) return std::nullopt;
  // A different digest means a different file behind the same URL and size: its bytes and ours
  // must not be mixed.
  if (!st->sha256.empty() && !digest.empty() && st->sha256 != digest) return std::nullopt;
  return st;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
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
  DlState stateCopy() {
    std::lock_guard lock(stateMu_);
    return state_;
  }

 private:
  void work(size_t k);
  // Result of one request for a segment.
  enum class Outcome { kComplete, kProgress, kFailed, kStop };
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
  if (rangesOk_) req.headers = {{"Range", fmt::format("bytes={}-{}", pos, end)}};

  const int64_t startPos = pos;
  int64_t bufAt = pos;  // file offset of buf's first byte
  std::string buf;
  bool headSeen = false;
  bool accepted = false;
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
      accepted = cr && cr->first == pos && (cr->length < 0 || cr->length == total_);
    } else if (status == 200) {
      accepted = pos == 0 && single;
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
  if (!accepted) {
    why = Error::unavailable(fmt::format("HTTP {} (range not honoured)", status));
    return Outcome::kFailed;
  }
  if (pos > end) return Outcome::kComplete;
  if (pos > startPos) return Outcome::kProgress;
  // An answer that ends before its first byte counts as a failed attempt, so a broken server
  // ends in an error instead of a busy loop.
  why = Error::unavailable("answer ended before any data");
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
      case Outcome::kProgress:
        // A stream that broke off after some data: ask for the rest at once.
        if (attemptNo == 0) attemptNo = 1;
        continue;
      case Outcome::kFailed:
        break;
    }
    auto wait = pace_.retryFirst + pace_.retryStep * attemptNo;
    if (!sleepFor(ctx_, wait)) return;
    ++attemptNo;
  }
  fatal(Error::unavailable(fmt::format("download of {} keeps failing: {}", label_, why.message())));
}

void Job::saveState(const std::string& path) {
  DlState copy = stateCopy();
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
        double secs = std::chrono::duration<double>(samples.back().first - samples.front().first)
                          .count();
        if (secs > 0) speed = static_cast<double>(samples.back().second - samples.front().second) / secs;
      }
      progress.set([&](ProgressState& p) {
        p.done = c;
        p.total = total_;
        p.speed = speed;
        if (speed > 0) p.eta = static_cast<int64_t>(static_cast<double>(total_ - c) / speed);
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

}  // namespace

Result<void> download(const Context& ctx, const std::string& url, const std::string& dest,
                      int64_t size, Progress& progress, const std::string& label,
                      const DownloadOptions& options) {
  std::error_code ec;
  if (fs::is_regular_file(dest, ec)) {
    auto len = fs::file_size(dest, ec);
    if (!ec && (size <= 0 || static_cast<int64_t>(len) == size)) return {};
  }
  std::string expected = lower(options.sha256);
  if (!expected.empty() && !download_internal::isSha256Hex(expected)) {
    return fail(Error::invalid(fmt::format("checksum for {} is not a SHA-256", label)));
  }
  const std::string partPath = dest + ".part";
  const std::string statePath = dest + ".part.json";
  progress.set([&](ProgressState& p) {
    p.item = label;
    p.done = 0;
    p.total = size;
    p.speed = 0;
    p.eta = 0;
  });

  auto resolved = resolve(ctx, url);
  if (!resolved) return fail(resolved.error().wrap("can't reach " + hostOf(url)));
  int64_t total = resolved->length >= 1 ? resolved->length : size;
  if (size > 0 && total != size) {
    progress.logf("note: {} is {} bytes upstream (catalog said {})", label, total, size);
  }
  Probe probe = probeRanges(ctx, resolved->url, total, options.pace.headerTimeout);
  total = probe.total;
  if (total < 1) return fail(Error::unavailable(fmt::format("couldn't tell how big {} is", label)));
  const std::string digest = expected.empty() ? resolved->sha256 : expected;

  DlState state;
  if (auto loaded = loadState(statePath, url, total, probe.rangesOk, digest)) {
    state = std::move(*loaded);
  } else {
    state.url = url;
    state.size = total;
    state.sha256 = digest;
    state.segments = download_internal::splitRanges(total, probe.rangesOk);
    fs::remove(partPath, ec);
  }
  if (!probe.rangesOk && state.segments.size() == 1) state.segments[0].done = 0;
  if (state.sha256.empty()) state.sha256 = digest;

  auto opened = ReadWriteFile::open(partPath, 0644);
  if (!opened) return fail(opened.error());
  ReadWriteFile file = std::move(*opened);
  auto len = file.size();
  if (!len) return fail(len.error());
  if (*len != total) {
    // Bytes the state counts as done but the file does not hold must be fetched again.
    for (auto& s : state.segments) {
      if (*len > total) s.done = 0;
      else s.done = std::clamp<int64_t>(*len - s.start, 0, s.done);
    }
    if (auto r = file.reserve(total); !r) {
      return fail(r.error().wrap(
          fmt::format("not enough disk space for {} ({})", label, humanBytes(total))));
    }
  }

  Job job(ctx, url, label, total, probe.rangesOk, std::move(state), resolved->url, file,
          options.pace);
  std::optional<Error> workerErr = job.run(progress, statePath);
  if (auto w = writeJSON(statePath, download_internal::stateToJSON(job.stateCopy())); !w) {
    logf("[download] saving {}: {}", statePath, w.error().message());
  }
  int64_t got = job.counter();
  progress.set([&](ProgressState& p) { p.done = got; });
  auto synced = file.sync();
  auto closed = file.close();
  if (workerErr) return fail(*workerErr);
  if (ctx.done()) return fail(*ctx.err());
  if (!synced) return fail(synced.error());
  if (!closed) return fail(closed.error());
  if (got < total) {
    return fail(Error::unavailable(fmt::format("download of {} incomplete", label)));
  }
  DlState final = job.stateCopy();
  if (!final.sha256.empty()) {
    progress.set([&](ProgressState& p) {
      p.item = "Verifying " + label;
      p.speed = 0;
      p.eta = 0;
    });
    auto sum = sha256File(ctx, partPath, &progress);
    if (!sum) return fail(sum.error());
    if (*sum != final.sha256) {
      fs::remove(partPath, ec);
      fs::remove(statePath, ec);
      return fail(Error::invalid(fmt::format(
          "{} failed its checksum — it was deleted, press Retry to download it again", label)));
    }
  }
  fs::remove(statePath, ec);
  fs::rename(partPath, dest, ec);
  if (ec) return fail(Error::io(fmt::format("renaming {}: {}", partPath, lower(ec.message()))));
  return {};
}

}  // namespace tavrin
