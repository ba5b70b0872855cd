/*
 * Writes a byte stream to disk and rotates the file by size, keeping one older part. append splits
 * its data at the cap, so one large write can pass through several files, and open restarts the
 * byte count for each.
 */
#include "tools/mcp/mcp_error_log.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/store_io.h"

namespace tavrin {

namespace fs = std::filesystem;

// The cap is at least 1: with 0 every piece would be empty and append would loop forever.
MCPErrorLog::MCPErrorLog(std::string path, uintmax_t maxBytes)
    : path_(std::move(path)), max_(std::max<uintmax_t>(maxBytes, 1)) {
  std::error_code ec;
  fs::remove(path_ + ".old", ec);
  open();
}

MCPErrorLog::~MCPErrorLog() {
  if (file_) std::fclose(file_);
}

void MCPErrorLog::open() {
  auto f = openLogFile(path_, LogStart::kEmpty);
  file_ = f ? *f : nullptr;
  size_ = 0;
}

void MCPErrorLog::append(std::string_view data) {
  while (!data.empty() && file_) {
    if (size_ >= max_) {
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      fs::rename(path_, path_ + ".old", ec);
      open();
      if (!file_) return;
    }
    // With a cap of 10, 23 bytes go out as 10, 10 and 3, and the middle ten end up in ".old".
    const size_t n = static_cast<size_t>(std::min<uintmax_t>(max_ - size_, data.size()));
    if (std::fwrite(data.data(), 1, n, file_) != n) return;
    size_ += n;
    data.remove_prefix(n);
  }
  // Flushed at once: the log is read while the server runs, and a killed server's last words
  // matter most.
  if (file_) std::fflush(file_);
}

}  // namespace tavrin
