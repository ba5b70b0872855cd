// Router: picks the handler of a request from patterns "METHOD /path" or "/path" (any method).
//  - `{name}` matches exactly one non-empty path segment, `{name...}` the rest of the path (one
//    or more segments, the last one possibly empty); a pattern ending in "/" matches every path
//    below it, so "/" alone matches every path.
//  - Matching works on the raw request target: the path is split on "/" first and each segment is
//    percent-decoded afterwards, so "%2F" stays inside its segment. A `{name...}` value joins the
//    decoded segments with "/". A segment that decodes to ".", ".." or a text with "/" never
//    matches `{name}` or `{name...}`, so no path value can climb out of a folder.
//  - When several patterns match, the most specific wins: a literal segment beats `{name}`, which
//    beats `{name...}`; a pattern with a method beats one without; "HEAD" beats "GET", and "GET"
//    also answers HEAD. Two patterns that could match the same request with neither more specific
//    are refused at registration.
//  - A path with "//", "." or ".." segments is redirected (301) to its cleaned form first; a
//    malformed escape answers 400; a request no pattern takes answers 404 "404 page not found".
// Thread safety: register everything before serving; serve may then run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/types.h"

namespace tavrin {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `pattern`. Errors: kInvalidArgument for a malformed pattern; kConflict when it could
  // match the same requests as a registered pattern without being more or less specific (this
  // includes registering the same pattern twice).
  [[nodiscard]] Result<void> tryHandle(std::string_view pattern, Handler handler);
  // Like tryHandle; a bad or conflicting pattern is a programming error and ends the program
  // with the reason on standard error.
  void handle(std::string_view pattern, Handler handler);

  // Answers `req` with the handler of the most specific matching pattern, filling
  // req.pathValues; or with a redirect, 400 or 404 as described above.
  void serve(Request& req, ResponseWriter& w) const;

  // The registered patterns in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

// The cleaned form of a raw path: one "/" between segments, "." and ".." resolved, the trailing
// "/" kept ("/a//b/../c/" -> "/a/c/"). Percent escapes are left as they are.
std::string cleanPath(std::string_view rawPath);

}  // namespace tavrin
