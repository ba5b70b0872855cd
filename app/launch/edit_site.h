// The edit_site tool: a site the site engine built is changed by the owner's plain words. The
// model plans the change as site edit operations (site_ops.h), they are applied to site.json's
// description, the site is rendered again, the brand record follows the new site and the notebook
// gets a line. Thread-safe: each call runs in its turn's thread and keeps no state.
#pragma once

#include <string>
#include <vector>

#include "launch/image_seam.h"
#include "sites/site_spec.h"
#include "tools/tool.h"

namespace tavrin {

// The one row: edit_site, risk "memory".
std::vector<ToolDef> siteEditTools(const LaunchImageTools& tools = launchImageTools());

// The run function of edit_site. Never returns an error value: failures are a reply text with ok
// false. Without a project it edits the latest site (latestSiteProject); a project that is named
// but not found is an error listing the projects there (projectNames), never another site. New
// images are drawn with `tools`.
ToolOutcome runEditSite(const Context& ctx, const Args& args,
                        const LaunchImageTools& tools = launchImageTools());

// The names of the project folders, sorted, at most 30 (links to folders elsewhere left out).
std::vector<std::string> projectNames();

// The project folder name whose site.json was modified last (the first in name order on equal
// times), or "" when no project has one.
std::string latestSiteProject();

// The site as the planner sees it: brand, theme, colours, hero, then one line per section.
std::string siteOutline(const SiteSpec& spec);

// Brings <folder>/brand.json in line with the site: name, tagline, theme, and the products from
// the products section (design prompt and cost kept for a product of the same name without
// regard to case; its design_v only while its picture is unchanged). Nothing is written when
// brand.json is missing or does not decode.
void syncBrand(const std::string& folder, const SiteSpec& spec);

}  // namespace tavrin
