// The crash watchdog: a model server that died after it was ready is started again, unless it
// keeps crashing. The program sets watchdogRestart as the engine's crash hook. Restarts are kept
// in growth.json (`restarts`, never trimmed). Thread-safe: the count and the new entry are one
// step under the growth lock, so two crashes at once cannot both pass a full count.
#pragma once

namespace tavrin {

// Fewer than 3 restarts in the last 1800 s (growth clock): records one, logs "[watchdog]
// restarting engine" and, in a task of its own, waits agentPace().watchdogDelay (3 s), starts the
// model server (with the setup progress) and broadcasts "state". Otherwise texts the owner
// (textOwner) that the brain keeps crashing and starts nothing. Returns at once.
void watchdogRestart();

}  // namespace tavrin
