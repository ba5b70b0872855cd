/*
 * Turns a catalog row, a build variant, the settings and the hardware record into the server's
 * argument list. Fixed flags come first, then the cache, slot and context flags, then the optional
 * vision, adapter and idle ones. Only the cpu variant picks a context from RAM tiers, and a
 * context_size above 0 overrides both that and --fit-ctx. Nothing is kept between calls, but each
 * one makes sure the slot folder exists.
 */
#include "runtime/engine/engine_args.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "runtime/catalog/model_files.h"
#include "store/data_dir.h"

namespace tavrin {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// The context size on the CPU build: the setting, else by memory, with room for 16384 tokens on
// mid-size PCs when the model is small enough to leave memory for it.
int64_t cpuContext(const ModelSpec& m, int64_t ramMB, bool compact, int64_t setting) {
  if (setting > 0) return setting;
  // Tested before the plain tiers, which would give an 8192 MB machine only 8192 tokens. A
  // full_attn model qualifies only with the compact cache and below 2 GiB.
  if (ramMB >= 7168 && ramMB < 24576 &&
      ((!m.full_attn && m.size < 4 * kGiB) || (compact && m.size < 2 * kGiB))) {
    return 16384;
  }
  if (ramMB < 12288) return 8192;
  if (ramMB < 24576) return 16384;
  return 32768;
}

}  // namespace

std::string slotDir() { return pathIn({"engine", "slots"}); }

std::vector<std::string> engineArgs(const ModelSpec& model, std::string_view variant, int port,
                                    bool vision, bool compactAllowed,
                                    const std::vector<std::string>& adapters,
                                    const Settings& settings, const Hardware& hw) {
  const int64_t ram = hw.ram_total_mb;
  // clang-format off
  std::vector<std::string> a = {
      "-m", modelPath(model),
      "--host", "127.0.0.1",
      "--port", std::to_string(port),
      "--alias", "tavrin",
      "--jinja",
      "--no-webui",
      "-np", "1",
      "--reasoning-format", "deepseek",
  };
  // clang-format on

  int64_t cacheRam = (model.full_attn && ram < 16384) ? ram / 16 : ram / 8;
  // For example, 65536 MB / 8 = 8192 is capped to 4096.
  a.insert(a.end(), {"--cache-ram", std::to_string(std::min<int64_t>(cacheRam, 4096))});

  const std::string slots = slotDir();
  std::error_code ec;
  // True only when the folder was newly made, so an existing folder keeps its permissions. Errors
  // stay in ec and the flag is passed regardless.
  if (std::filesystem::create_directories(slots, ec)) {
    std::filesystem::permissions(slots, std::filesystem::perms(0755), ec);
  }
  a.insert(a.end(), {"--slot-save-path", slots});

  if (variant == "cpu") {
    // Independent of context_size: a chosen context still gets the q8_0 cache types.
    bool compact = compactAllowed && model.full_attn && ram < 24576;
    int64_t c = cpuContext(model, ram, compact, settings.context_size);
    a.insert(a.end(), {"-c", std::to_string(c), "-ngl", "0", "-tb", std::to_string(hw.cores)});
    if (compact) a.insert(a.end(), {"-ctk", "q8_0", "-ctv", "q8_0"});
  } else if (settings.context_size > 0) {
    a.insert(a.end(), {"-c", std::to_string(settings.context_size)});
  } else {
    a.insert(a.end(), {"--fit-ctx", "16384"});
  }

  if (vision) a.insert(a.end(), {"--mmproj", mmprojPath(model)});
  for (const auto& file : adapters) a.insert(a.end(), {"--lora", file});
  if (!adapters.empty()) a.push_back("--lora-init-without-apply");
  if (settings.idle_unload_min > 0) {
    a.insert(a.end(), {"--sleep-idle-seconds", std::to_string(settings.idle_unload_min * 60)});
  }
  return a;
}

}  // namespace tavrin
