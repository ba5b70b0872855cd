#include "runtime/engine/auto_tune.h"

#include <fmt/format.h>

#include <cmath>

namespace tavrin {

std::string tuneKey(const ModelSpec& model, const Hardware& hw) {
  std::string gpus;
  for (const GPU& g : hw.gpus) {
    if (!gpus.empty()) gpus += ",";
    gpus += fmt::format("{}/{}", g.name, g.vram_mb / 512);
  }
  long long ramGB = std::llround(static_cast<double>(hw.ram_total_mb) / 1024.0);
  return fmt::format("v2|{}|{}|{}|{}|{}GB|{}", model.id, hw.cpu, hw.phys_cores, hw.cores, ramGB,
                     gpus);
}

bool tuningActive() { return false; }

void maybeAutoTune(const std::string&) {}

Result<void> runAutoTune(const Context&) { return {}; }

}  // namespace tavrin
