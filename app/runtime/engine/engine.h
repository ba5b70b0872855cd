// The local model server ("the engine"): the one llama-server child process, its status for the
// page, and how it is started (Start: install, variant, profile and vision fall-backs), watched
// (output reader, exit watcher, /health poll) and stopped. Every other area reaches the server
// through chatEngine(), normally by way of the brain gate (runtime/gate/brain_gate.h).
//
//   if (auto r = chatEngine().Start(ctx, &progress); !r) logf("{}", r.error().message());
//   std::string base = chatEngine().baseURL();  // empty unless ready
//
// Thread-safe. Starts are serialised by one start mutex (a second Start waits for the first), and
// Stop from any thread aborts a Start under way. Each attempt runs one supervisor thread (output
// reader and exit watcher) that ends with its process.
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
#include "runtime/catalog/catalog.h"
#include "runtime/hardware/hardware.h"
#include "runtime/engine/profiles.h"
#include "fetch/progress.h"

namespace tavrin {

struct EngineAttempt;  // one started process; engine_internal.h

class Engine {
 public:
  static constexpr size_t kMaxLogLines = 400;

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
  // Errors: "no model selected" and "model file missing: <path>" (status untouched); the context's
  // error when `ctx` ends or Stop is called meanwhile (no further variants are tried); otherwise
  // the last attempt's error, with the status "error".
  [[nodiscard]] Result<void> Start(const Context& ctx, Progress* progress = nullptr);

  // One start attempt of `exe` (the build `variant`) for `row`, with or without the vision file,
  // with `profile`'s flags (null: the plain profile). On success the server answers /health and
  // its properties are read; the status is not changed. Waits while a Start runs.
  // Errors: "engine exited: <line>", "engine failed: <line>", "engine took too long to load the
  // model", the spawn error, or the context's error (the process is then killed).
  [[nodiscard]] Result<void> startOnce(const Context& ctx, const std::string& exe,
                                       const std::string& variant, const ModelSpec& row,
                                       bool vision, const EngineProfile* profile);

  // Ends the running server, if any (waiting up to 8 s for it), and aborts a Start under way. The
  // status becomes "stopped" unless it is "error". Broadcasts nothing.
  void Stop();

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

  // The last `n` output lines (at most 400 are kept), joined with newlines.
  std::string tail(int n) const;

  // The adapter files the running server was started with (index = adapter id).
  std::vector<std::string> loras() const;

  // Reads n_ctx, vision and build_info from <base>/props into the record (missing members give 0,
  // false, empty). A failed request, or one past the time limit, changes nothing.
  void readProps(const std::string& base);

  // The generation speed of the last streamed answer; written by the stream reader.
  void setLastTPS(double tps);

  // Tests: the hardware record the start uses instead of the probe (nullopt: the probe), and the
  // port picker instead of freePort (null: freePort).
  void setHardwareForTest(std::optional<Hardware> hw);
  void setPortPickerForTest(std::function<int()> pick);
  // Tests: the process id of the running server, 0 when none.
  int pidForTest() const;

 private:
  [[nodiscard]] Result<void> startWalk(const Context& ctx, Progress& progress);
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
  // Waits for the start mutex; false when ctx ended first.
  bool lockStarts(const Context& ctx);
  void joinFinishedSupervisors(bool all);
  Hardware hardware() const;
  int pickPort() const;

  // Serialises Start and startOnce. Taken before mu_, never while mu_ is held.
  std::timed_mutex startMu_;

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
  std::optional<Hardware> hwForTest_;
  std::function<int()> portPickerForTest_;

  // Supervisor threads of past and current attempts; joined once finished. Guarded by supMu_,
  // which is never held together with mu_.
  std::mutex supMu_;
  std::vector<std::pair<std::shared_ptr<EngineAttempt>, std::jthread>> supervisors_;
};

// The process-wide engine, created on first use with the status "stopped" and never freed.
Engine& chatEngine();

// Sets what the engine's exit watcher calls when a ready model server ended by itself (the program
// sets the crash watchdog here). Called from the watcher's thread; must return quickly. Null: none.
void setEngineDiedHook(std::function<void()> hook);

}  // namespace tavrin
