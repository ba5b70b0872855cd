#include "runtime/install/variants.h"

#include <re2/re2.h>

#include "runtime/hardware/hardware_parse.h"
#include "runtime/install/engine_variants.h"
#include "store/settings.h"

namespace tavrin {

namespace {

// The first variant along `variant`'s chain that has a build for this system.
std::string withBuild(const std::string& variant) {
  for (const std::string& v : fallbackChain(variant)) {
    const VariantSpec* row = findVariant(v);
    if (row != nullptr && !row->asset.empty()) return v;
  }
  return "cpu";
}

// The setting engine_variant when it names a row of the table; empty otherwise.
std::string forcedVariant() {
  const std::string forced = getSettings().engine_variant;
  if (!forced.empty() && forced != "auto" && findVariant(forced) != nullptr) return forced;
  return "";
}

}  // namespace

std::string preferredVariant(const Hardware& hw) {
  if (std::string forced = forcedVariant(); !forced.empty()) return forced;

  auto gpu = bestGPU(hw);
  if (!gpu) return "cpu";
  if (gpu->vendor == "nvidia") {
    // The CUDA 12 builds do not serve the newest card generation.
    static const RE2 newest(R"(RTX\s*50\d0|RTX PRO|Blackwell)");
    int major = nvidiaDriverMajor(gpu->driver);
    if (major >= 580) return "cuda13";
    if (major >= 528 && !RE2::PartialMatch(gpu->name, newest)) return "cuda12";
  }
  return "vulkan";
}

std::string pickVariant(const Hardware& hw) {
  // The user's own choice stands even without a download for it (a build put in place by hand).
  if (std::string forced = forcedVariant(); !forced.empty()) return forced;
  return withBuild(preferredVariant(hw));
}

std::vector<std::string> fallbackChain(std::string_view variant) {
  if (variant == "cuda12" || variant == "cuda13") return {std::string(variant), "vulkan", "cpu"};
  if (variant == "vulkan") return {"vulkan", "cpu"};
  return {"cpu"};
}

}  // namespace tavrin
