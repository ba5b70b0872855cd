// Which model-server build suits this PC (pickVariant) and the order of builds to fall back on when
// one cannot be installed or started (fallbackChain). The variant rows themselves live in
// runtime/install/engine_variants.h. Thread-safe: pure functions of their inputs and a settings
// copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/hardware/hardware.h"

namespace tavrin {

// The variant the hardware calls for, whether or not this system has a build of it (the CUDA ones
// have no row here). The setting engine_variant wins when it names a row of the variant table (not
// "auto", not empty, not unknown: a stored "cuda12" counts as "auto"). Otherwise: "cpu" without a
// dedicated GPU; on an NVIDIA card "cuda13" from driver 580, "cuda12" from driver 528 unless the
// card is of the newest generation (RTX 50x0, RTX PRO, Blackwell); "vulkan" in every other case.
std::string preferredVariant(const Hardware& hw);

// The variant id for `hw`: the setting engine_variant when it names a row (a build the user put in
// place counts); else preferredVariant, or, when this system has no build of it (CUDA on Linux),
// the first variant along its fallbackChain that has one, so an automatic start never begins with
// an install that cannot succeed.
std::string pickVariant(const Hardware& hw);

// The variants to try in order, starting with `variant`: cuda13/cuda12 -> that, "vulkan", "cpu";
// "vulkan" -> "vulkan", "cpu"; anything else -> "cpu".
std::vector<std::string> fallbackChain(std::string_view variant);

}  // namespace tavrin
