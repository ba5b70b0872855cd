// Resident memory of the benchmark's own process, from /proc/self/status.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace tavrin::bench {

// A field of /proc/self/status in KiB ("VmRSS": resident now, "VmHWM": peak resident); 0 when
// absent.
inline long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The peak resident growth, in MiB, while `work` runs (the peak is restarted first).
inline double growthMiB(const std::function<void()>& work) {
  const long before = statusKiB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  work();
  return static_cast<double>(statusKiB("VmHWM") - before) / 1024;
}

}  // namespace tavrin::bench
