/*
 * Keeps one process-wide record of live user turns, the current mission turn and one cancellable
 * background job. The start of a user turn raises the count, stamps the time and cancels both; its
 * end lowers the count and posts a wake-up. Background work gets a context and a release function
 * from bgContext, and learns from release whether it was interrupted. The two mutexes are taken
 * one after the other, never nested, so no lock order has to be kept.
 */
#include "agent/request/user_first.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "agent/turn.h"

namespace tavrin {
namespace {

struct Job {
  CancelFn cancel;
  // Written under the slot's mutex by preemptMission, read by the job's own release.
  std::atomic<bool> preempted{false};
};

struct Gate {
  // Atomics: read without locks anywhere.
  std::atomic<int> activeUserTurns{0};
  std::atomic<int64_t> lastUserTurn{0};

  std::mutex missionMu;
  // Guarded by missionMu:
  std::shared_ptr<Turn> missionTurn;

  std::mutex jobMu;
  // Guarded by jobMu: the one job a user turn cancels.
  std::shared_ptr<Job> job;

  Channel<bool> wake{1};
};

Gate& gate() {
  static auto* g = new Gate();  // never freed: background threads outlive statics
  return *g;
}

// The static's address is the key, which keeps it distinct from other context keys; the char's
// value plays no part.
const void* bgMarkKey() {
  static const char key = 0;
  return &key;
}

}  // namespace

void onUserTurn(bool start) {
  Gate& g = gate();
  if (start) {
    // Count and time are set before the preemption, so work that looks at the gate after being
    // cancelled already sees an active user turn.
    g.activeUserTurns.fetch_add(1);
    g.lastUserTurn.store(static_cast<int64_t>(std::time(nullptr)));
    preemptMission();
  } else {
    g.activeUserTurns.fetch_sub(1);
    g.wake.trySend(true);
  }
}

void preemptMission() {
  Gate& g = gate();
  // The pointer is copied out under missionMu and used without it; the copy keeps the turn alive
  // if the slot is cleared meanwhile. The flag is set before cancel, so code woken by the
  // cancellation finds the reason in place.
  if (std::shared_ptr<Turn> t = missionTurn()) {
    t->preempted.store(true);
    t->cancel();
  }
  std::lock_guard lock(g.jobMu);
  if (g.job) {
    g.job->preempted.store(true);
    g.job->cancel();
  }
}

int activeUserTurns() { return gate().activeUserTurns.load(); }

int64_t lastUserTurn() { return gate().lastUserTurn.load(); }

std::chrono::seconds userQuietFor() {
  int64_t last = lastUserTurn();
  if (last == 0) return std::chrono::hours(1);
  return std::chrono::seconds(static_cast<int64_t>(std::time(nullptr)) - last);
}

void setMissionTurn(std::shared_ptr<Turn> turn) {
  Gate& g = gate();
  std::lock_guard lock(g.missionMu);
  g.missionTurn = std::move(turn);
}

std::shared_ptr<Turn> missionTurn() {
  Gate& g = gate();
  std::lock_guard lock(g.missionMu);
  return g.missionTurn;
}

BgJob bgContext(const Context& parent) {
  WithCancel scope = withCancel(withBgMark(parent));
  auto job = std::make_shared<Job>();
  job->cancel = scope.cancel;
  Gate& g = gate();
  {
    std::lock_guard lock(g.jobMu);
    g.job = job;
  }
  // A once_flag can't be copied, while std::function needs a copyable callable, so the flag sits
  // behind a pointer that copies of release share.
  auto released = std::make_shared<std::once_flag>();
  return {scope.ctx, [job, released] {
            std::call_once(*released, [&] {
              Gate& gg = gate();
              {
                std::lock_guard lock(gg.jobMu);
                // A later job may hold the slot by now: it keeps it.
                if (gg.job == job) gg.job.reset();
              }
              job->cancel();
            });
            return job->preempted.load();
          }};
}

Context withBgMark(const Context& parent) {
  return withValue(parent, bgMarkKey(), std::make_shared<bool>(true));
}

bool isBackground(const Context& ctx) {
  auto v = ctx.valueAs<bool>(bgMarkKey());
  return v && *v;
}

Channel<bool>& missionWake() { return gate().wake; }

void resetUserFirstForTest() {
  Gate& g = gate();
  g.activeUserTurns.store(0);
  g.lastUserTurn.store(0);
  setMissionTurn(nullptr);
  {
    std::lock_guard lock(g.jobMu);
    g.job.reset();
  }
  while (g.wake.tryRecv()) {
  }
}

}  // namespace tavrin
