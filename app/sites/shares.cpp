#include "sites/shares.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/decoding.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "fetch/download.h"
#include "http/frame.h"
#include "http/server.h"
#include "platform/dir_files.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"
#include "platform/lan_address.h"
#include "platform/process.h"
#include "platform/run_captured.h"
#include "platform/tcp_socket.h"
#include "runtime/install/engine_release.h"
#include "sites/preview.h"
#include "store/data_dir.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTunnelDomain = ".trycloudflare.com";
constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kToolLabel = "Cloudflare tunnel";

// One tunnel start; overlapping public-link requests for a project wait for the same one.
struct PublicStart {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = std::string();
};

// The folder a share serves, as it was when the share started: its path with links followed, its
// device and its inode. While all stay the same it is the folder that was shared.
struct SharedFolder {
  std::string name;  // the registry key
  std::string path;  // the project folder
  std::string resolved;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::atomic<bool> ending{false};  // set once by the request that stops a replaced share
};

struct Share {
  std::shared_ptr<SharedFolder> folder;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::string lan;
  std::string pub;
  std::shared_ptr<ChildProcess> tunnel;
  std::shared_ptr<PublicStart> starting;
};

std::mutex gMu;  // the shares lock
std::map<std::string, std::shared_ptr<Share>>& registry() {
  static auto* m = new std::map<std::string, std::shared_ptr<Share>>();
  return *m;
}

Guarded<SharePace>& paceSlot() {
  static auto* p = new Guarded<SharePace>();
  return *p;
}

bool stillShared(const SharedFolder& f) {
  auto resolved = followLinks(f.path);
  auto state = statFolder(f.path);
  return resolved && state && *resolved == f.resolved && state->device == f.device &&
         state->inode == f.inode;
}

void stopShareOf(const std::shared_ptr<SharedFolder>& folder);

void shareHandler(const std::shared_ptr<SharedFolder>& folder, Request& req, ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    writeText(w, 405, "read-only");
    return;
  }
  // A folder moved away, or replaced by another folder or a link, is no longer what was shared:
  // nothing of it is served and the share ends (on a thread of its own: ending the server waits
  // for its requests, this one among them). The folder is opened once and served from that
  // descriptor, so a swap after this check serves nothing of another folder either.
  auto root = OpenFolder::open(folder->path);
  if (!root || root->device() != folder->device || root->inode() != folder->inode ||
      !stillShared(*folder)) {
    writeNotFound(w);
    if (!folder->ending.exchange(true)) {
      startThread([folder] { stopShareOf(folder); }).detach();
    }
    return;
  }
  auto path = percentDecode(req.path);
  if (!path) {
    writeNotFound(w);
    return;
  }
  serveProject(req, w, *root, *path, ProjectAudience::kShare);
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         (c >= 'A' && c <= 'Z') || c == '_';
}

std::string toolPath() { return pathIn({"engine", "cloudflared"}); }

Error toolError(std::string_view why) {
  return Error(ErrorCode::kUnavailable, fmt::format("couldn't download the tunnel tool: {}", why));
}

// The tool at engine/cloudflared: downloaded from the newest release with an asset for this
// machine, checked against the listing's digest and run once before it takes its place.
Result<std::string> ensureTool(const Context& ctx, Progress& progress) {
  std::string tool = toolPath();
  std::error_code ec;
  if (std::filesystem::is_regular_file(tool, ec)) return tool;
  std::string asset = tunnelAssetName();
  std::vector<GhRelease> releases = fetchReleases(ctx, "cloudflare/cloudflared");
  if (ctx.done()) return fail(*ctx.err());
  // The listing is empty only when it could not be had (it never lists no release at all).
  if (releases.empty()) {
    return fail(toolError("the PC seems offline (the release listing couldn't be fetched)"));
  }
  const GhAsset* found = nullptr;
  for (const GhRelease& r : releases) {
    if (r.draft) continue;
    for (const GhAsset& a : r.assets) {
      if (a.name == asset && !a.browser_download_url.empty()) found = &a;
    }
    if (found) break;
  }
  if (!found) return fail(toolError("no " + asset + " in the release listing"));
  if (found->sha256.empty()) return fail(toolError("no checksum in the release listing"));
  std::filesystem::create_directories(std::filesystem::path(tool).parent_path(), ec);
  std::string fresh = tool + ".new";
  if (auto got = download(ctx, found->browser_download_url, fresh, found->size, progress,
                          std::string(kToolLabel), {.sha256 = found->sha256});
      !got) {
    return fail(toolError(got.error().message()));
  }
  std::filesystem::permissions(fresh, std::filesystem::perms(0755),
                               std::filesystem::perm_options::replace, ec);
  CapturedRun run = runCaptured({.argv = {fresh, "--version"}}, 20s);
  if (!run.status || !run.status->ok()) {
    std::filesystem::remove(fresh, ec);
    return fail(toolError(run.startError ? run.startError->message()
                                         : "it doesn't run on this PC"));
  }
  std::filesystem::rename(fresh, tool, ec);
  if (ec) return fail(toolError(ec.message()));
  return tool;
}

