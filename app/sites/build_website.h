// The build_website tool: the model writes a site description, the site engine renders it.
// A thin site description is refused once per project and brand; a short one gets starter sections.
// Thread-safe: calls run on any turn's thread; the warned set is shared under its own lock.
#pragma once

#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace tavrin {

// The one row: build_website, risk "memory".
std::vector<ToolDef> siteTools();

// The run function of build_website (see siteTools). A project folder that holds anything but a
// site of this engine (no site.json) is never built over: the site goes to the first free
// "<name>-2", "<name>-3", ... and the reply says so.
ToolOutcome runBuildWebsite(const Context& ctx, const Args& args);

// Adds "<lower-cased project>|<lower-cased brand name>" to the process-wide warned set; true when
// it was not there yet. Atomic: of two callers with the same key exactly one gets true.
bool warnSiteOnce(std::string_view project, std::string_view brand);

}  // namespace tavrin
