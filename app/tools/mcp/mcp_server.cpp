#include "tools/mcp/mcp_server.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "base/channel.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "platform/process.h"
#include "store/data_dir.h"
#include "store/workspace.h"
#include "tools/mcp/mcp_error_log.h"
#include "tools/mcp/mcp_names.h"
#include "tools/mcp/mcp_pace.h"

namespace tavrin {

// One started process. Its reply slots belong to it alone: when it ends, only its own waiting
// requests fail.
struct MCPServer::Proc {
  std::unique_ptr<ChildProcess> child;
  std::mutex mu;
  // Guarded by mu: requests waiting for their reply, by the id's JSON text. Each slot has room
  // for the one reply, so the reader never waits on it.
  std::map<std::string, std::shared_ptr<Channel<RpcMsg>>> pending;
  bool exited = false;
};

namespace {

Error exitedError() { return Error::unavailable("server exited"); }

}  // namespace

void to_json(Json& j, const MCPServerInfo& s) {
  j = Json::object();
  j["name"] = s.name;
  j["source"] = s.source;
  j["config"] = s.config;
  j["status"] = s.status;
  if (!s.error.empty()) j["error"] = s.error;
  j["tools"] = s.tools;
}

std::shared_ptr<MCPServer> MCPServer::create(std::string name, std::string source,
                                             MCPConfigEntry config, Notifier notify) {
  return std::shared_ptr<MCPServer>(
      new MCPServer(std::move(name), std::move(source), std::move(config), std::move(notify)));
}

MCPServer::MCPServer(std::string name, std::string source, MCPConfigEntry config, Notifier notify)
    : name_(std::move(name)),
      source_(std::move(source)),
      config_(std::move(config)),
      notify_(std::move(notify)) {}

MCPServer::~MCPServer() { stop(); }

void MCPServer::notify() const {
  if (notify_) notify_();
}

MCPServerInfo MCPServer::info() const {
  std::lock_guard lock(mu_);
  return {name_, source_, config_, status_, err_, tools_};
}

std::string MCPServer::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Result<void> MCPServer::start() {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (retired_) return fail(staleStartErrorLocked());
    if (proc_ || status_ == kMCPStarting) return {};
    status_ = kMCPStarting;
    err_.clear();
    gen = ++startGen_;
    ++startsRunning_;
  }
  // Counted until its last step, the notification, is over: retire waits for it. The caller
  // holds a reference, so the record outlives the count.
  struct Running {
    MCPServer& server;
    ~Running() {
      std::lock_guard lock(server.mu_);
      --server.startsRunning_;
      server.statusCv_.notify_all();
    }
  } running{*this};
  statusCv_.notify_all();
  notify();
  std::shared_ptr<Proc> launched;
  Result<std::vector<MCPTool>> r = startInner(gen, launched);
  bool current = false;
  size_t toolCount = 0;
  std::optional<Error> stale;
  {
    std::lock_guard lock(mu_);
    // Switched off, retired or started again meanwhile: this start's outcome no longer counts,
    // and what it launched goes.
    current = currentStartLocked(gen);
    if (!current) {
      stale = staleStartErrorLocked();
    } else if (r) {
      status_ = kMCPReady;
      tools_ = std::move(*r);
      toolCount = tools_.size();
    } else {
      status_ = kMCPError;
      err_ = r.error().message();
    }
    if ((!current || !r) && proc_ && proc_ == launched) proc_.reset();
  }
  if ((!r || !current) && launched) {
    launched->child->kill();
    launched->child->closeInput();
  }
  if (current) {
    if (r) {
      logf("[mcp] {} ready with {} tools", name_, toolCount);
    } else {
      logf("[mcp] {}: {}", name_, r.error().message());
    }
  }
  statusCv_.notify_all();
  notify();
  if (current) {
    if (!r) return fail(r.error());
    return {};
  }
  // Switched off or retired meanwhile: that answers. Superseded by a newer start of the same
  // server: that start reports for both.
  if (stale->is(ErrorCode::kConflict)) return fail(*stale);
  return {};
}

bool MCPServer::currentStartLocked(uint64_t gen) const {
  return !retired_ && startGen_ == gen && status_ == kMCPStarting;
}

