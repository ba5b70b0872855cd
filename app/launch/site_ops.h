// Site edit operations: the plan the model writes for a plain-language site change (a list of
// siteOp), the schema it answers in, and how each operation changes a site description in memory.
// Only new_image does more: it draws through the image tool into the project's images folder.
// Pure functions apart from new_image; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "launch/image_seam.h"
#include "sites/site_spec.h"

namespace tavrin {

// One edit operation. Which members an operation reads depends on its kind.
struct SiteOp {
  std::string op;  // one of the 13 kinds, compared exactly
  std::string section;
  std::string field;
  std::string value;
  std::string item;
  std::string title;
  std::string text;
  std::string price;
  std::string link;
  std::string icon;
  std::string accent;
  std::string background;
  std::string image_prompt;
  int64_t position = 0;  // 1-based; 0 or out of range means the default place
  std::string html;
};

// The 13 kinds in the schema's order.
const std::vector<std::string_view>& siteOpKinds();

// Reads one op from a plan's element: string members as they stand (others empty), `position`
// from an integer (a fractional number is cut towards zero; anything else is 0).
SiteOp decodeSiteOp(const Json& j);

// The plan's JSON schema: {ops: 1 to 12 ops, summary}, each op requiring only `op`.
Json editSchema();

// The index of the section the key names (id or type, then a title containing the key or
// contained in it, then the aliases shop/store/collection, questions, reviews, lookbook, banner,
// story, plans), or -1.
int findSection(const SiteSpec& spec, std::string_view key);

// The index of the item whose title the key names (equal, then containing or contained), or -1.
int findItem(const SiteSection& section, std::string_view key);

// `sections` with `section` made the position-th one when 1 <= position <= size; otherwise placed
// after the last section that is neither "cta" nor "contact" (at the end when there is none).
std::vector<SiteSection> insertAt(std::vector<SiteSection> sections, int64_t position,
                                  SiteSection section);

// The phrases of a marquee text, split at , ; | • ·, trimmed, empty ones dropped; the whole text
// when none is left.
std::vector<std::string> splitWords(std::string_view text);

// What one operation did: applied with a text of what changed, refused with a reason (applied
// false, text set), or ignored (applied false, text empty).
struct OpResult {
  std::string text;
  bool applied = false;
};

// Applies `op` to the site description `spec` in place. `project` is the project folder's name
// (new_image draws into it with `tools`); `ctx` goes to the image tool. A refused or ignored op
// leaves the description as it was.
OpResult applyOp(const Context& ctx, SiteSpec& spec, const std::string& project, const SiteOp& op,
                 const LaunchImageTools& tools = launchImageTools());

}  // namespace tavrin
