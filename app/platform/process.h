// Child processes. spawnProcess starts a program in its own process group (hidden: in a session of
// its own, with no terminal), stdin from /dev/null unless asked, with its output on a pipe,
// discarded, or appended to a file. Children inherit no descriptor of ours besides 0, 1 and 2.
// Children started with `killWithParent` are forked by one long-lived spawner thread with
// PR_SET_PDEATHSIG(SIGKILL), so they die with the program even when the thread that asked for them
// has ended, and their process groups are registered with the guardian (guardian.h), which kills
// what is left in them however the program ends; killAllChildren (shutdown) kills their groups. A
// ChildProcess is reaped exactly once and never signalled after that, so a reused process id is
// never hit. Thread-safe: a ChildProcess may be waited on by one thread while others signal it.
// One-shot commands with a time limit: run_captured.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

struct SpawnOptions {
  // argv[0] is a path, or a bare name searched on PATH.
  std::vector<std::string> argv;
  // Working folder; empty keeps ours.
  std::string dir;
  // Variables set on top of our environment, and variables removed from it.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unsetEnv;
  // No terminal: the child gets a session of its own, so it can neither read our terminal nor get
  // its signals. Off for programs the user sees (the window's browser); they still get their own
  // process group.
  bool hidden = true;

  enum class Output { kPipe, kDiscard, kFile };
  Output output = Output::kPipe;
  // With kPipe: standard error goes into the same pipe as standard output (else to `errorFile`,
  // or to a pipe of its own with `errorPipe`).
  bool mergeOutput = true;
  // With kPipe and mergeOutput false: standard error goes into a pipe of its own, read with
  // readErrors; `errorFile` is then not used.
  bool errorPipe = false;
  // With kPipe and mergeOutput false: standard error goes to this file, created (0644) or emptied
  // at the start. Empty, or a file that cannot be opened: standard error is discarded.
  std::string errorFile;
  // With kFile: standard output and error are appended to this file (created 0644).
  std::string outputFile;
  // Give the child a pipe on its standard input (writeInput / closeInput).
  bool stdinPipe = false;
  // Die with the program: forked by the spawner thread with a parent-death signal, and killed by
  // killAllChildren at shutdown.
  bool killWithParent = false;
};

struct ExitStatus {
  int code = -1;   // exit code when exited normally
  int signal = 0;  // terminating signal, 0 when it exited
  // "exit status 1", "signal: killed"; empty for exit status 0.
  std::string describe() const;
  bool ok() const { return signal == 0 && code == 0; }
};

class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Reads some output into `out` (appending). Blocks until data, end of output or `timeout`
  // (negative: no limit). Returns false at end of output (all writers closed). With no pipe,
  // returns false at once.
  bool readSome(std::string& out,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  // The same for the standard error pipe (errorPipe); used by one reader at a time.
  bool readErrors(std::string& out,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  // Writes to the child's standard input (stdinPipe). Writers take turns, so each `data` arrives
  // whole and uninterrupted. kIO on a closed pipe or a child that stopped reading for good (never
  // a SIGPIPE). Blocks while the pipe is full.
  [[nodiscard]] Result<void> writeInput(std::string_view data);
  // The same, but waiting (for the writer before, and for room in the pipe) only until `ctx` ends:
  // then fails with the context's error. A write cut short after part of `data` went out closes
  // the input, so the child never reads half of it followed by the next write.
  [[nodiscard]] Result<void> writeInput(const Context& ctx, std::string_view data);
  // Closes the input; a write blocked on a full pipe gives up at once ("input closed").
  void closeInput();

  // Blocks until the child exits and reaps it. Safe to call again: returns the same status.
  ExitStatus wait();
  // The status when the child has exited (reaping it), else nullopt. Never blocks.
  std::optional<ExitStatus> tryWait();
  // Waits at most `timeout` for the exit.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

  // Sends `sig` to the child's process group; does nothing once the child has been reaped.
  void signalGroup(int sig);
  // SIGTERM to the group, up to `grace` for the child's exit, then SIGKILL to the group (also when
  // the child exited in time, for what it left behind in its group); reaps the child.
  ExitStatus terminate(std::chrono::milliseconds grace);
  // SIGKILL to the group without waiting.
  void kill();

  bool exited();
  // Whether the child has exited, waiting up to `wait` for it, without reaping it: its group id
  // stays ours, so signalGroup still reaches what it left running.
  bool hasExited(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return waitExited(wait);
  }

 private:
  friend Result<std::unique_ptr<ChildProcess>> spawnProcess(const SpawnOptions& opts);
  ChildProcess(int pid, int pidFd, int outFd, int errFd, int inFd, int inWakeFd, bool tracked);
  void wakeInputWriter();
  bool reapLocked(bool block);
  // Tells the guardian the child's group is gone, once nothing is left in it.
  void releaseGroupLocked();
  // Waits up to `timeout` (negative: no limit) for the child to exit without reaping it, so its
  // process id stays ours. True once it has exited (or was reaped).
  bool waitExited(std::chrono::milliseconds timeout);

  const int pid_;
  // A pidfd for the child, opened before anyone could reap it; -1 when the kernel has none. Polling
  // it never touches a reused process id.
  const int pidFd_;
  const bool tracked_;  // in the kill-with-parent registry
  int outFd_;           // read end of the output pipe, -1 when none; used by one reader at a time
  int errFd_;           // read end of the error pipe, -1 when none; used by one reader at a time
  // Wakes a writer waiting for room in the pipe (context ended, input closed); -1 when none.
  const int inWakeFd_;
  std::mutex inMu_;
  std::condition_variable inCv_;
  // Guarded by inMu_. The writer holding the turn uses inFd_ without the lock; closeInput waits
  // for the turn to end before closing it.
  int inFd_;
  bool inBusy_ = false;     // a writer has the turn
  bool inClosing_ = false;  // closeInput was called
  std::mutex mu_;
  // Guarded by mu_:
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts the program. Errors: kNotFound for a missing program ("exec: \"x\": executable file not
// found in $PATH"), else kIO with the failing step.
[[nodiscard]] Result<std::unique_ptr<ChildProcess>> spawnProcess(const SpawnOptions& opts);

// Kills the process groups of every live kill-with-parent child. Called once at shutdown.
void killAllChildren();

// Searches PATH for an executable named `name` (a name with a slash is checked as is). Empty when
// not found.
std::string findExecutable(const std::string& name);

}  // namespace tavrin
