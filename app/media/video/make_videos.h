// The make_videos tool: queues short vertical videos (startVideos, media/video/video_scripts.h)
// and, when asked, switches autopost on for the connected accounts. Thread-safe.
#pragma once

#include <vector>

#include "tools/tool.h"

namespace tavrin {

// The video studio's rows of the tool table: make_videos.
std::vector<ToolDef> videoTools();

}  // namespace tavrin
