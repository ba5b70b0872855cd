// The image engine's one record: the image server process (started by images/), the drawings in
// flight, the install state, and the swap with the model server, which the brain gate reads on
// every chat request. It lies below the engine, which reads the swap; markSwapped and stop, which
// work with the brain gate, are defined beside it (gate/image_swap_gate.cpp). What needs the image
// tiers (launching, the tier choice) is in images/engine/image_server.h and works on this record
// through locked().
// One process-wide instance; thread-safe: mu_ guards every field but `swapping`. mu_ is held only
// for short reads and writes: never while a process starts or is killed, nor during a request.
// Lock order: the brain lock before mu_, mu_ before a Progress record's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "fetch/progress.h"
#include "platform/process.h"

namespace tavrin {

// The fields guarded by the record's mutex.
struct ImgState {
  std::shared_ptr<ChildProcess> cmd;  // the running image server; null when none
  int port = 0;                       // its loopback port
  std::string tier;                   // ID of the tier last launched; never cleared
  std::chrono::steady_clock::time_point lastUse{};  // a drawing began or ended (steadyNow)
  bool swapped = false;  // the model server was stopped to make room for drawing
  int busy = 0;          // drawings in flight, never below 0
  bool stale = false;    // the running server belongs to an earlier install
  bool cleanup = false;  // housekeeping is due once the retired server has exited
  bool install = false;  // an install runs
  bool tidying = false;  // housekeeping is deleting files; an install waits for it to finish
  std::string installTier;
  // "not installed", "installing", "error", "ready", "loading" or "running".
  std::string status = "not installed";
  std::string err;      // the last install error
  std::string drawing;  // the progress line of the drawing in flight
  // markSwapped's hold on the memory for the drawing that asked (steady_clock); past: none.
  std::chrono::steady_clock::time_point heldUntil{};
};

class ImgEngine {
 public:
  // Set while a drawing is taking over the memory (set and cleared by brainStepAside); read
  // without the lock on every chat request, hence atomic.
  std::atomic<bool> swapping{false};

  // Runs `f(state)` with the lock held; `f` must not call back into this record.
  template <typename F>
  auto locked(F&& f) {
    std::lock_guard lock(mu_);
    return f(s_);
  }

  // The progress record of image installs; always the same one.
  Progress& progress() { return progress_; }

  struct SwapView {
    bool swapped = false;  // the model server was stopped to make room for drawing
    int busy = 0;          // drawings in flight
    // The drawing that stepped the server aside has not begun yet (and its hold, asideHold from
    // the step-aside, has not lapsed): the memory is still spoken for.
    bool reserved = false;
  };
  // `swapped`, `busy` and `reserved`, read together under the lock.
  SwapView swapView();

  // Whether the local model server was stopped to make room for drawing.
  bool isSwapped();
  // Marks the model server as stopped for drawing (brainStepAside, holding the brain lock), and
  // holds the memory for the drawing that asked until it calls begin() (or end(), giving up),
  // for at most asideHold: nobody brings the server back in between.
  void markSwapped();
  // Whether an image-engine install runs.
  bool installing();

  // TAVRIN_SD_URL as it is when set (an outside image server); else "http://127.0.0.1:<port>"
  // while a server runs; else empty.
  std::string base();

  // A drawing starts / ends: `busy` up and down (never below 0), `lastUse` stamped. Either ends
  // the hold of markSwapped. end clears `drawing` and stops a stale server once nothing draws.
  void begin();
  void end();
  // The progress line of the drawing in flight.
  void setDrawing(const std::string& line);

  // Forgets and kills the server (no wait: its waiter reaps it); the swap stays.
  void kill();
  // Forgets and kills the server, clears `stale` and `drawing`, ends a swap and, when there was
  // one, brings the model server back (restartBrain). `status` stays. Never fails.
  void stop();
  // After a new install: the running server is stale (stopped at once when nothing draws, else by
  // the last end), and housekeeping is due.
  void retire();

 private:
  std::mutex mu_;
  ImgState s_;  // guarded by mu_
  Progress progress_;
};

// The one record, created on first use and never freed.
ImgEngine& imageEngine();

}  // namespace tavrin
