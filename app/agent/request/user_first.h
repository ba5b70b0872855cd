// The user-first gate: the owner's own chats come before background work. Every user turn (any
// turn whose source is not "mission") counts itself in and out through onUserTurn; counting in
// stamps the time and preempts the running mission turn and the one registered background job.
// Background work runs in contexts marked by bgContext (or withBgMark) and starts only while no
// user turn is active and the user has been quiet for a while (userQuietFor).
//
//   auto job = bgContext(ctx);
//   auto r = compact(job.ctx, chat);
//   if (job.release()) return;  // a user turn took over: a pause, not a failure
//
// Thread-safe: the counters are atomics; one mutex guards the background-job slot and another the
// mission turn; cancel functions are called with the slot's mutex held (they only signal).
// chatBusy (the registry scan) is in agent/turn_registry.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"

namespace tavrin {

class Turn;

// start true: one more active user turn, the time stamped, then preemptMission. start false: one
// fewer, then a wake-up for the mission worker (dropped when one is already pending).
void onUserTurn(bool start);

// Sets the running mission turn's preempted flag and cancels it; then marks the registered
// background job preempted and cancels it. The job stays registered.
void preemptMission();

// How many user turns are live now.
int activeUserTurns();
// Unix seconds of the start of the last user turn; 0 before the first.
int64_t lastUserTurn();
// The time since the last user turn started; one hour when none has.
std::chrono::seconds userQuietFor();

// The mission agent turn running now (set and cleared by the mission task runner); null: none.
void setMissionTurn(std::shared_ptr<Turn> turn);
std::shared_ptr<Turn> missionTurn();

// A background job: its context (marked as background work, cancelled by the next user turn) and
// its release, to be called once the work has returned. release unregisters the job if the slot
// still holds it, cancels the job's context and returns whether a user turn preempted this job.
// Later calls return the same answer and do nothing else.
struct BgJob {
  Context ctx;
  std::function<bool()> release;
};

// Registers a new job over `parent` as the one a user turn cancels (an earlier job loses the slot
// and can no longer be preempted; each job keeps its own preempted flag).
[[nodiscard]] BgJob bgContext(const Context& parent);

// A context marked as background work without taking the job slot (mission turns, planner steps).
Context withBgMark(const Context& parent);
// True when the context carries the background mark.
bool isBackground(const Context& ctx);

// The mission worker's wake-up signal: room for one; senders never block.
Channel<bool>& missionWake();

// Tests: no user turn ever, no mission turn, no job, no pending wake-up.
void resetUserFirstForTest();

}  // namespace tavrin
