// Video scripts: what the script writer knows of a project (briefFor), the model's scripts in
// calls of at most 3 through llmJSON (writeVideoScripts), their cleaning (cleanScript, clipText)
// and startVideos, the one entry point that turns a request into queued jobs in a background task.
// Thread-safe: each startVideos call runs its own task; jobs are created under videoJobsLock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "launch/brand.h"
#include "media/video/video_jobs.h"

namespace tavrin {

// A request for videos (POST /api/videos/make; make_videos fills the same values).
struct MakeVideosReq {
  std::string project;
  std::string about;
  int64_t count = 0;
  std::string angle;
  bool no_voice = false;
  std::string handle;
  std::vector<VideoScript> scripts;
  std::string look;
};

// Field by field; a missing or null member stays empty. Errors: kInvalidArgument when `j` is not an
// object or a member (also inside a script, its lines and its end) has the wrong type.
[[nodiscard]] Result<MakeVideosReq> decodeMakeVideosReq(const Json& j);

struct VideoBrief {
  std::string project;
  VideoBrand brand;
  std::string about;
  std::string audience;
  std::vector<BrandProduct> products;
  std::map<std::string, std::string> images;  // product name -> full path of its picture
};

// The brand of videos made for no project: the program's own, with a handle no real account has.
VideoBrand defaultVideoBrand();

// The default angles, taken in turn.
extern const std::vector<std::string_view> kVideoAngles;
// The script writer's system prompt and its answer schema.
const std::string& videoScriptSystem();
const Json& videoScriptSchema();

// What is known of `project` (a single folder name, or "") and `about`: the brand record's name,
// tagline, audience, idea and products with their pictures, the logo; the pretty folder name when
// there is no record; defaultVideoBrand without a project.
VideoBrief briefFor(const std::string& project, std::string_view about);

// "summer-candle_co" -> "Summer Candle Co".
std::string prettyName(std::string_view name);

// `text` cut to `n` code points at a word boundary in its second half when there is one, with
// trailing blanks and punctuation dropped, "…" appended and an open "*" highlight closed.
std::string clipText(std::string_view text, size_t n);

// A script made fit for the render page: at most 5 lines with something to say or show, `show`
// filled and cut to 90 characters, hashtags as "#" and letters, numbers and "_", a title.
VideoScript cleanScript(VideoScript s);

// The brief as the model reads it (the about text cut to 600 bytes, descriptions to 120, each on a
// whole character).
std::string videoBriefText(const VideoBrief& brief);

// Up to `n` scripts from the model, asked for in calls of at most 3 (budget 420 per script + 200),
// until n are collected or 3 calls failed. Errors: the context's (with the scripts so far);
// "the brain couldn't write the scripts right now" when none was written.
struct WrittenScripts {
  std::vector<VideoScript> scripts;
  std::optional<Error> error;
};
WrittenScripts writeVideoScripts(const Context& ctx, int n, std::string_view angle,
                                 const VideoBrief& brief);

// Starts making the videos in the background and returns how many will be made: the supplied
// scripts (at most 1000 become jobs), else `count` bounded to 1..1000 (0 or below: 5). Never fails.
int startVideos(MakeVideosReq req);

// Tests: background tasks of startVideos still running.
int videoTasksRunningForTest();

}  // namespace tavrin
