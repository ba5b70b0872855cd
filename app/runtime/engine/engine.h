// The local model server ("the engine"): the one llama-server child process, its status for the
// page, and how it is started (Start: install, variant, profile and vision fall-backs), watched
// (output reader, exit watcher, /health poll) and stopped. Every other area reaches the server
// through chatEngine(), normally by way of the brain gate (runtime/gate/brain_gate.h).
//
//   if (auto r = chatEngine().Start(ctx, &progress); !r) logf("{}", r.error().message());
//   std::string base = chatEngine().baseURL();  // empty unless ready
//
// Thread-safe. Starts are serialised by one start mutex (a second Start waits for the first), and
// Stop from any thread aborts the Start under way and every Start still waiting. Each attempt runs
// one supervisor thread (output reader and exit watcher) that ends with its process.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fetch/progress.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/profiles.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

struct EngineAttempt;  // one started process; engine_internal.h

class Engine {
 public:
  static constexpr size_t kMaxLogLines = 400;
  // Longer output lines are kept cut to this many bytes (logs/engine.log keeps them whole).
  static constexpr size_t kMaxKeptLineBytes = 4096;

  Engine();
  // Stops the server and waits for the supervisor threads. The process-wide engine is never freed.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops any running server, then starts the selected model (setting model_id): with
  // TAVRIN_ENGINE_URL set it only marks the record ready. Otherwise it walks the build variants
  // (installing missing ones into `progress`, or a private record when null), the tuned, smart
  // and plain profiles and vision on/off until one attempt is ready. Status texts and the
  // "engine" event follow each step. Waits while another Start runs.
  // A server that answered /health but ended before it was marked ready counts as a crash after
  // ready: status "error", the crash hook runs, and no further attempt is made.
  // Errors: "no model selected" and "model file missing: <path>" (status untouched); kConflict
  // "the memory is lent to a drawing" while the image engine holds the swap (nothing is started:
  // the drawing brings the server back when it ends); the context's
  // error when `ctx` ends or Stop is called meanwhile, also while this Start still waits for
  // another (nothing is started then, and no further variants are tried); "shutting down" after
  // close(); "engine exited: <line>" for the crash above; otherwise the last attempt's error, with
  // the status "error".
  [[nodiscard]] Result<void> Start(const Context& ctx, Progress* progress = nullptr);

  // One start attempt of `exe` (the build `variant`) for `row`, with or without the vision file,
  // with `profile`'s flags (null: the plain profile). On success the server answers /health and
  // its properties are read; the status is not changed, and the crash hook is not run when this
  // server ends. Waits while a Start runs.
  // Errors: "engine exited: <line>", "engine failed: <line>", "engine took too long to load the
  // model", the spawn error, "shutting down" after close(), or the context's error, also when Stop
  // is called meanwhile (the process is then killed).
  [[nodiscard]] Result<void> startOnce(const Context& ctx, const std::string& exe,
                                       const std::string& variant, const ModelSpec& row,
                                       bool vision, const EngineProfile* profile);

  // What runExclusive's body may do while it holds the start mutex.
  class Exclusive {
   public:
    // One start attempt, as startOnce.
    [[nodiscard]] Result<void> startOnce(const Context& ctx, const std::string& exe,
                                         const std::string& variant, const ModelSpec& row,
                                         bool vision, const EngineProfile* profile);
    // Ends the server of the last attempt, if any.
    void stop();
    // The port of the running server, 0 when none.
    int port() const;

   private:
    friend class Engine;
    explicit Exclusive(Engine& e) : e_(e) {}
    Engine& e_;
  };

  // Stops the running server and runs `body` as one start: no other Start or startOnce runs until
  // it returns, and Stop aborts it (its context ends). Tuning measures its candidates this way.
  // Errors: those of waiting for the start mutex (as Start); the context's error when `ctx` ended
  // or Stop came while the body ran, whatever the body returned (the caller must then not start
  // the server again); else the body's.
  [[nodiscard]] Result<void> runExclusive(
      const Context& ctx, const std::function<Result<void>(const Context&, Exclusive&)>& body);

  // Ends the running server, if any (waiting up to 8 s for it), and aborts the Start under way and
  // those waiting to run. The status becomes "stopped" unless it is "error". Broadcasts nothing.
  void Stop();

  // Stop for good, at shutdown: every later Start and startOnce fails with "shutting down" without
  // starting anything.
  void close();

  // Runs `hook` each time a server that Start marked ready ends without Stop, and when one ends
  // between answering /health and being marked ready (null: nothing). The program sets the crash
  // watchdog here. The hook must return at once: it may run while a Start holds the start mutex.
  void setCrashHook(std::function<void()> hook);

  // Stores the status ("loading", "ready", "error", "stopped") and its message, then broadcasts
  // the "engine" event with the snapshot.
  void setStatus(const std::string& status, const std::string& message);

  // The 11-member object of the "engine" event and the state's `engine` member.
  Json snapshot() const;

  // TAVRIN_ENGINE_URL verbatim when set; else "http://127.0.0.1:<port>" while the status is
  // "ready"; else empty (the model is not available).
  std::string baseURL() const;

