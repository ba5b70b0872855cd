#include "store/stored_file.h"

#include <mutex>
#include <set>

#include "base/log.h"
#include "platform/store_io.h"

namespace tavrin {
namespace {

// A refused or unreadable file is read again by every call of its store: one log line per file
// and reason.
void logRefusalOnce(const Error& e) {
  static auto* mu = new std::mutex;               // never freed: used until the process ends
  static auto* seen = new std::set<std::string>;  // guarded by *mu
  {
    std::lock_guard lock(*mu);
    if (!seen->insert(e.message()).second) return;
  }
  logf("[store] {}; the file is left as it is", e.message());
}

}  // namespace

Result<void> readStoredFileInto(const std::string& path, uint64_t limit, std::string& out) {
  auto read = readFileNoFollow(path, limit, out);
  if (!read && !read.error().is(ErrorCode::kNotFound)) logRefusalOnce(read.error());
  return read;
}

Result<std::string> readStoredFile(const std::string& path, uint64_t limit) {
  std::string out;
  if (auto read = readStoredFileInto(path, limit, out); !read) return fail(read.error());
  return out;
}

}  // namespace tavrin