Error MCPServer::staleStartErrorLocked() const {
  if (retired_) return Error::conflict("server is no longer configured");
  if (status_ == kMCPOff) return Error::conflict("server is switched off");
  return Error::unavailable("started again meanwhile");
}

Result<std::vector<MCPTool>> MCPServer::startInner(uint64_t gen, std::shared_ptr<Proc>& launched) {
  if (config_.command.empty()) return fail(Error::invalid("can't start \"\": no command"));
  SpawnOptions opts;
  opts.argv.push_back(config_.command);
  opts.argv.insert(opts.argv.end(), config_.args.begin(), config_.args.end());
  opts.dir = config_.cwd;
  for (const auto& [k, v] : config_.env) opts.env.emplace_back(k, v);
  opts.hidden = true;
  opts.output = SpawnOptions::Output::kPipe;
  opts.mergeOutput = false;
  // Standard error comes to us rather than straight into the file, so its size stays capped.
  opts.errorPipe = true;
  const std::string logs = pathIn({"logs"});
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  auto errorLog = std::make_shared<MCPErrorLog>(pathIn({"logs", mcpLogFileName(name_)}));
  opts.stdinPipe = true;
  opts.killWithParent = true;
  auto child = spawnProcess(opts);
  if (!child) {
    return fail(child.error().wrap(fmt::format("can't start {}", quoteQ(config_.command))));
  }
  auto proc = std::make_shared<Proc>();
  proc->child = std::move(*child);
  launched = proc;
  {
    std::lock_guard lock(mu_);
    // A start that no longer counts never records its process: nothing could stop it later.
    if (!currentStartLocked(gen)) return fail(staleStartErrorLocked());
    proc_ = proc;
  }
  const std::weak_ptr<MCPServer> self = weak_from_this();
  try {
    startThread([proc, self] { readOutput(proc, self); }).detach();
    startThread([proc, self] { watchExit(proc, self); }).detach();
    startThread([proc, errorLog] { copyErrors(proc, errorLog); }).detach();
  } catch (const std::system_error& e) {
    // The process goes with the start's failure; a watcher that did start sees it exit.
    return fail(
        Error::internal(fmt::format("can't start {}: {}", quoteQ(config_.command), e.what())));
  }
  const MCPPace pace = mcpPace();
  {
    auto [ctx, cancel] = withTimeout(Context(), pace.initialize);
    auto init = requestOn(proc, ctx, "initialize", initializeParams());
    if (!init) return fail(init.error().wrap("initialize failed"));
  }
  {
    auto [ctx, cancel] = withTimeout(Context(), pace.noticeWrite);
    (void)send(proc, ctx, rpcNotificationLine("notifications/initialized"));
  }
  return listTools(proc);
}

void MCPServer::stop() {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard lock(mu_);
    proc = std::move(proc_);
  }
  if (!proc) return;
  // Killed first: a write blocked on the full input then fails at once, so closing never waits.
  proc->child->kill();
  proc->child->closeInput();
}

void MCPServer::switchOff() {
  stop();
  {
    std::lock_guard lock(mu_);
    status_ = kMCPOff;
  }
  statusCv_.notify_all();
}

void MCPServer::retire() {
  {
    std::lock_guard lock(mu_);
    retired_ = true;
  }
  stop();
  statusCv_.notify_all();
  // A start that launched its process before the kill above sees it exit and ends; one that had
  // not yet recorded it finds the server retired and kills what it launched.
  std::unique_lock lock(mu_);
  statusCv_.wait(lock, [this] { return startsRunning_ == 0; });
}

bool MCPServer::hasProcess() const {
  std::lock_guard lock(mu_);
  return proc_ != nullptr || (status_ == kMCPStarting && !retired_);
}

Result<std::vector<MCPTool>> MCPServer::listTools(const std::shared_ptr<Proc>& proc) {
  const MCPPace pace = mcpPace();
  std::vector<MCPTool> tools;
  std::string cursor;
  // Pages after the twentieth are not asked for: what came so far is the list.
  for (int page = 0; page < 20; ++page) {
    Json params = Json::object();
    if (page > 0) params["cursor"] = cursor;
    auto [ctx, cancel] = withTimeout(Context(), pace.listPage);
    auto r = requestOn(proc, ctx, "tools/list", params);
    if (!r) return fail(r.error().wrap("tools/list failed"));
    ToolsPage got = decodeToolsPage(*r);
    for (MCPTool& t : got.tools) tools.push_back(std::move(t));
    if (got.nextCursor.empty()) break;
    cursor = std::move(got.nextCursor);
  }
  return tools;
}

