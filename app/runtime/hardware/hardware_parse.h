// Parsers for what outside tools print about graphics adapters: nvidia-smi's CSV query, NVIDIA
// driver version texts, and the model server's --list-devices listing. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/hardware/hardware.h"

namespace tavrin {

// The lines of `nvidia-smi --query-gpu=name,memory.total,memory.free,driver_version
// --format=csv,noheader,nounits`. A line with fewer than 4 comma-separated fields is skipped;
// fields are trimmed; a memory field that is not a whole non-negative number counts as 0. Each
// adapter has vendor "nvidia", integrated false and source "nvidia-smi".
std::vector<GPU> parseNvidiaSMI(std::string_view output);

// The major version of an NVIDIA driver version text: "566.14" and the Linux form "550.54.14" give
// their first part; the Windows form "32.0.15.6614" gives 566 (from the last parts joined); any
// other form or a non-number gives 0.
int nvidiaDriverMajor(std::string_view version);

// The vendor word of an adapter name: "nvidia", "amd", "intel" or "other".
std::string vendorOf(std::string_view name);

// The adapters of the model server's device listing, one per line of the form
// "  Vulkan0: AMD Radeon RX 7600 (8176 MiB, 7900 MiB free)"; other lines are ignored. Source is
// "engine:" followed by the backend name (the letters before the device number).
std::vector<GPU> parseEngineDevices(std::string_view output);

}  // namespace tavrin
