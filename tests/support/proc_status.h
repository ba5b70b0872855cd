// Memory figures of the test process from /proc/self/status, for tests that check a reader keeps
// its memory small, and the processes a test started, found by their command line. Tests only.
#pragma once

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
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

// The pids of the live processes whose command line (arguments separated by NUL bytes) holds
// `part`. Zombies have an empty command line and do not count.
inline std::set<std::string> pidsWithCommandLine(std::string_view part) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read makes the read fail (libstdc++ throws): it is gone.
    std::string cmd;
    try {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      cmd.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      continue;
    }
    if (cmd.find(part) != std::string::npos) out.insert(pid);
  }
  return out;
}

}  // namespace tavrin
