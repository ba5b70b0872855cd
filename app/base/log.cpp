/*
 * Writes timestamped lines to one process-wide stream, falling back to standard error while none
 * is set. setLogFile opens a file and hands it to setLogStream, which swaps it in under the same
 * mutex that logLine holds while writing, so a stream is not closed in the middle of a line. The
 * file itself is opened before that mutex is taken.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/env_switches.h"
#include "base/log_stream.h"

namespace tavrin {
namespace {

constexpr std::uintmax_t kMaxLogBytes = 8 * 1024 * 1024;

std::mutex& logLock() {
  static auto* mu = new std::mutex();  // never freed: logging may run during exit
  return *mu;
}
FILE* gLogFile = nullptr;  // guarded by logLock(); null means standard error

FILE* openLog(const std::string& path, bool truncateLarge) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (truncateLarge) {
    auto size = fs::file_size(path, ec);
    // A file of exactly 8,388,608 bytes is kept; one byte more empties it.
    if (!ec && size > kMaxLogBytes) {
      if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
    }
  }
  // Checked before the append open, which creates a missing file: afterwards a new file would look
  // old and its mode would not be set.
  bool existed = fs::exists(path, ec);
  FILE* f = std::fopen(path.c_str(), "a");
  if (f && !existed) {
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
  }
  return f;
}

}  // namespace

void setLogFile(const std::string& path) {
  setLogStream(path.empty() ? nullptr : openLog(path, true));
}

void setLogStream(std::FILE* f) {
  std::lock_guard lock(logLock());
  if (gLogFile) std::fclose(gLogFile);
  gLogFile = f;
}

bool logIsFile() {
  std::lock_guard lock(logLock());
  return gLogFile != nullptr;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  bool newline = message.empty() || message.back() != '\n';
  const bool debug = envSwitchOn(EnvSwitch::kDebug);
  std::lock_guard lock(logLock());
  FILE* out = gLogFile ? gLogFile : stderr;
  std::fputs(prefix, out);
  std::fwrite(message.data(), 1, message.size(), out);
  if (newline) std::fputc('\n', out);
  std::fflush(out);
  // Skipped when the line already went to standard error, where it would show twice.
  if (debug && out != stderr) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    if (newline) std::fputc('\n', stderr);
  }
}

}  // namespace tavrin
