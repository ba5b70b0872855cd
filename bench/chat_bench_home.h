// The data directory of a benchmark that runs chat turns: a fresh one of its own, settings that
// keep everything on this machine with quick answers, and the tool table.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ids.h"
#include "store/settings.h"
#include "tools/table/tool_table.h"

namespace tavrin::bench {

// Makes <tmp>/tavrin-bench-<name>-<id> with HOME there and TAVRIN_HOME in its "data" folder, and
// returns it; the caller removes it at the end.
inline std::filesystem::path chatBenchHome(const std::string& name) {
  auto home = std::filesystem::temp_directory_path() / ("tavrin-bench-" + name + "-" + newID());
  std::filesystem::create_directories(home / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TAVRIN_HOME", (home / "data").c_str(), 1);
  initSettings();
  updateSettings([](Settings& s) {
    s.cloud_boost = "off";
    s.internet_tools = false;
    s.think_mode = "fast";
  });
  assembleTools();
  return home;
}

}  // namespace tavrin::bench
