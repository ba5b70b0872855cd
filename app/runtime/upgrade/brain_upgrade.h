// The automatic brain upgrade: a PC set up with the smallest model ("mini") is moved to "spark"
// once its hardware calls for it. brainAutoUpgrade downloads the new model file in the background,
// waits for a quiet moment (quietForSwitch), and switchBrain restarts the model server on it with
// a forced tool call as smoke test, going back to the old model (for good) when that fails.
// Progress is one in-memory record, shown as the state's brain_upgrade and the "brainup" event.
// The model routes pin the user's own choice (pinBrainChoice), stop a run (cancelBrainUpgrade)
// and refuse changes while it switches (brainSwitching).
// Thread-safe: one run at a time; the record is guarded by its own mutex, which is never held
// while calling out. Timings come from enginePace().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runtime/hardware/hardware.h"
#include "runtime/runtime_hooks.h"
#include "store/settings.h"

namespace tavrin {

// Records a model the user chose: the setting brain_pinned becomes whether `id` differs from the
// recommendation for the cached hardware probe (choosing the recommended model unpins).
void pinBrainChoice(const std::string& id);

// Cancels a running upgrade and waits up to 10 s for it to end; nothing when none runs. The
// cancelled run sets no further stage.
void cancelBrainUpgrade();

// True while an upgrade run is switching the model server over (model changes must wait).
bool brainSwitching();

// The state's brain_upgrade member and the "brainup" event's data: {note, running, stage,
// target}, plus pct (whole percent) while downloading a file of known size.
Json brainUpgradeSnapshot();

// "spark" when an upgrade is due: setup done, not pinned, on "mini", "spark" never failed here,
// and the hardware's recommendation is "spark", or "lite" without a dedicated card of 3500 MiB.
// Otherwise empty.
std::string brainUpgradeTarget(const Settings& s, const Hardware& hw);

// One upgrade run (start-up calls it once, 40 s in): nothing with TAVRIN_MODEL_PATH set, with
// TAVRIN_ENGINE_URL set unless TAVRIN_TEST_BRAINUP is too, without a target, or while a run is
// under way. Downloads the target's file when incomplete (stage "downloading"; a failure ends the
// run at "failed", the part files kept), then "waiting", switchBrain, and "done" with a toast or
// "failed" with the switch's error. Blocks until the run ends.
void brainAutoUpgrade();

// Whether a switch may happen now, checked in order: no user turn live; the last one began at
// least 120 s ago (2 s under TAVRIN_TEST_PACE); no drawing swap, drawing, image install or
// swapping; no gate start (brainStarting); setup not running; no tuning run; and the model
// server's status is "ready", "error" or "stopped".
bool quietForSwitch();

// Moves the model server from catalog model `from` to `to` at a quiet moment: waits (1 s or 3 s
// at a time) until quiet and brainLock (only tried) and brainStarting are both taken, holds them
// to the end, stores model_id = to, starts the engine and runs the smoke test under a 20-minute
// limit of its own. On failure goes back to `from` and records brain_upgrade_failed = to.
// Errors: the context's while waiting; "you picked a brain yourself — keeping it" when model_id
// changed or the choice was pinned meanwhile; "unknown brain" for an id not in the catalog;
// "<to name> didn't work on this PC — staying with <from name>".
[[nodiscard]] Result<void> switchBrain(const Context& ctx, const std::string& from,
                                       const std::string& to);

// The parts of a chat completion answer that the smoke test reads.
struct ToolTestReply {
  int choices = 0;            // how many choices came back
  std::string content;        // the first choice's text
  bool hasToolCall = false;   // the first choice carries a tool call
  std::string name;           // the first tool call's function name
  std::string arguments;      // ... and its arguments (JSON text)
  std::optional<Json> error;  // the answer's error member, when present
};

// The reply read from a response body; nothing when the body is not a JSON object.
std::optional<ToolTestReply> toolTestReplyFrom(std::string_view body);

// The smoke test's verdict on an answer with HTTP `status`. Errors: "tool test failed (HTTP %d:
// %v)", "tool test: empty reply", "tool test: no tool call came back (the engine may not know this
// model's format): %.120q", "tool test: malformed tool call %s(%s)", "tool test: tool call without
// its argument: %s".
[[nodiscard]] Result<void> checkToolTest(int status, const ToolTestReply& reply);

// Asks the server at `baseURL` for a forced `calculate` call of "What is 21*2?" and checks the
// answer (checkToolTest). Errors: "the engine isn't ready" for an empty URL, "tool test: <transport
// error>", "tool test: unreadable reply (HTTP %d)", or checkToolTest's.
[[nodiscard]] Result<void> brainSmokeTest(const Context& ctx, const std::string& baseURL);

// Tests: forgets the last run's stage (no run may be under way).
void resetBrainUpgradeForTest();

}  // namespace tavrin
