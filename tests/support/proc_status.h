// Memory figures of the test process from /proc/self/status, for tests that check a reader keeps
// its memory small. Tests only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tavrin {

// The value in KiB of a field of /proc/self/status such as "VmRSS" (resident now) or "VmHWM"
// (peak resident); 0 when it cannot be read.
inline long procStatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

}  // namespace tavrin
