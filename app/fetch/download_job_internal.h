// The fetching part of one download pass: up to kRanges connections that take the missing pieces
// of the part file in file order, the resume state they keep current, and the watcher that
// reports progress and saves that state. With a PartHasher, every advance of the complete stretch
// from byte 0 goes to it. Used by download.cpp only. Thread-safe as documented per member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fetch/download.h"
#include "fetch/download_internal.h"
#include "fetch/part_hasher.h"
#include "fetch/progress.h"
#include "platform/rw_file.h"

namespace tavrin::download_internal {

// Failed attempts of one connection before the download gives up.
constexpr int kMaxAttempts = 12;

class Job {
 public:
  // `state` is the resume state to go on from; `currentUrl` the resolved link. `file` (sized to
  // `total`) and `hasher` (null without a digest) must outlive the Job.
  Job(const Context& parent, const std::string& url, const std::string& label, int64_t total,
      bool rangesOk, DlState state, std::string currentUrl, ReadWriteFile& file,
      const DownloadPace& pace, PartHasher* hasher);
  ~Job() { cancel_(); }  // ends the child context's registration with the caller's
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Runs the workers and reports progress until they have all ended. Returns the first worker
  // error, if any. Call once, from the owner's thread.
  std::optional<Error> run(Progress& progress, const std::string& statePath);

  // Bytes written and counted, across all segments.
  int64_t counter() const { return counter_.load(); }
  // True when an answer showed that the file changed upstream: its bytes and ours must not mix.
  bool changed() const { return changed_.load(); }
  DlState stateCopy() {
    std::lock_guard lock(stateMu_);
    return state_;
  }

 private:
  // Result of one request for a piece.
  enum class Outcome { kComplete, kProgress, kFailed, kChanged, kStop };
  // Takes pieces in file order and fetches them until none is left or the job stops.
  void work();
  // Fetches piece i, counting failed attempts in `attemptNo`; false when the worker must end.
  bool fetchPiece(size_t i, int& attemptNo);
  Outcome attempt(size_t i, int64_t pos, int64_t end, Error& why);
  // Writes buffered bytes at `at`, then counts them as written for piece i.
  bool flush(size_t i, int64_t at, std::string& buf);
  // After piece i changed: its segment's done and the complete stretch from byte 0.
  int64_t settleLocked(size_t i);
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
  PartHasher* const hasher_;
  Context ctx_;
  CancelFn cancel_;

  std::mutex stateMu_;
  // Guarded by stateMu_:
  DlState state_;
  std::vector<Piece> pieces_;    // what the segments miss, in file order
  size_t nextPiece_ = 0;         // the first piece no worker has taken
  std::vector<size_t> segOpen_;  // per segment: its first incomplete piece
  size_t frontPiece_ = 0;        // the first incomplete piece of the file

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

}  // namespace tavrin::download_internal
