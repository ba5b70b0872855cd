// The timings of the agent loop that tests shorten, in one record. agentPace() returns the values
// in force; the defaults are the real ones.
// Thread-safe: the record is copied in and out under its own mutex.
#pragma once

#include <chrono>

namespace tavrin {

struct AgentPace {
  using ms = std::chrono::milliseconds;

  // After the model server restarted mid-answer, the n-th retry waits n times this.
  ms restartUnit{1'000};
  // The web search made for a question about current things.
  ms researchLimit{12'000};
  // Between two ticks of the growth loop.
  ms growthTick{60'000};
  // The crash watchdog's wait before it starts the model server again.
  ms watchdogDelay{3'000};
  // The chat route gives up on a client whose stream takes no bytes for this long (the turn runs
  // on).
  ms eventSendLimit{30'000};
};

// The timings in force (a copy).
AgentPace agentPace();

// Replaces the timings; tests call it before they start a turn.
void setAgentPaceForTest(const AgentPace& pace);

}  // namespace tavrin
