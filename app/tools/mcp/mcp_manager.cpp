/*
 * Keeps the server set in step with settings and files, and turns the ready servers into a tool
 * offer. A reload builds the wanted records, swaps the map under Shared::mu, and then retires,
 * switches off or starts servers with that mutex released. reloadMu_ makes reload, clearServers
 * and close take turns and is taken before Shared::mu. Readers work on list(), a copy of the
 * pointers, so they can query a server while the set changes.
 */
#include "tools/mcp/mcp_manager.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/thread_start.h"
#include "http/event_hub.h"
#include "store/settings.h"
#include "tools/lean_schema.h"
#include "tools/mcp/claude_config.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_names.h"
#include "tools/mcp/mcp_pace.h"
#include "tools/tool.h"

namespace tavrin {

struct MCPManager::Shared {
  mutable std::mutex mu;
  // Guarded by mu:
  std::map<std::string, std::shared_ptr<MCPServer>> servers;
  int reloadsQueued = 0;                // reloadInBackground's threads that have not ended
  bool closed = false;                  // close() was called: reloads do nothing
  std::condition_variable reloadsDone;  // signalled when reloadsQueued drops

  // The copied pointers keep each server alive even if a reload drops it meanwhile, so callers use
  // them without holding mu.
  std::vector<std::shared_ptr<MCPServer>> list() const {
    std::vector<std::shared_ptr<MCPServer>> out;
    {
      std::lock_guard lock(mu);
      out.reserve(servers.size());
      for (const auto& [name, server] : servers) out.push_back(server);
    }
    // The map's order is std::string's, which is byte order.
    return out;
  }

  Json snapshot() const {
    Json out = Json::array();
    for (const auto& server : list()) {
      // One info() call per server, so a row's status, error and tools come from the same read.
      MCPServerInfo info = server->info();
      Json tools = Json::array();
      for (const MCPTool& t : info.tools) tools.push_back(t.name);
      Json e = Json::object();
      e["name"] = info.name;
      e["source"] = info.source;
      e["status"] = info.status;
      e["error"] = info.error;
      e["tools"] = std::move(tools);
      e["command"] = info.config.command;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Call it without holding mu: snapshot locks mu through list, and std::mutex cannot be locked
  // twice by one thread.
  void announce() const { broadcast("mcp", snapshot()); }
};

namespace {

constexpr size_t kMaxToolName = 64;

// The thread holds its own pointer, so the record lives until the start ends even if it leaves the
// set. A thread that cannot be created is logged, and the reload goes on with the next server.
void startInThread(const std::shared_ptr<MCPServer>& server) {
  try {
    startThread([server] { (void)server->start(); }).detach();
  } catch (const std::system_error& e) {
    logf("[mcp] {}: can't start a thread: {}", server->name(), e.what());
  }
}

}  // namespace

// Different tools can end up with the same name, through replaced characters or through the cut;
// tools() settles which one is offered.
std::string mcpExposedName(std::string_view server, std::string_view tool) {
  std::string name = safeName(server) + "__" + safeName(tool);
  if (name.size() > kMaxToolName) name.resize(kMaxToolName);
  return name;
}

Json mcpToolParams(const Json& inputSchema) {
  if (inputSchema.is_object() && !inputSchema.empty()) return inputSchema;
  Json empty = Json::object();
  empty["type"] = "object";
  empty["properties"] = Json::object();
  return empty;
}

MCPManager::MCPManager() : shared_(std::make_shared<Shared>()) {}

// Waiting in clearServers matters here, since background reloads run on this object.
MCPManager::~MCPManager() { clearServers(); }

void MCPManager::reload() {
  // Settings and files are read after this lock is taken, so a reload that had to wait applies
  // what is current when its turn comes.
  std::lock_guard serial(reloadMu_);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
  }
  const Settings settings = getSettings();
  // Weak, because Shared owns the servers and they hold the notifier: a strong pointer would make
  // a cycle that keeps both alive.
  const std::weak_ptr<Shared> weak = shared_;
  auto notifier = [weak] {
    if (auto shared = weak.lock()) shared->announce();
  };
  std::map<std::string, std::shared_ptr<MCPServer>> wanted;
  if (settings.import_claude_mcp) {
    for (auto& [name, entry] : loadClaudeServers()) {
      wanted[name] = MCPServer::create(name, "claude", std::move(entry), notifier);
    }
  }
  for (auto& [name, entry] : loadTavrinServers()) {
    wanted[name] = MCPServer::create(name, "tavrin", std::move(entry), notifier);
  }

  std::map<std::string, std::shared_ptr<MCPServer>> old;
  std::map<std::string, std::shared_ptr<MCPServer>> current;
  {
    // Matched servers move from old to current, so old ends up holding just those that left or
    // changed. The new record built for a match is dropped without being started.
    std::lock_guard lock(shared_->mu);
    old.swap(shared_->servers);
    for (auto& [name, record] : wanted) {
      auto it = old.find(name);
      if (it != old.end() && it->second->source() == record->source() &&
          sameCfg(it->second->config(), record->config())) {
        current[name] = std::move(it->second);
        // The moved-from pointer is null and must go, as the loop below calls retire() on
        // everything left in old.
        old.erase(it);
      } else {
        current[name] = std::move(record);
      }
    }
    // Copied, not moved: the loop below still walks current after the lock is released.
    shared_->servers = current;
  }

  bool changed = !old.empty();
  for (auto& [name, server] : old) server->retire();
  for (auto& [name, server] : current) {
    auto it = settings.disabled_mcp.find(name);
    const bool disabled =
        (it != settings.disabled_mcp.end() && it->second) || server->config().disabled;
    if (disabled) {
      // Looked at before switchOff changes it, so a server that was already off causes no event.
      if (server->status() != kMCPOff || server->hasProcess()) changed = true;
      // A server carried over with its process is left alone; one without a process, such as after
      // a failed start, gets another start.
      server->switchOff();
    } else if (!server->hasProcess()) {
      startInThread(server);
    }
  }
  // Servers that left the set or were switched off announce nothing themselves.
  if (changed) shared_->announce();
}

void MCPManager::reloadInBackground() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
    // Counted before the thread exists, so a clearServers called right after this returns already
    // waits for it.
    ++shared_->reloadsQueued;
  }
  // The thread holds the shared part too: the count it drops outlives a manager waiting for it.
  auto done = [shared = shared_] {
    std::lock_guard lock(shared->mu);
    --shared->reloadsQueued;
    shared->reloadsDone.notify_all();
  };
  try {
    startThread([this, done] {
      // An exception leaving the thread would end the program; caught here, it also lets done()
      // run, without which clearServers would wait forever.
      try {
        reload();
      } catch (const std::exception& e) {
        logf("[mcp] reload: internal error: {}", e.what());
      }
      done();
    }).detach();
  } catch (const std::system_error& e) {
    logf("[mcp] can't start a thread for the reload: {}", e.what());
    // No thread will drop the count, so it is dropped here.
    done();
  }
}

