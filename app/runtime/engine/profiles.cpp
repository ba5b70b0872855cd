#include "runtime/engine/profiles.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/run_with_timeout.h"

namespace tavrin {

namespace {

// Set once a compact-cache start failed; read by every start attempt.
std::atomic<bool> gCompactCacheOff{false};

// A build is known by its path, size and modification time: an update in place (same path) or a
// file that was not there yet asks the new build again.
struct BuildKey {
  std::string path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime;
  auto operator<=>(const BuildKey&) const = default;
};

struct HelpCache {
  std::mutex mu;
  std::map<BuildKey, std::string> byBuild;  // guarded by mu
};

// Nothing when the file cannot be looked at; such a run is not remembered.
std::optional<BuildKey> buildKey(const std::string& exe) {
  std::error_code ec;
  BuildKey k{.path = exe, .size = std::filesystem::file_size(exe, ec)};
  if (ec) return std::nullopt;
  k.mtime = std::filesystem::last_write_time(exe, ec);
  if (ec) return std::nullopt;
  return k;
}

HelpCache& helpCache() {
  static HelpCache* cache = new HelpCache();
  return *cache;
}

bool has(std::string_view help, std::string_view flag) {
  return help.find(flag) != std::string_view::npos;
}

}  // namespace

void to_json(Json& j, const EngineProfile& p) {
  j = Json::object();
  j["name"] = p.name;
  j["variant"] = p.variant;
  if (p.threads != 0) j["threads"] = p.threads;
  if (p.threads_batch != 0) j["threads_batch"] = p.threads_batch;
  if (p.spec) j["spec"] = true;
  if (p.igpu) j["igpu"] = true;
  if (p.read_only_gpu) j["read_only_gpu"] = true;
  if (p.plain) j["plain"] = true;
}

void from_json(const Json& j, EngineProfile& p) {
  p = EngineProfile{};
  readString(j, "name", p.name);
  readString(j, "variant", p.variant);
  readInt(j, "threads", p.threads);
  readInt(j, "threads_batch", p.threads_batch);
  readBool(j, "spec", p.spec);
  readBool(j, "igpu", p.igpu);
  readBool(j, "read_only_gpu", p.read_only_gpu);
  readBool(j, "plain", p.plain);
}

EngineProfile smartProfile(std::string_view variant, const Hardware& hw) {
  EngineProfile p;
  p.name = "Fast";
  p.variant = std::string(variant);
  p.spec = true;
  if (hybridCPU(hw)) p.threads = hw.p_cores;
  if (variant == "cpu" && hw.phys_cores > 0 && hw.cores > hw.phys_cores) {
    p.threads_batch = hw.phys_cores;
  }
  // No card of 1536 MB or more (smallGPU's floor, below bestGPU's): the chip on the processor
  // helps.
  if (variant == "vulkan" && !smallGPU(hw)) {
    p.name = "Fast + built-in GPU";
    p.igpu = true;
  }
  return p;
}

EngineProfile plainProfile(std::string_view variant) {
  EngineProfile p;
  p.name = "Standard";
  p.variant = std::string(variant);
  p.plain = true;
  return p;
}

std::string engineHelp(const std::string& exe) {
  HelpCache& cache = helpCache();
  const std::optional<BuildKey> key = buildKey(exe);
  if (key) {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.byBuild.find(*key); it != cache.byBuild.end()) return it->second;
  }
  // Run without the lock: two first callers may both run it, which is harmless.
  SpawnOptions cmd;
  cmd.argv = {exe, "--help"};
  cmd.dir = std::filesystem::path(exe).parent_path().string();
  CommandOutput out = runWithTimeout(cmd, 10);
  std::string help = has(out.output, "--port") ? std::move(out.output) : std::string();
  // A run that failed or ran out of time says nothing lasting about the build (a busy disk, a
  // missing library being installed): the next caller asks again.
  if (!key || out.error) return help;
  std::lock_guard lock(cache.mu);
  return cache.byBuild.emplace(*key, std::move(help)).first->second;
}

std::vector<std::string> profileArgs(std::string_view help, const ModelSpec& model,
                                     const EngineProfile& profile, const Settings& settings,
                                     const Hardware& hw) {
  std::vector<std::string> args;
  if (profile.plain) return args;
  if (profile.threads > 0) args.insert(args.end(), {"-t", std::to_string(profile.threads)});
  if (profile.threads_batch > 0) {
    args.insert(args.end(), {"-tb", std::to_string(profile.threads_batch)});
  }
  if (profile.igpu) {
    int64_t ctx = settings.context_size > 0 ? settings.context_size
                  : hw.ram_total_mb < 12288 ? 8192
                                            : 16384;
    args.insert(args.end(), {"-c", std::to_string(ctx)});
    if (profile.read_only_gpu) args.insert(args.end(), {"-ngl", "0"});
    if (model.full_attn && !compactCacheOff() && has(help, "--cache-type-k")) {
      args.insert(args.end(), {"-ctk", "q8_0", "-ctv", "q8_0"});
    }
  }
  if (profile.spec && has(help, "--spec-default")) args.push_back("--spec-default");
  return args;
}

bool compactCacheOff() { return gCompactCacheOff.load(); }
void setCompactCacheOff(bool off) { gCompactCacheOff.store(off); }

}  // namespace tavrin