Result<void> MCPServer::refreshTools() {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
  }
  if (!proc) return fail(Error::unavailable("tools/list failed: server not running"));
  auto tools = listTools(proc);
  if (!tools) return fail(tools.error());
  std::lock_guard lock(mu_);
  // A list of a process that has since gone is not this server's list any more.
  if (proc_ == proc) tools_ = std::move(*tools);
  return {};
}

Result<void> MCPServer::send(const std::shared_ptr<Proc>& proc, const Context& ctx,
                             std::string_view line) {
  if (!proc) return fail(Error::unavailable("not running"));
  auto written = proc->child->writeInput(ctx, line);
  // A stdio server that takes no more input has gone, whether the write or the reader of its
  // output notices first.
  if (!written && !ctx.done()) return fail(exitedError());
  return written;
}

Result<Json> MCPServer::request(const Context& ctx, std::string_view method, const Json& params) {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
  }
  return requestOn(proc, ctx, method, params);
}

Result<Json> MCPServer::requestOn(const std::shared_ptr<Proc>& proc, const Context& ctx,
                                  std::string_view method, const Json& params) {
  if (!proc) return fail(Error::unavailable("server not running"));
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
  }
  const std::string key = std::to_string(id);
  auto slot = std::make_shared<Channel<RpcMsg>>(1);
  auto forget = [&] {
    std::lock_guard lock(proc->mu);
    proc->pending.erase(key);
  };
  {
    std::lock_guard lock(proc->mu);
    if (proc->exited) return fail(exitedError());
    proc->pending[key] = slot;
  }
  if (auto w = send(proc, ctx, rpcRequestLine(id, method, params)); !w) {
    forget();
    return fail(w.error());
  }
  std::optional<RpcMsg> reply = slot->recv(ctx);
  if (reply) {
    if (reply->error) {
      return fail(Error::unavailable(
          fmt::format("{} (code {})", reply->error->message, reply->error->code)));
    }
    return std::move(reply->result);
  }
  if (slot->closed()) return fail(exitedError());
  forget();
  if (method == "tools/call") {
    auto [notice, cancel] = withTimeout(Context(), mcpPace().noticeWrite);
    (void)send(proc, notice,
               rpcNotificationLine("notifications/cancelled", Json{{"requestId", id}}));
  }
  return fail(ctx.err().value_or(Error::canceled()));
}

Result<MCPCallResult> MCPServer::Call(const Context& ctx, std::string_view tool,
                                      std::string_view arguments) {
  Json args = Json::object();
  if (arguments.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = parseJSON(arguments);
    if (!parsed) return fail(parsed.error().wrap("arguments are not JSON"));
    if (!parsed->is_null()) args = std::move(*parsed);
  }
  {
    auto watch = ctx.onDone([this] {
      { std::lock_guard lock(mu_); }
      statusCv_.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + mcpPace().startingWait;
    bool started = false;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        statusCv_.wait_until(lock, deadline,
                             [&] { return status_ != kMCPStarting || retired_ || ctx.done(); });
        if (ctx.done()) return fail(ctx.err().value_or(Error::canceled()));
        if (retired_) return fail(staleStartErrorLocked());
        // Switched off: a tool list made before the switch must not start the server again.
        if (status_ == kMCPOff) return fail(Error::conflict("server is switched off"));
        if (status_ == kMCPStarting) return fail(Error::unavailable("server is still starting"));
        if (proc_ && status_ == kMCPReady) break;
        // The start this call ran or waited for ended without a ready server.
        if (started) {
          return fail(Error::unavailable(err_.empty() ? "server not running" : err_));
        }
      }
      // Returns at once when another caller's start is under way; the wait above then waits for
      // its outcome, so no call reaches a server before its handshake.
      if (auto s = start(); !s) return fail(s.error());
      started = true;
    }
  }
  Json params = Json::object();
  params["arguments"] = std::move(args);
  params["name"] = std::string(tool);
  auto [callCtx, cancel] = withTimeout(ctx, mcpPace().call);
  auto result = request(callCtx, "tools/call", params);
  if (!result) return fail(result.error());
  return callResultText(*result);
}