// What the reader of one tunnel's output tells the waiting request.
struct TunnelWatch {
  std::mutex mu;
  std::string address;
  bool ended = false;
  CancelFn wake;
};

// Drains the tool's output (lines of any length; only the first 64 KiB of each are looked at),
// hands on the first address, and when the tool ends clears its address if it is still recorded.
void readTunnel(std::shared_ptr<ChildProcess> proc, std::shared_ptr<TunnelWatch> watch,
                std::string name) {
  std::string buf, line;
  bool skipping = false;
  auto offer = [&](std::string_view l) {
    std::string a = findTunnelAddress(l);
    if (a.empty()) return;
    std::lock_guard lock(watch->mu);
    if (watch->address.empty()) {
      watch->address = a;
      if (watch->wake) watch->wake();
    }
  };
  while (proc->readSome(buf)) {
    size_t at = 0;
    for (size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (!skipping) {
        line.append(buf, at, std::min(nl - at, kMaxLine - std::min(kMaxLine, line.size())));
        offer(line);
      }
      line.clear();
      skipping = false;
    }
    if (!skipping) {
      line.append(buf, at, std::min(buf.size() - at, kMaxLine - std::min(kMaxLine, line.size())));
      if (line.size() >= kMaxLine) {
        offer(line);
        skipping = true;
      }
    }
    buf.clear();
  }
  if (!skipping && !line.empty()) offer(line);
  proc->wait();
  {
    std::lock_guard lock(watch->mu);
    watch->ended = true;
    if (watch->wake) watch->wake();
  }
  std::lock_guard lock(gMu);
  auto it = registry().find(name);
  if (it != registry().end() && it->second->tunnel == proc) {
    it->second->pub.clear();
    it->second->tunnel.reset();
  }
}

// Starts a tunnel to `port` and waits for its address, the wait, or the caller leaving.
Result<std::string> runTunnel(const Context& ctx, const std::string& name,
                              const std::shared_ptr<Share>& share, Progress& progress) {
  auto tool = ensureTool(ctx, progress);
  if (!tool) return fail(tool.error());
  auto spawned = spawnProcess({.argv = {*tool, "tunnel", "--no-autoupdate", "--url",
                                        fmt::format("http://127.0.0.1:{}", share->port)},
                               .output = SpawnOptions::Output::kPipe,
                               .mergeOutput = true,
                               .killWithParent = true});
  if (!spawned) return fail(spawned.error());
  std::shared_ptr<ChildProcess> proc(std::move(*spawned));
  auto [wctx, cancel] = withTimeout(ctx, sharePace().tunnelWait);
  auto watch = std::make_shared<TunnelWatch>();
  watch->wake = cancel;
  startThread([proc, watch, name] { readTunnel(proc, watch, name); }).detach();
  wctx.waitUntil(SteadyTime::max());
  std::string address;
  {
    std::lock_guard lock(watch->mu);
    address = watch->address;
    watch->wake = nullptr;
  }
  if (!address.empty() && !ctx.done()) {
    std::lock_guard lock(gMu);
    auto it = registry().find(name);
    if (it == registry().end() || it->second != share) {
      proc->kill();
      return fail(Error(ErrorCode::kCanceled, "the share was stopped"));
    }
    share->pub = address + "/";
    share->tunnel = proc;
    return share->pub;
  }
  proc->kill();
  if (ctx.done()) return fail(*ctx.err());
  return fail(Error(ErrorCode::kUnavailable, "the tunnel didn't come up (is the PC online?)"));
}

}  // namespace

SharePace sharePace() { return paceSlot().get(); }

void setSharePaceForTest(SharePace pace) { paceSlot().set(pace); }

std::string tunnelAssetName() {
#if defined(__aarch64__)
  return "cloudflared-linux-arm64";
#elif defined(__arm__)
  return "cloudflared-linux-arm";
#elif defined(__i386__)
  return "cloudflared-linux-386";
#else
  return "cloudflared-linux-amd64";
#endif
}

std::string findTunnelAddress(std::string_view line) {
  for (size_t at = line.find("https://"); at != std::string_view::npos;
       at = line.find("https://", at + 1)) {
    size_t start = at + 8, i = start;
    while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') ||
                               (line[i] >= '0' && line[i] <= '9') || line[i] == '-')) {
      ++i;
    }
    if (i == start || line.substr(i, kTunnelDomain.size()) != kTunnelDomain) continue;
    size_t end = i + kTunnelDomain.size();
    if (end < line.size() && isHostChar(line[end])) continue;
    return std::string(line.substr(at, end - at));
  }
  return "";
}

