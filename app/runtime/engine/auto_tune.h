// Automatic tuning: times the candidate engine profiles on the running model once per model and
// hardware (the tuning key), and stores the fastest in the setting `tuned`, which every later start
// tries first. Runs after the first start on a new key while the PC is calm (maybeAutoTune), or on
// the user's request.
//
//   if (!claimTuning()) return answer409();
//   startJob("tune", [] { (void)runClaimedAutoTune(Context()); });
//
// Thread-safe: one run at a time through the tuning flag (compare-and-swap); the run holds the
// engine's start mutex from its first stop until its last candidate has stopped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/profiles.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

// One measured profile.
struct TuneTrial {
  EngineProfile profile;
  double prompt_tps = 0;
  double gen_tps = 0;
  double turn_sec = 0;  // 0 when not measured
  std::string err;      // left out when empty
};
void to_json(Json& j, const TuneTrial& t);

// The outcome of one run, kept under `tuned`[key].
struct TuneResult {
  EngineProfile best;
  double prompt_tps = 0;
  double gen_tps = 0;
  double turn_sec = 0;
  double baseline_sec = 0;  // the first ("Standard") trial's turn_sec; 0 when it failed
  std::vector<TuneTrial> trials;
  std::string at;  // RFC 3339 local time with the zone offset
};
void to_json(Json& j, const TuneResult& r);

// "v2|<model id>|<cpu>|<physical cores>|<logical cores>|<RAM GB>GB|<gpus>", RAM GB being the
// memory in MB / 1024 rounded half away from zero, and gpus "<name>/<vram_mb / 512>" per adapter
// in probe order, joined with ",".
std::string tuneKey(const ModelSpec& model, const Hardware& hw);

// In order: "Standard"; smartProfile; on a hybrid CPU "Fast, all cores" (threads = physical
// cores); then, not for "custom": on "cpu" with an Intel or AMD integrated chip or a separate card
// of 1536 MB or more, smartProfile("vulkan") and "GPU reads + CPU writes"; on other variants whose
// model needs more graphics memory than offloadGB, "CPU only".
std::vector<EngineProfile> tuneCandidates(const std::string& variant, const ModelSpec& model,
                                          const Hardware& hw);

// The fixed benchmark prompt: 40 notes, then "\nEssay:".
std::string benchPrompt();

struct BenchRates {
  double prompt_tps = 0;
  double gen_tps = 0;
};

// A warm-up completion ("Hello", 8 tokens) then benchPrompt with 64 tokens against `base`, each
// under the pace record's benchLimit. Errors: the transport's, "benchmark HTTP <status>",
// "benchmark returned no timings", or the context's error when `ctx` ends first.
[[nodiscard]] Result<BenchRates> benchEngine(const Context& ctx, const std::string& base);

// The index of the trial without error whose turn_sec is above 0 and smallest (the earlier one on
// a tie); nullopt when none.
std::optional<size_t> tuneWinner(const std::vector<TuneTrial>& trials);

// The result for `trials` with `winner`, stamped with `at`.
TuneResult tuneResultOf(const std::vector<TuneTrial>& trials, size_t winner, std::string at);

// True while a tuning run is under way (the snapshot's `tuning`).
bool tuningActive();

// Sets the tuning flag; false when a run already holds it.
bool claimTuning();

// One tuning run of the current model; fails with "tuning already running" while one is under
// way, "no model selected", "engine not running", "no setup could be measured" or the final
// start's error. A run cut short (`ctx` ends, the engine's Stop or close) stores nothing, logs
// "[tune] interrupted", leaves the key to be tried again and does not start the server again; it
// fails with the context's error. A candidate that only ran past its own time limit is a measured
// failure like any other.
[[nodiscard]] Result<TuneResult> runAutoTune(const Context& ctx);

// runAutoTune for a caller that already holds the flag through claimTuning; clears it.
[[nodiscard]] Result<TuneResult> runClaimedAutoTune(const Context& ctx);

// The owner of the runs started in the background; shutdown closes it (ending and joining them).
TaskGroup& tuneTasks();

// Starts runClaimedAutoTune in tuneTasks() (logging its failure and broadcasting the state after
// it). REQUIRES: the caller holds the flag through claimTuning. False when no task could start
// (after shutdown); the flag is then cleared.
bool startClaimedAutoTune();

// Called after every successful start with the tuning key: when auto_tune is on, no run is under
// way, `tuned` lacks the key, no brain switch (the switching hook) or drawing takes the memory, and
// no automatic run for the key was started in this process (even a failed one), begins a task that
// first samples for two seconds how busy the PC is with other work (sampleMachineLoad). On a busy
// PC (other work keeps at least one logical processor busy on average), or when the sample fails,
// it logs "[tune] this PC is busy (<n> of <m> processors in use); tuning waits for a calmer start"
// (or the failure), leaves the server as it is and the key untried, so the next start on the key
// samples again. Otherwise, the conditions above still holding, it runs as runAutoTune. Returns
// whether it began the task. A run the user asks for (runAutoTune) does not sample.
bool maybeAutoTune(const std::string& key);

// Tests: forgets the keys already tried.
void resetAutoTuneForTest();

}  // namespace tavrin
