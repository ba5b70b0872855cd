#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "fetch/download_job_internal.h"
#include "net/http_client.h"
#include "store/data_dir.h"

namespace tavrin::download_internal {

using namespace std::chrono_literals;

namespace {

constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kSpeedSamples = 8;

}  // namespace

Job::Job(const Context& parent, const std::string& url, const std::string& label, int64_t total,
         bool rangesOk, DlState state, std::string currentUrl, ReadWriteFile& file,
         const DownloadPace& pace, PartHasher* hasher)
    : url_(url),
      label_(label),
      total_(total),
      rangesOk_(rangesOk),
      ifRange_(rangesOk ? ifRangeOf(state) : std::string()),
      pace_(pace),
      file_(file),
      hasher_(hasher),
      state_(std::move(state)),
      currentUrl_(std::move(currentUrl)) {
  auto wc = withCancel(parent);
  ctx_ = wc.ctx;
  cancel_ = wc.cancel;
  int64_t sum = 0;
  for (const auto& s : state_.segments) sum += s.done;
  counter_ = sum;
  // Without ranges the one segment is fetched whole; with ranges the pieces keep the hasher close
  // behind the connections.
  pieces_ =
      splitPieces(state_.segments, rangesOk_ && state_.segments.size() > 1 ? pace_.pieceBytes : 0);
  segOpen_.assign(state_.segments.size(), 0);
  for (size_t i = pieces_.size(); i-- > 0;) segOpen_[pieces_[i].seg] = i;
}

void Job::fatal(Error e) {
  {
    std::lock_guard lock(errMu_);
    if (!firstError_) firstError_ = std::move(e);
  }
  cancel_();
}

int64_t Job::settleLocked(size_t i) {
  const size_t k = pieces_[i].seg;
  size_t& open = segOpen_[k];
  while (open < pieces_.size() && pieces_[open].seg == k && pieces_[open].complete()) ++open;
  SegState& s = state_.segments[k];
  if (open < pieces_.size() && pieces_[open].seg == k) {
    s.done = pieces_[open].start + pieces_[open].written - s.start;
  } else {
    s.done = s.end - s.start + 1;
  }
  while (frontPiece_ < pieces_.size() && pieces_[frontPiece_].complete()) ++frontPiece_;
  if (frontPiece_ == pieces_.size()) return total_;
  return pieces_[frontPiece_].start + pieces_[frontPiece_].written;
}

bool Job::flush(size_t i, int64_t at, std::string& buf) {
  if (buf.empty()) return true;
  if (auto w = file_.writeAt(at, buf); !w) {
    fatal(w.error());
    return false;
  }
  auto n = static_cast<int64_t>(buf.size());
  counter_ += n;
  retrying_.store(0);
  int64_t complete;
  {
    std::lock_guard lock(stateMu_);
    pieces_[i].written += n;
    complete = settleLocked(i);
  }
  // Outside the state lock: one lock at a time.
  if (hasher_) hasher_->advance(complete);
  buf.clear();
  return true;
}

Job::Outcome Job::attempt(size_t i, int64_t pos, int64_t end, Error& why) {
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
      auto cr = crText ? parseContentRange(*crText) : std::nullopt;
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
        changed = !sameVersion(state_, etag ? *etag : std::string_view(),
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
        if (!flush(i, bufAt, buf)) {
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
  if (!writeFailed && !flush(i, bufAt, buf)) writeFailed = true;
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

void Job::work() {
  // A connection's failed attempts count across the pieces it takes, as they did across its one
  // segment: a server that keeps failing ends the download as soon as before.
  int attemptNo = 0;
  for (;;) {
    size_t i;
    {
      std::lock_guard lock(stateMu_);
      if (nextPiece_ == pieces_.size()) return;
      i = nextPiece_++;
    }
    if (!fetchPiece(i, attemptNo)) return;
  }
}

bool Job::fetchPiece(size_t i, int& attemptNo) {
  Error why;
  while (attemptNo < kMaxAttempts) {
    if (ctx_.done()) return false;
    int64_t pos, end;
    bool restarted = false;
    {
      std::lock_guard lock(stateMu_);
      Piece& p = pieces_[i];
      if (p.complete()) return true;
      if (!rangesOk_ && p.written > 0) {
        // Without ranges the only way is from the first byte again.
        counter_ -= p.written;
        p.written = 0;
        settleLocked(i);
        restarted = true;
      }
      pos = p.start + p.written;
      end = p.end;
    }
    // Before the first byte is written again.
    if (restarted && hasher_) hasher_->restart();
    switch (attempt(i, pos, end, why)) {
      case Outcome::kComplete:
        return true;
      case Outcome::kStop:
        return false;
      case Outcome::kChanged:
        changed_ = true;
        cancel_();
        return false;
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
    if (!sleepFor(ctx_, wait)) return false;
    ++attemptNo;
  }
  // The last attempt's code goes with it: a PC that went offline reads as such.
  fatal(why.wrap(fmt::format("download of {} keeps failing", label_)));
  return false;
}

void Job::saveState(const std::string& path) {
  // The copy first: every byte it counts was written before it was taken, so after the sync
  // the state claims nothing that is not on disk.
  DlState copy = stateCopy();
  if (auto s = file_.sync(); !s) {
    logf("[download] saving {}: {}", path, s.error().message());
    return;
  }
  if (auto w = writeJSON(path, stateToJSON(copy)); !w) {
    logf("[download] saving {}: {}", path, w.error().message());
  }
}

std::optional<Error> Job::run(Progress& progress, const std::string& statePath) {
  size_t workerCount;
  {
    std::lock_guard lock(stateMu_);
    // One connection for a single segment; up to kRanges otherwise.
    workerCount = state_.segments.size() == 1
                      ? std::min<size_t>(pieces_.size(), 1)
                      : std::min<size_t>(pieces_.size(), static_cast<size_t>(kRanges));
  }
  // A resumed download hashes the part it keeps while the rest comes.
  if (hasher_) hasher_->advance(completePrefix(stateCopy().segments));
  Channel<int> ended(workerCount + 1);
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < workerCount; ++w) {
      workers.push_back(startJThread([this, &ended](std::stop_token) {
        work();
        ended.trySend(1);
      }));
    }
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, int64_t>> samples;
    auto lastSave = Clock::now();
    auto nextTick = Clock::now() + pace_.tick;
    size_t endedCount = 0;
    while (endedCount < workerCount) {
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

}  // namespace tavrin::download_internal
