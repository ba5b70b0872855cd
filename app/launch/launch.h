// The launch_business tool: one sentence in, a running small business out. The model plans the
// brand (two attempts at most), the products get pictures (or the image engine's install starts in
// the background and a resume waiter stays behind), a site is rendered into a project folder,
// BRAND.md and brand.json are written, an autopilot mission with the five launch moves starts, and
// the company history gets a line. Thread-safe: each call runs in its turn's thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "launch/image_seam.h"
#include "tools/tool.h"

namespace tavrin {

// The one row: launch_business, risk "memory".
std::vector<ToolDef> launchTools(const LaunchImageTools& tools = launchImageTools());

// The run function of launch_business. Never returns an error value: failures are a reply text
// with ok false. The products are drawn with `tools`.
ToolOutcome runLaunch(const Context& ctx, const Args& args,
                      const LaunchImageTools& tools = launchImageTools());

// The JSON schema of the brand plan, built afresh on every call.
Json brandSchema();

// The system prompt of the brand plan (also grow_catalog's).
const std::string& founderPrompt();

// The project folder for a brand's slug: the slug itself when Projects/<slug> is missing, an
// empty folder or holds brand.json (a relaunch); else the first free "<slug>-2", "<slug>-3", ...
std::string launchFolderName(const std::string& slug);

}  // namespace tavrin
