// Pieces of the downloader kept apart for testing: the resume state of one download (stored as
// <dest>.part.json), how a file is split into ranges and the ranges into the pieces the
// connections fetch, and the Content-Range parser.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrin::download_internal {

// Files above this size are fetched as kRanges parallel ranges (when the server honours ranges).
constexpr int64_t kSplitAbove = 64LL << 20;
constexpr int kRanges = 6;

// One byte range: `start` and `end` inclusive; `done` bytes of it written, counted from start.
struct SegState {
  int64_t start = 0;
  int64_t end = 0;
  int64_t done = 0;

  bool complete() const { return start + done > end; }
};

// A stretch of one segment that one request fetches: `start` and `end` inclusive, `written` bytes
// of it in the file, counted from start.
struct Piece {
  size_t seg = 0;  // index of its segment
  int64_t start = 0;
  int64_t end = 0;
  int64_t written = 0;

  bool complete() const { return start + written > end; }
};

// The resume state of one download.
struct DlState {
  std::string url;     // the URL as the caller passed it
  int64_t size = 0;    // the file's total length
  std::string sha256;  // expected digest, 64 lowercase hex characters, or empty
  std::vector<SegState> segments;
  // Validators of the first answer, sent back in If-Range; empty when the server gave none.
  std::string etag;
  std::string last_modified;
};

// The If-Range value for a state: its ETag when that is strong, else its Last-Modified, else
// empty (a weak ETag never matches in If-Range).
std::string ifRangeOf(const DlState& s);

// Whether an answer with these ETag and Last-Modified values (empty when absent) is of the version
// the state's If-Range names: the same strong ETag, or, when that is the Last-Modified date, the
// same date. False when the state names no version.
bool sameVersion(const DlState& s, std::string_view etag, std::string_view lastModified);

// The ranges of a fresh download of `total` bytes: kRanges when `rangesOk` and total is above
// kSplitAbove, else one; each total / n long, the last taking the rest; done all 0.
// REQUIRES: total > 0.
std::vector<SegState> splitRanges(int64_t total, bool rangesOk);

// The pieces of what `segs` still miss, in file order: the rest of each incomplete segment (from
// start + done), cut into pieces of `pieceBytes` (the last of a segment shorter), or whole when
// pieceBytes is 0 or less; written all 0.
std::vector<Piece> splitPieces(const std::vector<SegState>& segs, int64_t pieceBytes);

// The length of the complete stretch from byte 0 of a file whose segments are `segs`: the end of
// the leading complete segments plus the done part of the first incomplete one.
int64_t completePrefix(const std::vector<SegState>& segs);

Json stateToJSON(const DlState& s);

// Reads a state file's text. nullopt for anything but a consistent state: members of the right
// types, a digest that is empty or 64 lowercase hex characters, and 1 to 64 segments that cover
// 0..size-1 in order without gaps, each with 0 <= done <= its length.
std::optional<DlState> parseState(std::string_view text);

// True for exactly 64 lowercase hexadecimal characters.
bool isSha256Hex(std::string_view s);

// "bytes <first>-<last>/<length>" ('*' for an unknown length, given as -1).
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t length = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view v);

}  // namespace tavrin::download_internal
