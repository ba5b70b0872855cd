#include "platform/keep_awake.h"

#include <mutex>
#include <thread>

#include "core/thread_start.h"

namespace tavrin {

using namespace std::chrono_literals;

Channel<bool>& awakeRequests() {
  static auto* ch = new Channel<bool>(1);
  return *ch;
}

SleepInhibitor::~SleepInhibitor() { release(); }

bool SleepInhibitor::holding() { return child_ && !child_->exited(); }

void SleepInhibitor::hold() {
  if (holding()) return;
  child_.reset();
  // The inhibitor lasts as long as `cat` runs; cat ends when its input closes: on release, or when
  // we die (the parent-death signal only reaches systemd-inhibit, not cat).
  auto child = spawnProcess(
      SpawnOptions{.argv = {"systemd-inhibit", "--what=sleep", "--who=Tavrin",
                            "--why=An autopilot mission is working", "--mode=block", "cat"},
                   .output = SpawnOptions::Output::kDiscard,
                   .stdinPipe = true,
                   .killWithParent = true});
  if (child) child_ = std::move(*child);
}

void SleepInhibitor::release() {
  if (!child_) return;
  child_->closeInput();
  if (!child_->waitFor(2s)) child_->terminate(1s);
  child_.reset();
}

void runKeepAwake(const Context& ctx, Channel<bool>& requests, SleepInhibitor& inhibitor) {
  while (auto want = requests.recv(ctx)) {
    if (*want) {
      inhibitor.hold();
    } else {
      inhibitor.release();
    }
  }
  inhibitor.release();
}

void startKeepAwakeThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    startThread([] {
      SleepInhibitor inhibitor;
      runKeepAwake(Context::background(), awakeRequests(), inhibitor);
    }).detach();
  });
}

void keepAwakeLoop(const Context& ctx, const std::function<bool()>& wanted, Channel<bool>& requests,
                   std::chrono::milliseconds pace) {
  bool last = false;
  do {
    bool want = wanted();
    // Remembered only once sent: a dropped "release" must not keep the PC awake for good.
    if (want != last && requests.trySend(want)) last = want;
  } while (sleepFor(ctx, pace));
}

}  // namespace tavrin
