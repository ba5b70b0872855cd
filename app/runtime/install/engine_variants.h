// The model-server builds this system can run: the Linux release files of the llama.cpp project,
// one row per kind of graphics hardware, with the file-name patterns of the release listing and
// the names in the pinned release. Also the server executable's name and which unpacked files are
// its shared libraries. Read-only after first use; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One build variant.
struct VariantSpec {
  std::string id;     // "vulkan", "cpu"
  std::string label;  // name shown in status texts and logs
  // RE2 pattern of the build's release file name; its first group is the build tag. Empty: there
  // is no build of this variant for this system.
  std::string asset;
  // RE2 pattern of the CUDA runtime archive the build needs; empty when it needs none.
  std::string cudart;
  // File name of the build in the pinned release, "%s" standing for the tag; empty: none.
  std::string pinned;
  // File name of the CUDA runtime in the pinned release; empty when none.
  std::string pinnedCRT;
};

// The rows in order: vulkan, cpu (the builds this system can get; there is no Linux CUDA build).
const std::vector<VariantSpec>& engineVariants();

// The row with that id; null for any other id (including "custom").
const VariantSpec* findVariant(std::string_view id);

// The server executable's file name in a build.
inline constexpr std::string_view kEngineExeName = "llama-server";

// True for the name of a shared library a build keeps beside its executable ("libllama.so",
// "libggml.so.0.9.4"); never for our side files (".part", ".tmp", ".old", ".new").
bool isEngineLibrary(std::string_view fileName);

}  // namespace tavrin
