// Installing the model server: downloading a variant's build from the llama.cpp releases into the
// data directory (engine/<variant>/, marked by tavrin-engine.json), finding what is installed, and
// running the installed server's device listing.
// An install unpacks into engine/<variant>.new, runs the staged server's "--version", and only then
// swaps it in (the old folder is renamed aside and restored if the swap fails), so a failed install
// or a build that does not run here leaves the previous build working. A build left aside as
// engine/<variant>.old by a crash inside the swap is put back when it is next looked for.
// TAVRIN_ENGINE_BIN names a server the user supplies ("custom"): it counts as installed for every
// variant and is never downloaded.
// Thread-safe: installs of one variant are serialised (a second caller waits for the first, then
// finds the build installed); different variants install side by side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fetch/progress.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

// installEngineBuild without force: the installed executable when there is one, else an install.
[[nodiscard]] Result<std::string> installEngine(const Context& ctx, std::string_view variant,
                                                Progress& progress);

// Installs the newest release of `variant` (or the pinned one when the listing cannot be had) and
// returns the executable's full path. Without `force` an installed build is returned at once with
// no network use. Progress gets log lines and the downloads' figures.
// Errors: kInvalidArgument for an unknown variant; kNotFound when this system has no build of the
// variant ("no NVIDIA CUDA 13 build for Linux"); the download's error as it is; "unpacking <file>:
// <cause>" (the archive is deleted); "llama-server not found in the engine download"; "the
// downloaded engine does not run: <cause> (<its last output line>)" when "--version" fails or takes
// over 15 s (kUnavailable, or kDeadlineExceeded; the archives are deleted); file-system errors of
// the swap. On any error the previous build of the variant stays as it was.
[[nodiscard]] Result<std::string> installEngineBuild(const Context& ctx, std::string_view variant,
                                                     Progress& progress, bool force);

// The installed executable of `variant`: TAVRIN_ENGINE_BIN when set; else the marker's executable
// when the marker reads and the file exists. Nothing otherwise (also for ids not in the table).
// When engine/<variant> is missing and engine/<variant>.old holds a marker, and no install of the
// variant is running, the old folder is first renamed back (also in engineBuildNum).
std::optional<std::string> installedEngine(std::string_view variant);

// The installed build number of `variant`: the digits of the marker's tag after one leading "b"
// ("b11582" -> 11582); 0 when there is no marker or the tag is not of that form.
int engineBuildNum(std::string_view variant);

// The graphics devices the server at `exe` can use, from its "--list-devices" output (run from its
// own folder, 60-second limit). None when the run failed without printing anything.
std::vector<GPU> listDevices(const std::string& exe);

}  // namespace tavrin
