// The data directory of a benchmark that runs chat turns: a fresh one of its own, settings that
// keep everything on this machine with quick answers, and the tool table.
#pragma once

#include <filesystem>
#include <string>

#include "bench_home.h"
#include "store/settings.h"
#include "tools/table/tool_table.h"

namespace tavrin::bench {

// Makes the throwaway home of benchHome (TAVRIN_HOME in its "data" folder) and returns it; the
// caller removes it at the end.
inline std::filesystem::path chatBenchHome(const std::string& name) {
  auto home = benchHome(name);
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
