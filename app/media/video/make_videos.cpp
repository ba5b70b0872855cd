/*
 * Defines the tool that turns loosely typed arguments into a video request and answers with a
 * sentence about what was started. Videos are queued first and autopost is handled after, so a
 * missing account changes the reply but not the videos. The two steps share no state beyond the
 * reply text.
 */
#include "media/video/make_videos.h"

#include <fmt/format.h>

#include <cmath>

#include "media/video/social_store.h"
#include "media/video/video_scripts.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

ToolOutcome runMakeVideos(const Context&, const Args& args) {
  MakeVideosReq req;
  req.project = args.str("project");
  req.about = args.str("about");
  // Toward zero; far-off values only need to stay far off.
  req.count = static_cast<int64_t>(std::clamp(std::trunc(args.num("count", 5)), -1e9, 1e9));
  req.angle = args.str("angle");
  // The reply names the count startVideos returns, not the one asked for: asking for 2000 answers
  // "Started 1000".
  const int n = startVideos(std::move(req));
  std::string reply = fmt::format(
      "Started {} video(s): Tavrin is writing the scripts now, then voices and renders each one in "
      "the background (about a minute each on a laptop). They appear in Videos and in the "
      "project's videos folder.",
      n);
  if (args.boolean("autopost")) {
    int64_t perDay = 0;
    bool connected = false;
    // A declined change and a saved one both come back as a state, so the callback reports through
    // connected which of the two happened.
    auto saved = updateSocial([&](SocialState& s) {
      if (s.accounts.empty()) return false;
      connected = true;
      s.autopost.on = true;
      // The clamped value, not the raw field: a stored 40 is announced as 25.
      perDay = s.autopost.perDay();
      return true;
    });
    if (!connected) {
      reply += " Autopost needs an Instagram account connected first (Videos → Connect Instagram).";
    } else if (saved) {
      reply += fmt::format(" Autopost is on: {} per day per connected account.", perDay);
    }
  }
  return ToolOutcome{.text = std::move(reply), .ok = true};
}

}  // namespace

// Only about is required; runMakeVideos itself supplies 5 for a missing count.
std::vector<ToolDef> videoTools() {
  Json props = {
      {"project", prop("string", "Project folder of a launched business (optional)")},
      {"about",
       prop("string", "What the videos are about / what to promote (use the user's words)")},
      {"count", prop("integer", "How many videos (default 5)")},
      {"angle", prop("string", "Optional single angle for all videos")},
      {"autopost", prop("boolean", "Also post them automatically to connected accounts")}};
  return {ToolDef{
      .name = tool_name::kMakeVideos,
      .desc = "Tavrin Video Studio: make short vertical videos (Reels/TikTok/Shorts) with voice, "
              "music and motion graphics for a business or idea — 1 to 1000 at a time. They render "
              "in the background into the project's videos folder; with autopost on they get "
              "posted on a schedule.",
      .params = obj(props, {"about"}),
      .risk = "memory",
      .run = runMakeVideos}};
}

}  // namespace tavrin
