#include "platform/sleep_inhibitor.h"

namespace tavrin {

using namespace std::chrono_literals;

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

}  // namespace tavrin
