// Product designs: one picture per product of a launched brand, made with the image area's
// drawing tools and prompts built here. Merch gets its print artwork drawn on a keyable
// background and put on a garment; every other kind a product or hero photograph. Runs in the
// caller's task and blocks until the drawing (and mockup) is done. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "launch/brand.h"
#include "launch/image_seam.h"

namespace tavrin {

// The full path of the product's picture (the mockup for merch when it could be made, else the
// drawing). `index` (from 0) picks the garment colour when the brief names none. Only the
// product's name and design prompt are used. `businessType` is merch when empty or exactly
// "merch". Errors: the first line of the drawing tool's reply when it made no picture. `tools`
// draws.
[[nodiscard]] Result<std::string> designProduct(const Context& ctx, std::string_view project,
                                                size_t index, std::string_view businessType,
                                                const BrandProduct& product,
                                                const LaunchImageTools& tools = launchImageTools());

// The path of the first "📎 " line of a tool's reply, trimmed; empty when there is none.
std::string attachedPath(std::string_view reply);

}  // namespace tavrin
