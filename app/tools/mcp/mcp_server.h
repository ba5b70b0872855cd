// MCPServer: one configured MCP server, a child program spoken to with JSON-RPC 2.0 over its
// standard input and output. start launches it (standard error into logs/<mcpLogFileName>, emptied
// at each start and capped, see MCPErrorLog), shakes hands and lists its tools; Call runs one tool, starting the
// server first when it is not ready; stop ends the process. Each status change calls the
// notifier given at creation (the manager announces its snapshot there).
//
// Each running process has three threads: its output reader (answers the server's own requests,
// hands replies to the waiting requests, refreshes the tools on a change notice), its error
// reader (into the log) and its exit watcher (ends what the process left running in its group,
// fails the requests still waiting with "server exited"). Both hold only a weak
// reference to the server, so dropping the last reference stops the process.
// Thread-safe: every method may be called from any thread. One mutex guards the record; it is
// never held while waiting, writing to the process or calling the notifier.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_wire.h"

namespace tavrin {

class MCPErrorLog;

// Statuses: "" (made, never started), "starting", "ready", "error", "off".
inline constexpr std::string_view kMCPStarting = "starting";
inline constexpr std::string_view kMCPReady = "ready";
inline constexpr std::string_view kMCPError = "error";
inline constexpr std::string_view kMCPOff = "off";

// A copy of a server's record.
struct MCPServerInfo {
  std::string name;
  std::string source;  // "claude" or "tavrin"
  MCPConfigEntry config;
  std::string status;
  std::string error;  // the last start or exit error; empty when none
  std::vector<MCPTool> tools;
};
// {name, source, config, status, error (left out when empty), tools}.
void to_json(Json& j, const MCPServerInfo& s);

class MCPServer : public std::enable_shared_from_this<MCPServer> {
 public:
  // Called after each status change, with no lock held; may be null.
  using Notifier = std::function<void()>;

  static std::shared_ptr<MCPServer> create(std::string name, std::string source,
                                           MCPConfigEntry config, Notifier notify = nullptr);
  // Kills the process when one runs.
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  const std::string& name() const { return name_; }
  const std::string& source() const { return source_; }
  const MCPConfigEntry& config() const { return config_; }

  // Starts the process, shakes hands (at most mcpPace().initialize) and lists the tools; the
  // status goes "starting", then "ready" or "error" (with the error text, logged as
  // "[mcp] <name>: <error>"; a process that was started is killed). Returns at once, without
  // error, when a process is recorded or a start is under way. Errors: "can't start \"<command>\":
  // <cause>", "initialize failed: <cause>", "tools/list failed: <cause>".
  [[nodiscard]] Result<void> start();

  // Kills the process, if any, without waiting for it; the status and tools stay as they are.
  void stop();

  // stop, then the status "off" (the user switched the server off); no notification.
  void switchOff();

  // The server has left the manager's set: its process is killed and it never runs again. A start
  // under way kills what it launched instead of keeping it, and retire returns once every start
  // under way has ended, so no start of it opens a log or launches a process afterwards; start
  // and Call answer "server is no longer configured" (kConflict). The status stays as it is; no
  // notification. REQUIRES: not called from a start of this server (its notifier).
  void retire();

  // Whether a process is recorded or a start is under way.
  bool hasProcess() const;

  // Lists the tools anew, up to 20 pages of at most mcpPace().listPage each, and replaces the
  // tools. Errors: "tools/list failed: <cause>"; the tools then stay as they were.
  [[nodiscard]] Result<void> refreshTools();

  // Sends one request to the running process and waits for its reply until `ctx` ends. Returns
  // the result. Errors: "server not running"; the write's error; "<message> (code <n>)" for an
  // error reply; "server exited" when the process ends first; the context's error when it ends
  // first (for "tools/call" the server is then sent "notifications/cancelled" for the id).
  [[nodiscard]] Result<Json> request(const Context& ctx, std::string_view method,
                                     const Json& params);

  // Runs the tool `tool` with `arguments` (a JSON text; empty or null means {}): starts the server
  // when it is not ready, or, when a start (this call's or another caller's) is under way, waits
  // for its outcome, up to mcpPace().startingWait in all; then calls the tool within
  // mcpPace().call of `ctx`. Returns the text for the model and whether the tool succeeded.
  // Errors: "arguments are not JSON: ..." (nothing is started), "server is switched off" (nothing
  // is started), the start's error, "server is still starting", and request's errors.
  [[nodiscard]] Result<MCPCallResult> Call(const Context& ctx, std::string_view tool,
                                           std::string_view arguments);

  MCPServerInfo info() const;
  std::string status() const;

 private:
  struct Proc;
  MCPServer(std::string name, std::string source, MCPConfigEntry config, Notifier notify);

  // Launches, shakes hands and lists the tools for the start numbered `gen`; the process is
  // recorded in `launched` (and in proc_ while that start is still the current one).
  [[nodiscard]] Result<std::vector<MCPTool>> startInner(uint64_t gen,
                                                        std::shared_ptr<Proc>& launched);
  // Whether the start numbered `gen` still counts: not retired, not switched off, not superseded.
  bool currentStartLocked(uint64_t gen) const;
  // The error a start that no longer counts answers with.
  Error staleStartErrorLocked() const;
  // request on a given process.
  [[nodiscard]] Result<Json> requestOn(const std::shared_ptr<Proc>& proc, const Context& ctx,
                                       std::string_view method, const Json& params);
  // Lists the tools of `proc` (see refreshTools).
  [[nodiscard]] Result<std::vector<MCPTool>> listTools(const std::shared_ptr<Proc>& proc);
  // Writes one line to `proc`'s input, waiting at most until `ctx` ends.
  [[nodiscard]] Result<void> send(const std::shared_ptr<Proc>& proc, const Context& ctx,
                                  std::string_view line);
  void notify() const;
  // The reader's and the exit watcher's work for `proc`.
  static void readOutput(std::shared_ptr<Proc> proc, std::weak_ptr<MCPServer> self);
  static void watchExit(std::shared_ptr<Proc> proc, std::weak_ptr<MCPServer> self);
  // The error reader's work: the process's standard error into its capped log.
  static void copyErrors(std::shared_ptr<Proc> proc, std::shared_ptr<MCPErrorLog> log);
  void handleLine(const std::shared_ptr<Proc>& proc, std::string_view line);
  void scheduleRefresh();

  // Fixed at creation:
  const std::string name_;
  const std::string source_;
  const MCPConfigEntry config_;
  const Notifier notify_;

  mutable std::mutex mu_;
  std::condition_variable statusCv_;  // signalled when the status changes
  // Guarded by mu_:
  std::string status_;
  std::string err_;
  std::vector<MCPTool> tools_;
  std::shared_ptr<Proc> proc_;   // the running process, null when none
  int64_t nextID_ = 0;           // the last request id; never reset, also not by a restart
  bool refreshRunning_ = false;  // a change notice's listing runs
  bool refreshAgain_ = false;    // ... and another notice came meanwhile
  uint64_t startGen_ = 0;        // numbers the starts; only the latest may record its outcome
  int startsRunning_ = 0;        // starts under way (each signals statusCv_ when it ends)
  bool retired_ = false;         // left the manager's set: never runs again
};

}  // namespace tavrin
