#include "store/log_files.h"

#include "base/log.h"
#include "platform/crash.h"
#include "store/data_dir.h"

namespace tavrin {

void initLog() { setLogFile(pathIn({"logs", "tavrin.log"})); }

void initCrashLog() {
  installCrashHandlers(pathIn({"logs", "crash.log"}), "Tavrin " TAVRIN_VERSION);
}

}  // namespace tavrin
