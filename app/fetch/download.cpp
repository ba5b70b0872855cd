#include "fetch/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "fetch/dest_lock.h"
#include "fetch/download_internal.h"
#include "fetch/download_job_internal.h"
#include "fetch/download_record.h"
#include "fetch/part_hasher.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/rw_file.h"
#include "store/data_dir.h"

namespace tavrin {

using namespace std::chrono_literals;
using download_internal::DlState;
using download_internal::Job;

namespace {

namespace fs = std::filesystem;

// Fresh starts of one call after the file changed upstream mid-way, before giving up.
constexpr int kMaxRestarts = 2;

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

  // With a digest the file is hashed while it comes; the hasher reads through `file`, which
  // stays open until it is done.
  std::optional<PartHasher> hasher;
  if (!state.sha256.empty()) hasher.emplace(file, c.partPath, total);
  Job job(ctx, c.url, c.label, total, probe.rangesOk, std::move(state), resolved->url, file, c.pace,
          hasher ? &*hasher : nullptr);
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
  if (workerErr) return fail(*workerErr);
  if (job.changed()) return Pass::kChanged;
  if (ctx.done()) return fail(*ctx.err());
  if (!synced) return fail(synced.error());
  if (got < total) {
    return fail(Error::unavailable(fmt::format("download of {} incomplete", c.label)));
  }
  DlState final = job.stateCopy();
  std::optional<Result<std::string>> sum;
  if (hasher) {
    progress.set([&](ProgressState& p) {
      p.item = "Verifying " + c.label;
      p.speed = 0;
      p.eta = 0;
    });
    sum = hasher->finish(ctx, &progress);
  }
  if (auto closed = file.close(); !closed) return fail(closed.error());
  if (sum) {
    if (!*sum) return fail(sum->error());
    if (**sum != final.sha256) {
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
