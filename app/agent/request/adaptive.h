// The decisions taken before a turn asks the model: how hard to think (adaptiveMode), how many
// tokens the thinking may take (thinkBudget), whether the question is about current things
// (needsFresh) and the web search that answers that (autoResearch). Their patterns are compiled
// once. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/tool.h"

namespace tavrin {

// "fast", "think" or "deep" for the user's latest message, from its words and a few patterns
// (greetings and short commands are fast; code, errors and questions think; "step by step",
// "architecture", long work requests go deep). `lean` is accepted and not used.
std::string adaptiveMode(std::string_view text, bool lean);

// The thinking tokens of one request: 6000 for "think", 16000 for "deep", 0 otherwise; when
// `capped`, what the model writes at `tps` tokens a second in 25 s ("think") or 60 s ("deep"),
// at most 768 or 2048 and at least 96. Halved from the second step (`step` > 0) on.
int64_t thinkBudgetAt(std::string_view mode, bool capped, int step, double tps);
// thinkBudgetAt at the measured writing speed (genTPS).
int64_t thinkBudget(std::string_view mode, bool capped, int step);

// Whether the message asks for current information (news, prices, today, a recent year), unless
// it is a command to the assistant, shorter than 8 bytes, or begins with a code fence.
bool needsFresh(std::string_view text);

// The fresh web results for `text`: the "web_search" row of the tool table run with the first
// 140 bytes of the trimmed text under `ctx` for at most agentPace().researchLimit, under a heading
// for the model. Empty when `internet_tools` is off, the row is missing, the search fails or finds
// nothing. Blocks up to the limit.
std::string autoResearch(const Context& ctx, std::string_view text);

// autoResearch with the row and the limit given (the settings are not read).
std::string researchWith(const Context& ctx, std::string_view text, const ToolDef& search,
                         std::chrono::milliseconds limit);

}  // namespace tavrin