  // The status text alone.
  std::string status() const;

  // The process id of the running server; 0 when none runs (also with an outside server).
  int pid() const;

  // The last `n` output lines (at most 400 are kept, each cut to kMaxKeptLineBytes), joined with
  // newlines.
  std::string tail(int n) const;

  // The adapter files the running server was started with (index = adapter id).
  std::vector<std::string> loras() const;

  // Reads n_ctx, vision and build_info from <base>/props into the record (missing members give 0,
  // false, empty). A failed request, or one past the time limit, changes nothing.
  void readProps(const std::string& base);

  // The hardware record starts use (the probe's, or the test's).
  Hardware hardwareRecord() const { return hardware(); }

  // The generation speed of the last streamed answer; written by the stream reader.
  void setLastTPS(double tps);

  // Tests: the hardware record the start uses instead of the probe (nullopt: the probe), and the
  // port picker instead of freePort (null: freePort).
  void setHardwareForTest(std::optional<Hardware> hw);
  void setPortPickerForTest(std::function<int()> pick);
  // Tests: the process id of the running server, 0 when none.
  int pidForTest() const;
  // How many times a server ended by itself since the program started; a turn compares it
  // before and after a failed answer to tell a crash from a dropped stream.
  uint64_t crashCount() const { return crashes_.load(); }
  // Tests: how many Start and startOnce calls wait for the one under way.
  int queuedStartsForTest() const;

 private:
  [[nodiscard]] Result<void> startWalk(const Context& ctx, Progress& progress);
  // Marks the server of the attempt that just succeeded ready and live (its exit watcher reports
  // its end from then on). When it has ended meanwhile, reports that as a crash (status "error",
  // crash hook) and fails with "engine exited: <line>"; when ctx ended or a Stop came since this
  // start began (Stop counts first and cancels after), fails with the context's error.
  [[nodiscard]] Result<void> markReady(const Context& ctx);
  // Waits for the start mutex, then registers `cancel` for Stop. Fails with the context's error
  // when ctx ends first or a Stop came since generation `gen`, and with "shutting down" after
  // close(); the mutex is then not held.
  [[nodiscard]] Result<void> beginStart(const Context& ctx, uint64_t gen, const CancelFn& cancel);
  void endStart();
  // Runs `body` as one start: beginStart, then `body` with a context that Stop cancels, then
  // endStart. Start and startOnce share it.
  [[nodiscard]] Result<void> runStart(const Context& callerCtx,
                                      const std::function<Result<void>(const Context&)>& body);
  uint64_t stopGeneration() const;
  // A server ended by itself: status "error" with "The engine stopped unexpectedly. <line>", then
  // the crash hook.
  void crashed(const std::string& line);
  [[nodiscard]] Result<void> startOnceLocked(const Context& ctx, const std::string& exe,
                                             const std::string& variant, const ModelSpec& row,
                                             bool vision, const EngineProfile* profile);
  // One process on one port; sets `portTaken` when it failed because the port was in use.
  [[nodiscard]] Result<void> launch(const Context& ctx, const std::string& exe,
                                    const std::string& variant, const ModelSpec& row, bool vision,
                                    int port, const std::vector<std::string>& args,
                                    bool& portTaken);
  void supervise(std::shared_ptr<EngineAttempt> a);
  void appendLine(const std::shared_ptr<EngineAttempt>& a, std::string_view line);
  std::string lastLines(size_t n) const;
  // Takes the process out of the record, kills it and waits for it; status "stopped" unless
  // "error". Does not touch a Start under way (Start uses it between its own attempts).
  void stopProcess();
  void joinFinishedSupervisors(bool all);
  Hardware hardware() const;
  int pickPort() const;

  // Serialises Start and startOnce. Taken before mu_, never while mu_ is held.
  std::timed_mutex startMu_;

  std::atomic<uint64_t> crashes_{0};
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<EngineAttempt> cmd_;  // the running process; null when none
  int port_ = 0;
  std::string status_ = "stopped";
  std::string message_;
  std::string variant_;
  std::string modelID_;
  int64_t nCtx_ = 0;
  bool vision_ = false;
  std::string offload_;
  std::string build_;
  double lastTPS_ = 0;
  EngineProfile profile_;
  std::deque<std::string> logs_;
  std::vector<std::string> loraList_;
  CancelFn startCancel_;  // cancels the Start under way; empty when none
  uint64_t stopGen_ = 0;  // counts Stop calls; a Start begun before the last one gives up
  uint64_t startGen_ = 0;  // stopGen_ when the start under way began
  bool closed_ = false;   // close() was called
  int queuedStarts_ = 0;  // starts waiting for startMu_
  std::function<void()> crashHook_;
  std::optional<Hardware> hwForTest_;
  std::function<int()> portPickerForTest_;

  // Supervisor threads of past and current attempts; joined once finished. Guarded by supMu_,
  // which is never held together with mu_.
  std::mutex supMu_;
  std::vector<std::pair<std::shared_ptr<EngineAttempt>, std::jthread>> supervisors_;
};

// The process-wide engine, created on first use with the status "stopped" and never freed.
Engine& chatEngine();

}  // namespace tavrin
