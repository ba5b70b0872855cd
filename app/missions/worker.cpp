#include "missions/worker.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/request/user_first.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "missions/books/mission_pace.h"
#include "missions/mission.h"
#include "missions/planner.h"
#include "missions/runner.h"
#include "runtime/engine/engine.h"
#include "runtime/gate/brain_gate.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuietNeeded = 90s;

struct Seams {
  std::mutex mu;
  WorkerSeams s;
};
Seams& seams() {
  static auto* s = new Seams;
  return *s;
}
WorkerSeams currentSeams() {
  std::lock_guard lock(seams().mu);
  return seams().s;
}

void waitFor(const Context& ctx, std::chrono::milliseconds d, bool heedWake) {
  if (auto s = currentSeams(); s.wait) return s.wait(ctx, d, heedWake);
  if (heedWake) {
    (void)missionWake().recvUntil(ctx, std::chrono::steady_clock::now() + d);
  } else {
    (void)sleepFor(ctx, d);
  }
}

void kickBrain() {
  if (auto s = currentSeams(); s.kick) return s.kick();
  maybeKickBrain();
}

// The owner's quiet time on the missions clock; an hour before the first user turn.
std::chrono::seconds quietFor() {
  const int64_t last = lastUserTurn();
  if (last == 0) return 1h;
  return std::chrono::seconds(static_cast<int64_t>(missionNow()) - last);
}

bool open(const MTask& t) {
  return t.status == TaskStatus::kTodo || t.status == TaskStatus::kDoing;
}
bool active(const Mission& m) {
  return m.status == MissionStatus::kRunning || m.status == MissionStatus::kPlanning;
}

// Tasks left "waiting" or "doing" by the last run start again.
void resetOpenWork() {
  for (const Mission& m : listMissions()) {
    auto reset = updateMissionIf(m.id, [](Mission& cur) {
      bool changed = false;
      for (MTask& t : cur.tasks) {
        if (t.status == TaskStatus::kWaiting || t.status == TaskStatus::kDoing) {
          t.status = TaskStatus::kTodo;
          changed = true;
        }
      }
      return changed;
    });
    if (!reset) {
      logf("[missions] open tasks of {} not started again: {}", quoteQ(m.id),
           reset.error().message());
    }
  }
}

}  // namespace

bool missionStep() {
  const int64_t now = missionNow();
  for (const Mission& m : listMissions()) {
    if (!active(m) || m.next_at > now) continue;
    if (m.status == MissionStatus::kRunning && std::ranges::any_of(m.tasks, open)) {
      runNextTask(m);
    } else {
      planCycle(m);
    }
    return true;
  }
  return false;
}

std::chrono::milliseconds nextDue() {
  std::chrono::milliseconds best = missionPace().workerWake;
  const auto now = wallNow();
  for (const Mission& m : listMissions()) {
    if (!active(m)) continue;
    auto left = std::chrono::milliseconds(-3'600'000);
    if (m.next_at != 0) {
      // Rounded up: the wait ends once the whole second of next_at has begun, so the step that
      // follows finds the mission due.
      left = std::chrono::ceil<std::chrono::milliseconds>(
          std::chrono::system_clock::from_time_t(m.next_at) - now);
    }
    // A mission already due that could not step (a user turn is live) is looked at again after
    // 1 s, or sooner on a wake signal; one due later, at its due time.
    best = std::min(best, left > 0ms ? left : std::chrono::milliseconds(1s));
  }
  return best;
}

void missionWorker(const Context& ctx) {
  resetOpenWork();
  while (!ctx.done()) {
    waitFor(ctx, nextDue(), true);
    while (!ctx.done() && activeUserTurns() <= 0) {
      if (auto quiet = quietFor(); quiet < kQuietNeeded) {
        waitFor(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kQuietNeeded - quiet),
                false);
        continue;
      }
      if (chatEngine().baseURL().empty()) {
        kickBrain();
        break;
      }
      if (!missionStep()) break;
    }
  }
}

void setWorkerSeamsForTest(WorkerSeams s) {
  std::lock_guard lock(seams().mu);
  seams().s = std::move(s);
}

}  // namespace tavrin
