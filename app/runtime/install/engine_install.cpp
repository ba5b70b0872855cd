#include "runtime/install/engine_install.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/env_switches.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "fetch/archive.h"
#include "fetch/download.h"
#include "platform/run_with_timeout.h"
#include "runtime/hardware/hardware_parse.h"
#include "runtime/install/engine_release.h"
#include "runtime/install/engine_variants.h"
#include "store/data_dir.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerName = "tavrin-engine.json";
// The staged server's "--version" run: a working build answers at once.
constexpr int kRunCheckSeconds = 15;

std::string customEngine() { return envSwitchText(EnvSwitch::kEngineBin); }

// Installs of one variant share the staging folder and the archive names, so they take turns.
class VariantLocks {
 public:
  [[nodiscard]] Result<void> acquire(const Context& ctx, const std::string& variant) {
    std::unique_lock lock(mu_);
    while (busy_.contains(variant)) {
      if (ctx.done()) return fail(*ctx.err());
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    busy_.insert(variant);
    return {};
  }
  // Takes the variant only when no install holds it; never waits.
  bool tryAcquire(const std::string& variant) {
    std::lock_guard lock(mu_);
    return busy_.insert(variant).second;
  }
  void release(const std::string& variant) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(variant);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;  // guarded by mu_
};

VariantLocks& variantLocks() {
  static VariantLocks* locks = new VariantLocks();
  return *locks;
}

// The server executable inside `root`: the shallowest regular file named like it (case ignored),
// the first by path among equals. Empty when there is none.
fs::path findServerExe(const fs::path& root) {
  fs::path best;
  size_t bestDepth = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (lowerASCII(it->path().filename().string()) != kEngineExeName) continue;
    size_t depth = static_cast<size_t>(it.depth());
    if (best.empty() || depth < bestDepth || (depth == bestDepth && it->path() < best)) {
      best = it->path();
      bestDepth = depth;
    }
  }
  return best;
}

// Moves the shared libraries lying in the staging root (runtime archives unpack there) beside the
// executable, which the build archive keeps in a subfolder.
void moveLibraries(const fs::path& staging, const fs::path& exeDir) {
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || !isEngineLibrary(it->path().filename().string())) continue;
    std::error_code mv;
    fs::rename(it->path(), exeDir / it->path().filename(), mv);
    if (mv) logf("[engine] moving {}: {}", it->path().filename().string(), mv.message());
  }
}

fs::path asideOf(const fs::path& target) {
  fs::path aside = target;
  aside += ".old";
  return aside;
}

// Puts back a build that a crash left renamed aside between the two renames of a swap: with no
// `target` and a marked `<target>.old`, the old folder is the variant's last good build.
// REQUIRES: the caller holds the variant's install turn.
void restoreOrphanLocked(const fs::path& target) {
  const fs::path aside = asideOf(target);
  std::error_code ec;
  if (fs::exists(target, ec) || !fs::is_regular_file(aside / kMarkerName, ec)) return;
  fs::rename(aside, target, ec);
  if (ec) {
    logf("[engine] restoring {}: {}", aside.string(), ec.message());
  } else {
    logf("[engine] restored {} left aside by an unfinished update", target.filename().string());
  }
}

// Runs the staged server with "--version": a build that cannot start here (a library missing from
// the archive, another processor) is refused before it replaces one that works.
Result<void> checkRuns(const fs::path& exe) {
  SpawnOptions cmd;
  cmd.argv = {exe.string(), "--version"};
  cmd.dir = exe.parent_path().string();
  CommandOutput out = runWithTimeout(cmd, kRunCheckSeconds);
  if (!out.error) return {};
  // The loader's complaint is the useful part ("error while loading shared libraries: ...").
  std::string said = out.output;
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  if (auto nl = said.rfind('\n'); nl != std::string::npos) said.erase(0, nl + 1);
  if (said.size() > 300) said.resize(300);
  std::string why = out.error->message() + (said.empty() ? "" : " (" + said + ")");
  return fail(Error(out.error->code() == ErrorCode::kDeadlineExceeded ? ErrorCode::kDeadlineExceeded
                                                                      : ErrorCode::kUnavailable,
                    "the downloaded engine does not run: " + why));
}

// Replaces `target` with `staging`: the old folder is renamed aside first and put back when the new
// one cannot be moved in, so the variant is never left without its previous build.
Result<void> swapIn(const fs::path& staging, const fs::path& target) {
  const fs::path aside = asideOf(target);
  std::error_code ec;
  fs::remove_all(aside, ec);
  bool hadOld = fs::exists(target, ec);
  if (hadOld) {
    fs::rename(target, aside, ec);
    if (ec) return fail(Error::io("moving the old engine aside: " + ec.message()));
  }
  fs::rename(staging, target, ec);
  if (ec) {
    Error err = Error::io("moving the new engine in: " + ec.message());
    if (hadOld) {
      std::error_code back;
      fs::rename(aside, target, back);
    }
    return fail(err);
  }
  fs::remove_all(aside, ec);
  return {};
}

