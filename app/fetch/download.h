// Big-file downloads: `download` fetches a URL into a file, resuming after a restart from
// <dest>.part and <dest>.part.json, over six parallel connections for files above 64 MiB,
// surviving expiring signed links, checking the SHA-256 the model hub announces (or the caller
// gives) while the bytes come, and putting only a complete, verified file under its final name.
// Also `resolve` (where a URL really leads and what the hub says about it), `sha256File`, `hostOf`
// and `humanBytes`. Thread-safe: calls are independent, except that a call waits while another call
// of this process is fetching into the same dest.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "fetch/progress.h"

namespace tavrin {

// What a URL leads to.
struct Resolved {
  std::string url;     // the final URL (the last redirect target)
  int64_t length = 0;  // bytes; 0 or less when unknown
  std::string sha256;  // the hub's digest (64 lowercase hex) or empty
};

// Follows up to five redirects of `url` with HEAD requests (60 s limit, redirects not followed by
// the client), taking the digest from X-Linked-Etag and the length from X-Linked-Size when the hub
// sends them. A 4xx after a redirect still resolves (storage hosts that refuse HEAD on signed
// links). Errors: the transport error; "<url>: HTTP <status>"; "too many redirects"; a redirect
// without a usable Location.
[[nodiscard]] Result<Resolved> resolve(const Context& ctx, const std::string& url);

// Waits and limits of `download`; tests shorten them.
struct DownloadPace {
  std::chrono::milliseconds retryFirst{2'000};  // wait after a first failed attempt
  std::chrono::milliseconds retryStep{3'000};   // added for each further attempt
  std::chrono::milliseconds tick{1'000};        // progress sampling
  std::chrono::milliseconds saveEvery{3'000};   // resume-state saves
  std::chrono::milliseconds headerTimeout{60'000};
  // A body slower than lowSpeedBytes per second over lowSpeedTime is broken off and asked for
  // again.
  int64_t lowSpeedBytes = 1024;
  std::chrono::milliseconds lowSpeedTime{60'000};
  // The longest request of a download over several ranges. The connections take such pieces in
  // file order, so the file fills from its first byte on and its hash follows closely; a piece
  // is long enough that a request's round trip costs little beside its transfer.
  int64_t pieceBytes = 32LL << 20;
};

struct DownloadOptions {
  // Expected SHA-256 (64 hex characters, any case) from the caller; empty: the hub's, if any.
  std::string sha256;
  // On success also write the record of the verified length and digest as <dest>.json (see
  // fetch/download_record.h), so that later calls and readers know the file is complete whatever
  // size they expect.
  bool keepRecord = false;
  DownloadPace pace;
};

// Fetches `url` into `dest` (a full path). `size` is the expected length (0 or less: unknown);
// `label` names the file in messages and in progress's item. An existing dest of the expected
// length (any length when size <= 0), or one that matches its record <dest>.json (and the
// caller's digest, when given), is success at once. Progress gets item, done, total, speed
// and eta; while a lost connection waits to be tried again, item reads "<label> — connection
// lost, retrying (<failed attempts> of 12)" and speed and eta are 0. With a digest the file is
// hashed as it fills from its first byte (a resume first hashes the part it keeps); what is left
// when the last byte has come is hashed with item "Verifying <label>". On success dest holds the
// complete (verified, when a digest is known) file.
// A resumed range is asked for with If-Range (the ETag or Last-Modified of the first answer):
// when the file changed upstream (a 200 of another version, a 416 for a range the file no longer
// holds), or an answer gives another total length, the download starts afresh (a few times at
// most); a 200 of the same version is a failed attempt that keeps the bytes so far. A call for a
// dest that another call is fetching waits for it (or for ctx to end) first. Errors ("can't reach
// <host>: ...", "couldn't tell how big <label> is", "not enough disk space for ...", "download of
// <label> keeps failing: ...", "download of <label> incomplete", "<label> failed its checksum — it
// was deleted, press Retry to download it again", write and rename errors, the Context's error)
// keep the part and state files for the next call, except the checksum failure, which deletes both.
// After a failed final rename the next call only verifies and renames.
[[nodiscard]] Result<void> download(const Context& ctx, const std::string& url,
                                    const std::string& dest, int64_t size, Progress& progress,
                                    const std::string& label, const DownloadOptions& options = {});

// The lowercase hex SHA-256 of the file at `path`, read in 4 MiB blocks. With `progress`, sets its
// done and total each time another 256 MiB have been read. Errors: open/read errors; the Context's
// error (checked before every read).
[[nodiscard]] Result<std::string> sha256File(const Context& ctx, const std::string& path,
                                             Progress* progress);

// The host part of a URL, for messages ("https://u:p@a.b/c" -> "a.b").
std::string hostOf(std::string_view url);

// A byte count for people: "512 KB", "40 MB", "1.5 GB".
std::string humanBytes(int64_t n);

}  // namespace tavrin
