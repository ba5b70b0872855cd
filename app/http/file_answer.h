// How to answer a request for a stored file: the conditional (If-Modified-Since) and byte-range
// (Range) rules, HTTP dates, content types by extension and the headers of a download, and
// answerOpenFile, which writes what the plan says from an open file. Thread-safe: pure functions,
// and answerOpenFile touches only the request, writer and file it is given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/types.h"
#include "platform/dir_files.h"

namespace tavrin {

struct FileAnswer {
  int status = 200;  // 200 whole file, 206 one range, 304 not modified, 416 range not satisfiable
  uint64_t offset = 0;  // the bytes to send: [offset, offset + length)
  uint64_t length = 0;
  // Last-Modified (when the time is known), Accept-Ranges, and Content-Range for 206 and 416.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Plans the answer for a file of `size` bytes last modified at `mtimeUnix` (0: unknown) to a
// request with `method` and the given header values ("" when absent).
//  - GET and HEAD whose If-Modified-Since is a valid date not before the file's time (whole
//    seconds): 304.
//  - GET with one range "bytes=a-b", "bytes=a-" or "bytes=-n": 206 with that part, the end
//    clipped to the file; a range starting past the end, or a suffix of 0, 416. A malformed Range,
//    another unit, or several ranges are ignored: the whole file, 200.
FileAnswer planFileAnswer(uint64_t size, int64_t mtimeUnix, std::string_view method,
                          std::string_view range, std::string_view ifModifiedSince);

// Answers `req` (GET or HEAD) from the open `file` as planFileAnswer plans it, with the file's
// size and time (whole seconds): 304 without a body; 416 "requested range not satisfiable"; else
// 200 or 206 with `bodyHeaders` (an empty value sets nothing, so a header the caller set stays),
// Content-Length and, for GET, the planned bytes read a piece at a time. Headers the caller set
// before the call go on every answer. A read that fails or a file cut short meanwhile ends the
// body early; the server then closes the connection.
void answerOpenFile(
    const Request& req, ResponseWriter& w, const FileReader& file,
    std::initializer_list<std::pair<std::string_view, std::string_view>> bodyHeaders);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a Unix time.
std::string httpDate(int64_t unix);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime); nullopt when malformed.
std::optional<int64_t> parseHTTPDate(std::string_view text);

// The Content-Disposition value that downloads a file named `name` (a base name, any bytes):
// "attachment; filename=\"<fallback>\"; filename*=UTF-8''<name percent-encoded>". The fallback
// keeps printable ASCII but '"', '\\' and '%', each other byte becoming "_"; an empty name is
// "download". The value never holds a control character, so it always reaches the client.
std::string attachmentDisposition(std::string_view name);

// The headers of a download of a file named `name`: Content-Type "application/octet-stream",
// X-Content-Type-Options "nosniff", Content-Security-Policy "sandbox" (a download never runs as a
// page of this origin) and Content-Disposition from attachmentDisposition.
std::vector<std::pair<std::string, std::string>> downloadHeaders(std::string_view name);

// The content type for a file name's extension (case-insensitive): the common image types, else
// "application/octet-stream".
std::string_view contentTypeFor(std::string_view fileName);

}  // namespace tavrin