Result<std::string> installLocked(const Context& ctx, const VariantSpec& v, Progress& progress) {
  progress.logf("Finding the latest Tavrin Engine build ({})…", v.label);
  EngineAssets assets = findEngineAssets(ctx, v);

  const fs::path engineDir = pathIn({"engine"});
  const fs::path downloads = engineDir / "_downloads";
  const fs::path staging = engineDir / (v.id + ".new");
  const fs::path target = engineDir / v.id;
  std::error_code ec;
  restoreOrphanLocked(target);
  fs::create_directories(downloads, ec);
  if (ec) return fail(Error::io("creating " + downloads.string() + ": " + ec.message()));
  fs::permissions(downloads, fs::perms(0755), ec);
  fs::remove_all(staging, ec);

  std::vector<GhAsset> files = {assets.build};
  if (assets.runtime) files.push_back(*assets.runtime);
  std::vector<fs::path> archives;
  auto dropArchives = [&] {
    std::error_code e;
    for (const auto& a : archives) fs::remove(a, e);
  };
  auto dropStaging = [&] {
    std::error_code e;
    fs::remove_all(staging, e);
  };

  for (const auto& f : files) {
    progress.logf("Downloading {}", f.name);
    fs::path dest = downloads / f.name;
    DownloadOptions opts;
    opts.sha256 = f.sha256;
    auto got = download(ctx, f.browser_download_url, dest.string(), f.size, progress,
                        "engine: " + f.name, opts);
    if (!got) return fail(got.error());
    archives.push_back(dest);
    if (auto r = unzip(dest.string(), staging.string()); !r) {
      fs::remove(dest, ec);
      dropStaging();
      return fail(r.error().wrap("unpacking " + f.name));
    }
  }

  fs::path exe = findServerExe(staging);
  if (exe.empty()) {
    // An archive without the server is of no use to a later attempt either.
    dropArchives();
    dropStaging();
    return fail(Error::notFound(std::string(kEngineExeName) + " not found in the engine download"));
  }
  if (exe.parent_path() != staging) moveLibraries(staging, exe.parent_path());
  fs::permissions(exe, fs::perms(0755), ec);
  if (auto r = checkRuns(exe); !r) {
    // Downloading the same files again would not help.
    dropArchives();
    dropStaging();
    return fail(r.error());
  }

  const fs::path finalExe = target / exe.lexically_relative(staging);
  // The marker goes in before the swap, so the folder appears complete in one rename.
  Json marker = Json::object();
  marker["variant"] = v.id;
  marker["tag"] = assets.tag;
  marker["exe"] = finalExe.string();
  if (auto w = writeJSON((staging / kMarkerName).string(), marker); !w) {
    dropStaging();
    return fail(w.error().wrap("writing the engine marker"));
  }
  if (auto s = swapIn(staging, target); !s) {
    dropStaging();
    return fail(s.error());
  }
  dropArchives();
  progress.logf("Tavrin Engine ready: {} ({})", assets.tag, v.label);
  return finalExe.string();
}

std::optional<Json> readMarker(std::string_view variant) {
  if (findVariant(variant) == nullptr) return std::nullopt;
  // While an install holds the variant, a missing folder is its swap at work, not an orphan.
  const std::string id(variant);
  if (variantLocks().tryAcquire(id)) {
    restoreOrphanLocked(pathIn({"engine", variant}));
    variantLocks().release(id);
  }
  auto j = readJSON(pathIn({"engine", variant, kMarkerName}));
  if (!j) return std::nullopt;
  return std::move(*j);
}

}  // namespace

Result<std::string> installEngine(const Context& ctx, std::string_view variant,
                                  Progress& progress) {
  return installEngineBuild(ctx, variant, progress, false);
}

Result<std::string> installEngineBuild(const Context& ctx, std::string_view variant,
                                       Progress& progress, bool force) {
  // A server the user supplies is never replaced by a download.
  if (std::string custom = customEngine(); !custom.empty()) return custom;
  const VariantSpec* v = findVariant(variant);
  if (v == nullptr)
    return fail(Error::invalid("unknown engine variant \"" + std::string(variant) + "\""));
  if (!force) {
    if (auto exe = installedEngine(variant)) return *exe;
  }
  if (v->asset.empty()) return fail(Error::notFound("no " + v->label + " build for Linux"));

  if (auto r = variantLocks().acquire(ctx, v->id); !r) return fail(r.error());
  restoreOrphanLocked(pathIn({"engine", v->id}));
  // Another install of this variant may have finished while we waited.
  std::optional<std::string> done;
  if (!force) done = installedEngine(variant);
  auto result = done ? Result<std::string>(*done) : installLocked(ctx, *v, progress);
  variantLocks().release(v->id);
  return result;
}

std::optional<std::string> installedEngine(std::string_view variant) {
  if (std::string custom = customEngine(); !custom.empty()) return custom;
  auto marker = readMarker(variant);
  if (!marker) return std::nullopt;
  std::string exe;
  if (!readString(*marker, "exe", exe) || exe.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

int engineBuildNum(std::string_view variant) {
  auto marker = readMarker(variant);
  if (!marker) return 0;
  std::string tag;
  readString(*marker, "tag", tag);
  std::string_view t = tag;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.starts_with('b')) t.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 0) return 0;
  return n;
}

std::vector<GPU> listDevices(const std::string& exe) {
  SpawnOptions cmd;
  cmd.argv = {exe, "--list-devices"};
  cmd.dir = fs::path(exe).parent_path().string();
  CommandOutput out = runWithTimeout(cmd, 60);
  if (out.error && out.output.empty()) return {};
  return parseEngineDevices(out.output);
}

}  // namespace tavrin
