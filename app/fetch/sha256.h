// Sha256: an incremental SHA-256 (OpenSSL's, which uses the CPU's SHA instructions where it has
// them) with its digest as 64 lowercase hex characters. `sha256File` of download.h and the
// downloader's PartHasher feed it. Not thread-safe: one owner at a time; movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "fetch/progress.h"

namespace tavrin {

// Bytes read and hashed per step; the progress of a hash is reported every kHashReportEvery.
constexpr size_t kHashBlock = 4 << 20;
constexpr int64_t kHashReportEvery = 256LL << 20;

// After a step took the hashed count from `before` to `now` of `total`: sets `progress`'s done
// and total when the count passed another multiple of kHashReportEvery. `progress` may be null.
void reportHashed(Progress* progress, int64_t before, int64_t now, int64_t total);

class Sha256 {
 public:
  // Starts an empty digest. A digest that cannot be started fails its first update or finish
  // with "sha-256: cannot start a digest".
  Sha256();

  // Adds `n` bytes. Errors: "sha-256: digest update failed" (or the start failure).
  [[nodiscard]] Result<void> update(const void* data, size_t n);

  // The digest of everything added, as 64 lowercase hex characters. Call once.
  [[nodiscard]] Result<std::string> finish();

 private:
  struct Free {
    void operator()(void* md) const;
  };
  std::unique_ptr<void, Free> md_;  // an EVP_MD_CTX; null when it could not be started
};

}  // namespace tavrin
