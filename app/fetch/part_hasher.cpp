#include "fetch/part_hasher.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/thread_start.h"

namespace tavrin {

PartHasher::PartHasher(const ReadWriteFile& file, std::string path, int64_t total)
    : file_(file), path_(std::move(path)), total_(total), buf_(new char[kHashBlock]) {
  thread_ = startJThread([this](std::stop_token stop) { loop(std::move(stop)); });
}

PartHasher::~PartHasher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PartHasher::advance(int64_t complete) {
  {
    std::lock_guard lock(mu_);
    if (complete <= complete_) return;
    complete_ = std::min(complete, total_);
  }
  wake_.notify_one();
}

void PartHasher::restart() {
  {
    std::lock_guard lock(mu_);
    complete_ = 0;
    ++generation_;
  }
  wake_.notify_one();
}

Result<void> PartHasher::step(int64_t upto) {
  const auto n = static_cast<size_t>(std::min<int64_t>(upto - hashed_, kHashBlock));
  auto got = file_.readAt(hashed_, buf_.get(), n);
  if (!got) return fail(got.error());
  // The file was sized in full before the first byte came: a short read means it was cut.
  if (*got < n) return fail(Error::io(fmt::format("reading {}: the file is shorter", path_)));
  if (auto u = sha_.update(buf_.get(), n); !u) return fail(u.error());
  hashed_ += static_cast<int64_t>(n);
  return {};
}

bool PartHasher::startOverIfRestartedLocked() {
  if (generation_ == hashedGeneration_) return false;
  sha_ = Sha256();
  hashed_ = 0;
  hashedGeneration_ = generation_;
  return true;
}

void PartHasher::loop(std::stop_token stop) {
  for (;;) {
    int64_t upto = 0;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop,
                      [&] { return generation_ != hashedGeneration_ || complete_ > hashed_; })) {
        return;
      }
      if (startOverIfRestartedLocked()) continue;
      upto = complete_;
    }
    // Read and hash outside the lock, so advance never waits for the disk. A restart that comes
    // meanwhile may leave this block mixing old and new bytes: the next round drops it with the
    // rest.
    if (auto r = step(upto); !r) {
      err_ = r.error();
      return;
    }
  }
}

Result<std::string> PartHasher::finish(const Context& ctx, Progress* progress) {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (err_) return fail(*err_);
  {
    std::lock_guard lock(mu_);
    startOverIfRestartedLocked();
  }
  while (hashed_ < total_) {
    if (ctx.done()) return fail(*ctx.err());
    const int64_t before = hashed_;
    if (auto r = step(total_); !r) return fail(r.error());
    reportHashed(progress, before, hashed_, total_);
  }
  return sha_.finish();
}

}  // namespace tavrin
