// The missions' long-running background tasks. Each runs until `ctx` ends (start-up passes a
// context that never ends) and is started once.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace tavrin {

// Drives every mission: at start sets "waiting" and "doing" tasks back to "todo"; then sleeps until
// a mission is due (nextDue) or missionWake fires, waits until no user turn is active and the
// owner has been quiet for 90 s, and steps while missions are due. Without a model server address
// it only calls maybeKickBrain.
void missionWorker(const Context& ctx);

// One step for the first due mission in listMissions order (running or planning, `next_at` not
// ahead): its next task, or the plan of its next cycle. False when none was due.
bool missionStep();

// How long the worker may sleep: 20 s, or less when a running or planning mission is due sooner
// (its `next_at` − now, rounded up to whole milliseconds; 1 s for one already due, which includes
// a missing `next_at`).
std::chrono::milliseconds nextDue();

// Tests: how the worker waits (`heedWake`: a missionWake signal ends the wait early) and how it
// kicks the model server. Null restores the real ones.
struct WorkerSeams {
  std::function<void(const Context& ctx, std::chrono::milliseconds d, bool heedWake)> wait;
  std::function<void()> kick;
};
void setWorkerSeamsForTest(WorkerSeams seams);

}  // namespace tavrin
