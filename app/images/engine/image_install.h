// Installing image generation: the stable-diffusion.cpp server build of this PC's variant from the
// project's releases (cpu or vulkan, Linux zips for this processor) and the three model files of a
// tier from the model hub, the install marker written at the end, and the status map the images
// route and the "images" event carry. State lives in the engine record (imageEngine()); one install
// at a time. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fetch/progress.h"
#include "runtime/install/engine_release.h"

namespace tavrin {

// The repository of the image server's releases.
inline constexpr std::string_view kSDOwner = "leejet";
inline constexpr std::string_view kSDRepo = "stable-diffusion.cpp";
// The build used when the listing offers none.
inline constexpr std::string_view kSDPinnedTag = "master-964-1d0a58a";

// The variant ("cpu" or "vulkan") of a release archive name of the Linux shape for the processor
// `arch` ("x86_64", "aarch64", as processorArch names it); empty for every other name (other
// systems and processors, other back ends, side files).
std::string sdAssetVariant(std::string_view name, std::string_view arch);

// The archive the install takes for `variant`.
struct SDAsset {
  std::string url;     // empty: no build for this processor
  int64_t size = 0;    // 0: any size
  std::string sha256;  // from the listing; empty when none
};
// The first archive of the listing for `variant` and this processor (releases in order, drafts
// kept) whose address lies under the project's release downloads; without one, the pinned build.
SDAsset pickSDAsset(const std::vector<GhRelease>& releases, std::string_view variant);
// The pinned build's archive of `variant` (size 0, no digest); it is an x86_64 build, so on any
// other processor there is none (an empty url).
SDAsset pinnedSDAsset(std::string_view variant);
// pickSDAsset over the 10 newest releases. Never fails.
SDAsset findSDAsset(const Context& ctx, std::string_view variant);

struct SDPaths {
  std::string server;
  std::string cli;  // empty when the build has no command-line tool
};
// Puts the server build of `variant` under images-engine/engine/<archive name> (nothing fetched
// when it is there already) and checks that its server answers --version. One at a time.
// Errors: "The image engine isn't available for this processor" (kUnavailable: neither the listing
// nor the pinned build has one; nothing is downloaded); the downloader's and unzip's; "the image
// engine download didn't contain sd-server";
// "the image engine doesn't run on this PC: <its first output lines>".
[[nodiscard]] Result<SDPaths> installSDEngine(const Context& ctx, std::string_view variant,
                                              Progress& progress);

// Installs tier `tierID` (empty or unknown: the recommended one) in the caller's task.
// Errors: "already installing", installSDEngine's, the downloads', a marker that can't be read.
[[nodiscard]] Result<void> installImages(const Context& ctx, std::string_view tierID, bool chosen);

// installImages in a background task of its own, the install slot taken before it returns.
// Errors: "already installing".
[[nodiscard]] Result<void> startImageInstall(std::string_view tierID, bool chosen);

// Housekeeping runs started by finished installs that have not ended yet (tests wait for 0).
int imageTidiesRunning();

// The status map: installed, tier, tier_name, model, status, error, recommended, download_gb,
// upgrade, installing, installing_tier, progress, drawing, tiers, chosen.
Json imgStatus();

// Whether a running install moves a graphics-card tier to a CPU tier, and how far it is.
std::pair<bool, std::string> imageUpgradeInProgress();

}  // namespace tavrin
