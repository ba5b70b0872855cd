// PartHasher: the SHA-256 of a download's part file, computed while the download fills it. The
// download says how long the complete stretch from byte 0 is (`advance`); a thread of its own
// reads that stretch back (from the page cache, as it was just written) and hashes it in order,
// so that when the last byte arrives little is left to hash. `finish` hashes the rest and gives
// the digest. Thread-safe: advance and restart may come from any thread; finish from the owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "fetch/progress.h"
#include "fetch/sha256.h"
#include "platform/rw_file.h"

namespace tavrin {

class PartHasher {
 public:
  // Starts the hashing thread over `file`, `total` bytes long; `path` names it in errors.
  // REQUIRES: `file` stays open for reads until finish has returned or this object is gone.
  PartHasher(const ReadWriteFile& file, std::string path, int64_t total);
  // Stops the thread (after the block in hand) and joins it.
  ~PartHasher();
  PartHasher(const PartHasher&) = delete;
  PartHasher& operator=(const PartHasher&) = delete;

  // Bytes [0, complete) of the file are final and may be hashed. A smaller value than an earlier
  // one changes nothing.
  void advance(int64_t complete);

  // The file is written again from byte 0: what was hashed is dropped and the complete stretch is
  // empty until the next advance. Call before the new bytes are written.
  void restart();

  // Hashes what the thread has not, up to `total`, in this thread, and returns the digest (64
  // lowercase hex characters). With `progress`, sets its done and total each time the hashed
  // count passes another multiple of 256 MiB. Errors: a read error of the file ("reading <path>:
  // ..."), the Context's error (checked before every read). Call once.
  // REQUIRES: the whole file is final.
  [[nodiscard]] Result<std::string> finish(const Context& ctx, Progress* progress);

 private:
  void loop(std::stop_token stop);
  // Hashes the next block of at most `upto` - hashed_ bytes.
  [[nodiscard]] Result<void> step(int64_t upto);
  // After a restart, drops what was hashed and starts again from byte 0; true when it did.
  // REQUIRES: mu_ held.
  bool startOverIfRestartedLocked();

  // Fixed at construction:
  const ReadWriteFile& file_;
  const std::string path_;
  const int64_t total_;
  const std::unique_ptr<char[]> buf_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  // Guarded by mu_:
  int64_t complete_ = 0;
  uint64_t generation_ = 0;  // counts restarts

  // The thread's own until finish has joined it:
  Sha256 sha_;
  int64_t hashed_ = 0;
  uint64_t hashedGeneration_ = 0;  // the generation sha_ and hashed_ belong to
  std::optional<Error> err_;       // a read or digest error; the thread stopped at it

  std::jthread thread_;  // last: joins before the members it uses go
};

}  // namespace tavrin
