#include "platform/os.h"

#include <cstdio>

#include "core/log.h"

namespace tavrin {

std::string_view osName() { return "Linux"; }

void fatalBox(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // Before the log is open its lines go to standard error, which already has the text.
  if (logIsFile()) logLine(text);
}

}  // namespace tavrin
