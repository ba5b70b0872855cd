#include "runtime/install/engine_variants.h"

#include <re2/re2.h>

namespace tavrin {

// The llama.cpp project publishes Ubuntu x64 builds for the CPU and for Vulkan, zipped or as
// tar.gz. It publishes no Linux CUDA build, so there is no CUDA row: an NVIDIA card runs the Vulkan
// build.
const std::vector<VariantSpec>& engineVariants() {
  static const std::vector<VariantSpec> rows = {
      {"vulkan", "Vulkan (any GPU)", R"(^llama-(b\d+)-bin-ubuntu-vulkan-x64\.(?:zip|tar\.gz)$)", "",
       "llama-%s-bin-ubuntu-vulkan-x64.tar.gz", ""},
      {"cpu", "CPU", R"(^llama-(b\d+)-bin-ubuntu-x64\.(?:zip|tar\.gz)$)", "",
       "llama-%s-bin-ubuntu-x64.tar.gz", ""},
  };
  return rows;
}

const VariantSpec* findVariant(std::string_view id) {
  for (const auto& v : engineVariants()) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

bool isEngineLibrary(std::string_view fileName) {
  static const RE2 re(R"(^lib.+\.so(?:\.\d+)*$)");
  return RE2::FullMatch(fileName, re);
}

}  // namespace tavrin
