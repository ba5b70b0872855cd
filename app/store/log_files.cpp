/*
 * Sends the program log and the crash output to files in the data folder's logs directory.
 */
#include "store/log_files.h"

#include <cstdint>

#include "base/log.h"
#include "base/log_stream.h"
#include "platform/crash.h"
#include "platform/store_io.h"
#include "store/data_dir.h"

namespace tavrin {

namespace {

constexpr uint64_t kMaxLogBytes = 8 * 1024 * 1024;

}  // namespace

void initLog() {
  auto f = openLogFile(pathIn({"logs", "tavrin.log"}), LogStart::kAppend, kMaxLogBytes);
  setLogStream(f ? *f : nullptr);
  // The stream was set to null just before, so this message itself reaches standard error.
  if (!f) logf("[log] {}; logging to standard error", f.error().message());
}

void initCrashLog() {
  installCrashHandlers(pathIn({"logs", "crash.log"}), "Tavrin " TAVRIN_VERSION);
}

}  // namespace tavrin