Result<ShareInfo> ensureShareServer(const std::string& name) {
  auto dir = projectDir(name);
  if (!dir) return fail(dir.error());
  // A share of a folder since replaced ends here rather than at its next request.
  std::shared_ptr<SharedFolder> current;
  {
    std::lock_guard lock(gMu);
    if (auto it = registry().find(name); it != registry().end()) current = it->second->folder;
  }
  if (current && !stillShared(*current) && !current->ending.exchange(true)) stopShareOf(current);
  std::lock_guard lock(gMu);
  auto& reg = registry();
  if (auto it = reg.find(name); it != reg.end()) {
    return ShareInfo{it->second->port, it->second->lan, it->second->pub};
  }
  auto folder = std::make_shared<SharedFolder>();
  folder->name = name;
  folder->path = *dir;
  auto resolved = followLinks(*dir);
  if (!resolved) return fail(resolved.error());
  auto state = statFolder(*dir);
  if (!state) return fail(state.error());
  folder->resolved = *resolved;
  folder->device = state->device;
  folder->inode = state->inode;
  auto fd = openShareListener();
  if (!fd) return fail(fd.error());
  int port = socketLocalPort(*fd);
  auto share = std::make_shared<Share>();
  share->folder = folder;
  share->server = std::make_unique<HttpServer>(
      [folder](Request& req, ResponseWriter& w) { shareHandler(folder, req, w); },
      HttpServerOptions{.headerTimeout = 10s, .anyAccount = true});
  if (auto started = share->server->start(*fd); !started) return fail(started.error());
  share->port = port;
  if (std::string ip = lanIP(); !ip.empty()) share->lan = fmt::format("http://{}:{}/", ip, port);
  reg[name] = share;
  logf("[share] {} on port {}", name, port);
  return ShareInfo{share->port, share->lan, share->pub};
}

Result<std::string> startPublic(const Context& ctx, const std::string& name, Progress& progress) {
  auto info = ensureShareServer(name);
  if (!info) return fail(info.error());
  std::shared_ptr<Share> share;
  std::shared_ptr<PublicStart> start;
  bool leader = false;
  {
    std::lock_guard lock(gMu);
    auto it = registry().find(name);
    if (it == registry().end()) return fail(Error(ErrorCode::kCanceled, "the share was stopped"));
    share = it->second;
    if (!share->pub.empty()) return share->pub;
    if (!share->starting) {
      share->starting = std::make_shared<PublicStart>();
      leader = true;
    }
    start = share->starting;
  }
  if (leader) {
    Result<std::string> r = runTunnel(ctx, name, share, progress);
    {
      std::lock_guard lock(gMu);
      if (share->starting == start) share->starting.reset();
    }
    std::lock_guard lock(start->mu);
    start->result = r;
    start->done = true;
    start->cv.notify_all();
    return r;
  }
  // Another request is starting the tunnel: wait for its outcome, or for this caller to leave.
  auto watch = ctx.onDone([start] {
    std::lock_guard lock(start->mu);
    start->cv.notify_all();
  });
  std::unique_lock lock(start->mu);
  start->cv.wait(lock, [&] { return start->done || ctx.done(); });
  if (!start->done) return fail(*ctx.err());
  return start->result;
}

std::map<std::string, std::string> shareURLs(const std::string& name) {
  std::map<std::string, std::string> out;
  std::lock_guard lock(gMu);
  auto it = registry().find(name);
  if (it == registry().end()) return out;
  if (!it->second->lan.empty()) out["lan"] = it->second->lan;
  if (!it->second->pub.empty()) out["public"] = it->second->pub;
  return out;
}

namespace {

// Stops the share registered under `name` when `match` says it is the one meant; requests still
// running get `grace` to finish before their connections are cut.
void stopShareWhere(const std::string& name, const std::function<bool(const Share&)>& match,
                    std::chrono::milliseconds grace = 0ms) {
  std::shared_ptr<Share> share;
  {
    std::lock_guard lock(gMu);
    auto it = registry().find(name);
    if (it == registry().end() || !match(*it->second)) return;
    share = it->second;
    registry().erase(it);
  }
  std::shared_ptr<ChildProcess> tunnel;
  {
    std::lock_guard lock(gMu);
    tunnel = std::move(share->tunnel);
  }
  if (tunnel) tunnel->kill();
  share->server->shutdown(grace);
}

void stopShareOf(const std::shared_ptr<SharedFolder>& folder) {
  logf("[share] {} stopped: the project folder was replaced", folder->name);
  // The request that found the folder replaced is still writing its 404: it may finish.
  stopShareWhere(
      folder->name, [&](const Share& s) { return s.folder == folder; }, 2s);
}

}  // namespace

void stopShare(const std::string& name) {
  stopShareWhere(name, [](const Share&) { return true; });
}

void stopAllShares() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(gMu);
    for (const auto& [name, share] : registry()) names.push_back(name);
  }
  for (const std::string& name : names) stopShare(name);
}

}  // namespace tavrin
