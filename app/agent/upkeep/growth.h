// The folder agent/upkeep/ holds the work done beside the chats: compaction of long chats
// (compaction.h), structured answers for background jobs (llm_json.h) and the activity line
// (activity.h), self-improvement (here, with exam.h), the owner's
// ratings (ratings.h), the crash watchdog (watchdog.h) and the routes of all these (routes.h).
//
// Self-improvement: reflection turns the newest failures into lessons, the self-test re-takes the
// fixed exam (agent/upkeep/exam.h) on the local model, and the growth loop runs both in the
// background while the user is away. Stores: agent/request/lessons.h (failures, lessons),
// agent/request/growth_state.h.
//
//   auto added = reflect(ctx);    // lessons added, or why there is no answer
//   auto run = selfTest(ctx);     // the saved run, or "brain not loaded", "interrupted — ..."
//
// Thread-safe: reflection and self-test may overlap; each file update is whole under the growth
// lock, which is never held while the model is asked.
#pragma once

#include "agent/request/growth_state.h"
#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// Asks the model (llmJSON: the cloud first, then the local server) for at most 3 lessons from the
// newest 15 failures since the last reflection, adds them (source "reflection"), and moves
// `last_reflect` and `reflections` on. No new failure: 0 and nothing changes, nothing is asked.
// Returns the number of lessons added. Errors: llmJSON's (then nothing is saved).
[[nodiscard]] Result<int> reflect(const Context& ctx);

// Asks the local model server (never the cloud) the eight exam items in order with the lean
// system prompt, saves the run (the newest 60 kept), logs it and records the failed items as one
// "self-test" failure. An item the model answers wrongly, or with text that does not decode,
// fails. Returns the run.
// Errors (nothing saved): "brain not loaded" without a model server; "interrupted — you started
// talking" (kCanceled) when a user turn is active before an item; the context's error when it
// ends; llmJSONLocal's error when the server gives an item no answer (an error status, a broken
// or silent stream), and then no further item is asked.
[[nodiscard]] Result<TestRun> selfTest(const Context& ctx);

// One tick of the growth loop: nothing without a model server, while a user or mission turn runs,
// or with `auto_improve` off; otherwise, in a background-marked context of 15 minutes under
// `ctx`, a reflection after more than 120 s of quiet and 1800 s since the last one (when there
// is a new failure), then a self-test after more than 600 s of quiet and 12 hours since the last.
// A job that fails (other than by kCanceled) holds both jobs back for a growing pause (Backoff:
// 15 minutes doubling to 6 hours, logged once per row of failures); one that succeeds ends it.
void growthTick(const Context& ctx);

// Ends the growth loop's pause after failures. Tests only.
void resetGrowthBackoffForTest();

// growthTick every agentPace().growthTick (60 s), the first one tick after the start. Runs until
// `ctx` ends; start-up starts it once.
void growthLoop(const Context& ctx);

}  // namespace tavrin
