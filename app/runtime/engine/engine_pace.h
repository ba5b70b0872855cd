// The timings of the model-server start and of the brain gate, in one record so that tests can
// shorten them. enginePace() returns the values in force; the defaults are the real ones.
// Thread-safe: the record is copied in and out under its own mutex.
#pragma once

#include <chrono>
#include <vector>

namespace tavrin {

struct EnginePace {
  using ms = std::chrono::milliseconds;

  // One start attempt.
  ms healthPoll{700};               // between /health requests while loading
  ms healthRequestLimit{3'000};     // per /health request
  ms loadDeadline{20 * 60 * 1000};  // the whole load of one attempt
  ms fatalGrace{1'500};             // after a fatal-looking line, before checking the exit
  ms propsRequestLimit{10'000};     // the /props request after ready
  ms stopWait{8'000};               // Stop waits this long for the process to end

  // The brain gate.
  ms usePoll{250};                   // brainUse while a drawing takes the memory
  ms ensurePoll{400};                // ensureBrain while there is no address
  ms ensureDeadline{8 * 60 * 1000};  // ensureBrain gives up
  ms kickStopped{90'000};            // a waiting caller restarts a stopped server
  ms kickError{10'000};              // ... and a failed one
  ms missionKick{300'000};           // maybeKickBrain at most this often
  ms asideLoadPoll{300};             // brainStepAside while a start is on its way
  ms asideLockPoll{250};             // brainStepAside while replies hold the lock
  ms asideDeadline{10 * 60 * 1000};  // brainStepAside gives up
  ms asideHold{2 * 60 * 1000};       // a step-aside's drawing has this long to begin()
  std::vector<ms> retrySleeps{ms(0), ms(20'000), ms(60'000), ms(180'000), ms(600'000)};

  // The prompt-prefix cache.
  ms slotRetry{150};                    // between slot save/restore attempts while busy
  ms prefixBuildLimit{20 * 60 * 1000};  // one prefix build

  // Tuning.
  ms tuneStartLimit{10 * 60 * 1000};  // one candidate's start
  ms benchLimit{4 * 60 * 1000};       // the benchmark's requests

  // The brain upgrade and switch.
  ms switchQuiet{120'000};              // since the last user turn began (2 s under test pace)
  ms switchLockRetry{1'000};            // quiet, but the lock or the start flag was taken
  ms switchNotQuiet{3'000};             // not quiet yet
  ms switchStartLimit{20 * 60 * 1000};  // the new model's start and smoke test
  ms smokeTestLimit{10 * 60 * 1000};    // the smoke test's request
  ms upgradeTick{2'000};                // "brainup" while the download runs
  ms upgradeCancelWait{10'000};         // cancelBrainUpgrade waits for the run this long
};

// The timings in force (a copy).
EnginePace enginePace();

// Replaces the timings; tests call it before they start anything.
void setEnginePaceForTest(const EnginePace& pace);

}  // namespace tavrin