void MCPServer::readOutput(std::shared_ptr<Proc> proc, std::weak_ptr<MCPServer> self) {
  LineSplitter splitter;
  std::string chunk;
  bool overflow = false;
  for (;;) {
    chunk.clear();
    if (!proc->child->readSome(chunk)) break;
    const bool ok = splitter.feed(chunk, [&](std::string_view line) {
      if (auto server = self.lock()) server->handleLine(proc, line);
    });
    if (!ok) {
      overflow = true;
      break;
    }
  }
  if (overflow) {
    if (auto server = self.lock()) {
      logf("[mcp] {}: output line longer than {} bytes", server->name_, kMCPMaxLine);
    }
  }
  // Nobody reads this process's output any more, so it cannot be talked to: it goes, and the
  // exit watcher fails what still waits, rather than leaving calls to their time limits.
  proc->child->kill();
}

void MCPServer::handleLine(const std::shared_ptr<Proc>& proc, std::string_view line) {
  std::optional<RpcMsg> m = decodeRpcLine(line);
  if (!m) return;
  switch (rpcKind(*m)) {
    case RpcKind::kRequest: {
      const std::string workspace = m->method == "roots/list" ? workspaceRoot() : "";
      auto [ctx, cancel] = withTimeout(Context(), mcpPace().replyWrite);
      auto w = send(proc, ctx, replyToServer(*m, workspace));
      if (!w && ctx.done()) {
        logf("[mcp] {}: the server reads nothing: {}", name_, w.error().message());
        proc->child->kill();
      }
      return;
    }
    case RpcKind::kNotification:
      if (m->method == "notifications/tools/list_changed") scheduleRefresh();
      return;
    case RpcKind::kResponse: {
      std::shared_ptr<Channel<RpcMsg>> slot;
      {
        std::lock_guard lock(proc->mu);
        auto it = proc->pending.find(m->id);
        if (it == proc->pending.end()) return;  // unknown, or given up
        slot = std::move(it->second);
        proc->pending.erase(it);
      }
      slot->trySend(std::move(*m));
      return;
    }
    case RpcKind::kOther:
      return;
  }
}

void MCPServer::scheduleRefresh() {
  {
    std::lock_guard lock(mu_);
    if (refreshRunning_) {
      refreshAgain_ = true;
      return;
    }
    refreshRunning_ = true;
  }
  std::weak_ptr<MCPServer> self = weak_from_this();
  auto job = [self] {
    for (;;) {
      auto server = self.lock();
      if (!server) return;
      (void)server->refreshTools();  // its error is dropped; the old tools stay
      std::lock_guard lock(server->mu_);
      if (!server->refreshAgain_) {
        server->refreshRunning_ = false;
        return;
      }
      server->refreshAgain_ = false;
    }
  };
  try {
    startThread(job).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    refreshRunning_ = false;
  }
}

void MCPServer::copyErrors(std::shared_ptr<Proc> proc, std::shared_ptr<MCPErrorLog> log) {
  std::string chunk;
  for (;;) {
    chunk.clear();
    if (!proc->child->readErrors(chunk)) return;
    log->append(chunk);
  }
}

void MCPServer::watchExit(std::shared_ptr<Proc> proc, std::weak_ptr<MCPServer> self) {
  // Not reaped until its group is killed: a wrapper (npx, a shell script) that exits leaves what
  // it started running in that group, holding our pipes; while the launcher is unreaped the group
  // id cannot have been reused.
  (void)proc->child->hasExited(std::chrono::milliseconds(-1));
  proc->child->kill();
  proc->child->wait();
  std::map<std::string, std::shared_ptr<Channel<RpcMsg>>> waiting;
  {
    std::lock_guard lock(proc->mu);
    proc->exited = true;
    waiting.swap(proc->pending);
  }
  for (auto& [id, slot] : waiting) slot->close();
  auto server = self.lock();
  if (!server) return;
  {
    std::lock_guard lock(server->mu_);
    if (server->proc_ == proc) {
      server->proc_.reset();
      if (server->status_ == kMCPReady) {
        server->status_ = kMCPError;
        server->err_ = "server exited";
      }
    }
  }
  server->statusCv_.notify_all();
  server->notify();
}

}  // namespace tavrin