std::vector<std::shared_ptr<MCPServer>> MCPManager::list() const { return shared_->list(); }

void MCPManager::stopAll() {
  for (const auto& server : list()) server->stop();
}

void MCPManager::clearServers() {
  {
    // A reload asked for earlier would otherwise fill the set again after it was emptied.
    std::unique_lock lock(shared_->mu);
    // Waits before taking reloadMu_, which the queued reloads need to finish; the wait releases mu
    // meanwhile.
    shared_->reloadsDone.wait(lock, [this] { return shared_->reloadsQueued == 0; });
  }
  std::lock_guard serial(reloadMu_);
  std::map<std::string, std::shared_ptr<MCPServer>> old;
  {
    std::lock_guard lock(shared_->mu);
    old.swap(shared_->servers);
  }
  for (auto& [name, server] : old) server->retire();
}

void MCPManager::close() {
  {
    std::lock_guard lock(shared_->mu);
    // Set before reloadMu_ is taken: a reload either sees it and returns, or already holds
    // reloadMu_ and is waited for.
    shared_->closed = true;
  }
  // The reload under way ends before the set is read; those after it do nothing.
  std::lock_guard serial(reloadMu_);
  for (const auto& server : list()) server->retire();
}

Json MCPManager::snapshot() const { return shared_->snapshot(); }

MCPToolOffer MCPManager::tools(const MCPServerFilter& filter, size_t descLimit) const {
  struct Offered {
    std::string name;
    Json entry;
  };
  std::vector<Offered> offered;
  std::map<std::string, size_t> at;  // exposed name -> index in offered
  MCPToolOffer out;
  for (const auto& server : list()) {
    MCPServerInfo info = server->info();
    if (info.status != kMCPReady) continue;
    if (filter && !filter(info.name)) continue;
    for (MCPTool& tool : info.tools) {
      std::string name = mcpExposedName(info.name, tool.name);
      Json entry =
          offeredTool(name, shortDesc("[" + info.name + "] " + tool.description, descLimit),
                      mcpToolParams(tool.inputSchema));
      // The later tool wins. refs still holds the earlier one here, so it can be logged before it
      // is replaced below.
      if (auto it = at.find(name); it != at.end()) {
        const MCPServerTool& hidden = out.refs[name];
        logf("[mcp] {} → {} is not offered: its tool name {} is taken by {} → {}",
             hidden.server->name(), hidden.tool.name, name, info.name, tool.name);
        // Blanked rather than erased, so the indices kept in `at` stay right; the last loop skips
        // entries without a name.
        offered[it->second].name.clear();
      }
      at[name] = offered.size();
      offered.push_back({name, std::move(entry)});
      // The tool is moved out of this call's own copy of the info, after the entry was built from
      // it.
      out.refs[name] = MCPServerTool{server, std::move(tool)};
    }
  }
  for (Offered& o : offered) {
    if (!o.name.empty()) out.tools.push_back(std::move(o.entry));
  }
  return out;
}

bool MCPManager::waitSettled(const Context& ctx, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Fetched anew each round, so servers a reload adds or removes count. An empty set is settled
    // at once, and the check comes before the deadline, so even a zero limit gets one look.
    const auto servers = list();
    // A server not started yet ("") is about to: reload starts every server it does not switch
    // off.
    const bool settled = std::none_of(servers.begin(), servers.end(), [](const auto& s) {
      const std::string st = s->status();
      return st == kMCPStarting || st.empty();
    });
    if (settled) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.done()) return false;
    // Cut to the time left, so the last sleep does not run past the deadline.
    const auto wait =
        std::min<std::chrono::steady_clock::duration>(mcpPace().settlePoll, deadline - now);
    if (!sleepFor(ctx, wait)) return false;
  }
}

MCPManager& mcpManager() {
  // Not destroyed at exit, when detached threads may still be using it.
  static auto* m = new MCPManager();
  return *m;
}

void waitMCPSettled(std::chrono::milliseconds limit) {
  (void)mcpManager().waitSettled(Context(), limit);
}

}  // namespace tavrin
