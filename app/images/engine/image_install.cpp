/*
 * Installs the image engine and a tier's three model files, and reports how that is going. Both
 * entry points first take the single install slot in the shared engine state, then run the same
 * steps: engine build, model files, install marker, ready status. A ticker broadcasts the status
 * meanwhile, and after a success a detached thread cleans up old files. Installing the engine
 * build has a lock of its own, because drawing's fallback also uses it without holding the slot.
 * The status functions combine the marker on disk with the engine state in memory.
 */
#include "images/engine/image_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/env_switches.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "fetch/archive.h"
#include "fetch/download.h"
#include "http/event_hub.h"
#include "images/engine/housekeeping.h"
#include "images/engine/image_server.h"
#include "images/engine/image_tiers.h"
#include "net/service_url.h"
#include "platform/run_captured.h"
#include "platform/sysinfo.h"
#include "runtime/hardware/hardware.h"
#include "runtime/image_swap.h"
#include "store/data_dir.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

std::string releaseDownloads() {
  return serviceBase("GITHUB_DL", "https://github.com") + "/" + std::string(kSDOwner) + "/" +
         std::string(kSDRepo) + "/releases/download/";
}

// With a base given for HF the repo is left out: the path follows the base directly.
std::string hubURL(const std::string& repo, const std::string& path) {
  if (serviceBaseGiven("HF")) {
    return serviceBase("HF") + "/" + path;
  }
  return serviceBase("HF", "https://huggingface.co") + "/" + repo + "/resolve/main/" + path +
         "?download=true";
}

std::string gb(int64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
}

// The server and the tool inside an unpacked build, found at any depth in lexical order.
SDPaths searchBuild(const std::string& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && !fec) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  SDPaths p;
  // A later match replaces an earlier one, so of a/sd-server and b/sd-server the second is
  // returned.
  for (const fs::path& f : files) {
    const std::string name = lowerASCII(f.filename().string());
    if (name == "sd-server") p.server = f.string();
    if (name == "sd-cli" || name == "sd") p.cli = f.string();
  }
  return p;
}

// The first lines of a program's output, for an error text.
std::string firstLines(const std::string& out, int n) {
  std::vector<std::string> lines;
  for (std::string_view rest = out; !rest.empty() && static_cast<int>(lines.size()) < n;) {
    size_t nl = rest.find('\n');
    std::string line(trimSpace(rest.substr(0, nl)));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string joined;
  for (const std::string& l : lines) joined += (joined.empty() ? "" : " | ") + l;
  return joined.size() > 400 ? joined.substr(0, 400) + "…" : joined;
}

// Starts the server with --version under a time limit, so a build that can't run here is found
// before it is recorded. The reason given is the start error, else the first three lines of
// output, else the timeout or the exit status.
Result<void> checkRuns(const std::string& server) {
  SpawnOptions opts;
  opts.argv = {server, "--version"};
  opts.dir = fs::path(server).parent_path().string();
  CapturedRun run = runCaptured(opts, imagesPace().versionLimit, 64 << 10);
  if (!run.startError && run.status && run.status->ok()) return {};
  std::string why = run.startError ? run.startError->message() : firstLines(run.output, 3);
  if (why.empty()) why = run.timedOut ? "no answer to --version" : run.status->describe();
  return fail(Error::unavailable("the image engine doesn't run on this PC: " + why));
}

std::atomic<int>& tidiesRunning() {
  static std::atomic<int> n{0};
  return n;
}

std::mutex& engineInstallMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The present marker for the install: absent is empty; one that cannot be read fails the
// install; one that does not parse is kept aside under a new name and counts as absent.
Result<ImgMarker> markerForInstall() {
  const std::string path = imgDir({"installed.json"});
  auto j = readJSON(path);
  if (!j && j.error().code() == ErrorCode::kNotFound) return ImgMarker{};
  if (!j && j.error().code() != ErrorCode::kInvalidArgument) return fail(j.error());
  // readImgMarker has the last word, so a file that is valid JSON but that it doesn't accept is
  // set aside as well.
  auto [m, ok] = readImgMarker();
  if (ok) return m;
  const std::string aside = fmt::format("{}.broken-{}", path, static_cast<int64_t>(unixNow()));
  std::error_code ec;
  fs::rename(path, aside, ec);
  // Going on would let the install overwrite the only copy at its end.
  if (ec) return fail(Error::io("can't keep the broken " + path + ": " + ec.message()));
  logf("[images] kept the broken install marker as {}", aside);
  return ImgMarker{};
}

}  // namespace

// Tells which build a release file holds, or "" when the name doesn't fit the pattern or the
// processor. For x86_64, sd-master-1d0a58a-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip loses .zip,
// then -vulkan, then -x86_64, and gives "vulkan"; without -vulkan it gives "cpu". Any other suffix
// after the processor gives "", since the stem then doesn't end with the processor's name.
std::string sdAssetVariant(std::string_view name, std::string_view arch) {
  // sd-<branch>-<commit>-bin-Linux-<distro>-<version>-<arch>[-vulkan].zip, <arch> as `uname -m`
  // names the processor the build ran on.
  if (arch.empty() || !name.starts_with("sd-") || !name.ends_with(".zip")) return "";
  std::string_view stem = name.substr(0, name.size() - 4);
  std::string variant = "cpu";
  if (stem.ends_with("-vulkan")) {
    variant = "vulkan";
    stem.remove_suffix(7);
  }
  const std::string archPart = "-" + std::string(arch);
  if (!stem.ends_with(archPart)) return "";
  stem.remove_suffix(archPart.size());
  const size_t bin = stem.find("-bin-Linux-");
  if (bin == std::string_view::npos || bin <= 3) return "";
  const std::string_view rest = stem.substr(bin + 11);
  if (rest.empty()) return "";
  // Runs after the processor part is cut off, because x86_64 has an underscore that this set
  // refuses.
  for (char c : stem) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return "";
  }
  return variant;
}

// Leaves the URL unset on processors other than x86_64, which installSDEngine turns into its
// error. Size and checksum keep their defaults, as only the URL is known here.
SDAsset pinnedSDAsset(std::string_view variant) {
  const std::string suffix = variant == "vulkan" ? "-vulkan" : "";
  SDAsset a;
  if (processorArch() != "x86_64") return a;
  a.url = releaseDownloads() + std::string(kSDPinnedTag) +
          fmt::format("/sd-master-1d0a58a-bin-Linux-Ubuntu-24.04-x86_64{}.zip", suffix);
  return a;
}

// Takes the first fitting file in the order of the list. An empty list, or one with no fitting
// file, ends at the pinned build, so an install can go on without release data.
SDAsset pickSDAsset(const std::vector<GhRelease>& releases, std::string_view variant) {
  const std::string under = releaseDownloads();
  const std::string arch = processorArch();
  for (const GhRelease& r : releases) {
    for (const GhAsset& a : r.assets) {
      if (sdAssetVariant(a.name, arch) != variant) continue;
      // Downloaded code comes only from the project's own release downloads, under its name.
      if (!a.browser_download_url.starts_with(under) ||
          !a.browser_download_url.ends_with("/" + a.name) ||
          a.browser_download_url.find("..") != std::string::npos) {
        continue;
      }
      return SDAsset{a.browser_download_url, std::max<int64_t>(a.size, 0), a.sha256};
    }
  }
  return pinnedSDAsset(variant);
}

SDAsset findSDAsset(const Context& ctx, std::string_view variant) {
  return pickSDAsset(fetchReleases(ctx, std::string(kSDOwner) + "/" + std::string(kSDRepo), 10),
                     variant);
}

// Returns the paths of an unpacked build and downloads it only when its folder has no sd-server.
// The release lookup comes first even then, because the folder is named after the archive. The
// lock keeps two callers from unpacking into the same folder.
Result<SDPaths> installSDEngine(const Context& ctx, std::string_view variant, Progress& progress) {
  // Drawing's fallback to the cpu build calls this outside an install.
  std::lock_guard lock(engineInstallMutex());
  progress.logf("Finding the image engine (stable-diffusion.cpp, {})…", variant);
  const SDAsset asset = findSDAsset(ctx, variant);
  if (asset.url.empty()) {
    return fail(Error::unavailable("The image engine isn't available for this processor"));
  }
  std::string name = asset.url.substr(asset.url.rfind('/') + 1);
  const std::string stem = name.ends_with(".zip") ? name.substr(0, name.size() - 4) : name;
  const std::string folder = imgDir({"engine", stem});
  if (SDPaths p = searchBuild(folder); !p.server.empty()) return p;

  const std::string archive = imgDir({name});
  DownloadOptions opts;
  opts.sha256 = asset.sha256;
  opts.pace = imagesPace().download;
  if (auto ok = download(ctx, asset.url, archive, asset.size, progress, "image engine", opts); !ok) {
    return fail(ok.error());
  }
  std::error_code ec;
  // Clears what an earlier attempt left without a server, so old and new files don't mix.
  fs::remove_all(folder, ec);
  auto unpacked = unzip(archive, folder);
  fs::remove(archive, ec);
  if (!unpacked) return fail(unpacked.error());
  SDPaths p = searchBuild(folder);
  if (p.server.empty()) {
    return fail(Error::notFound("the image engine download didn't contain sd-server"));
  }
  // sd-cli may be absent, the server may not. The execute bit has to be set before checkRuns
  // starts the server.
  for (const std::string& prog : {p.server, p.cli}) {
    if (!prog.empty()) fs::permissions(prog, fs::perms(0755), ec);
  }
  if (auto runs = checkRuns(p.server); !runs) {
    // A build that can't run here is not left to be taken as installed next time.
    fs::remove_all(folder, ec);
    return fail(runs.error());
  }
  return p;
}

namespace {

// Takes the one install slot for `tierID` (empty or unknown: the recommended tier).
Result<ImageTier> claimInstall(std::string_view tierID) {
  ImgEngine& eng = imageEngine();
  ImageTier tier = pickImageTier(detectHardware(false));
  if (auto [row, ok] = tierByID(tierID); ok) tier = row;
  const bool wasInstalled = imgInstalled().second;
  // Housekeeping that is deleting files finishes first, so no part file of ours goes.
  for (;;) {
    // Three answers: true took the slot, false means another install has it, and nullopt means
    // housekeeping is running and the claim is tried again after 20 ms. Test and claim share one
    // lock, so two callers can't both win.
    auto claim = eng.locked([&](ImgState& s) -> std::optional<bool> {
      if (s.install) return false;
      if (s.tidying) return std::nullopt;
      s.install = true;
      s.installTier = tier.id;
      s.err.clear();
      if (!wasInstalled) s.status = "installing";
      return true;
    });
    if (!claim) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!*claim) return fail(Error::conflict("already installing"));
    return tier;
  }
}

// Expects the slot to be held through claimInstall and gives it back whether the steps succeed,
// return an error or throw a std::exception.
Result<void> runClaimedInstall(const Context& ctx, const ImageTier& tier, bool chosen) {
  ImgEngine& eng = imageEngine();
  const Hardware hw = detectHardware(false);
  Progress& progress = eng.progress();
  progress.set([](ProgressState& p) {
    p = ProgressState{};
    p.running = true;
    p.stage = "images";
  });

  // Has its own context, so cancelling the install doesn't end the live status; stopTicking does
  // that after the last step.
  auto [tick, stopTicking] = withCancel(Context());
  auto ticker = startThread([tick = tick, every = imagesPace().installTick] {
    while (sleepFor(tick, every)) broadcast("images", imgStatus());
  });

  auto steps = [&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(imgDir({"models"}), ec);
    auto present = markerForInstall();
    if (!present) return fail(present.error());
    // Starts from the present marker, so with an outside server the recorded server, cli and
    // variant are kept.
    ImgMarker marker = *present;
    marker.tier = tier.id;
    marker.chosen = chosen;
    if (!envSwitchOn(EnvSwitch::kSDURL)) {
      const std::string variant = bestGPU(hw) ? "vulkan" : "cpu";
      auto paths = installSDEngine(ctx, variant, progress);
      if (!paths) return fail(paths.error());
      marker.server = paths->server;
      marker.cli = paths->cli;
      marker.variant = variant;
      const std::array<std::string, 3> names = tier.files();
      const std::array<int64_t, 3> sizes = {tier.diffSize, tier.llmSize, tier.vaeSize};
      const std::array<std::string, 3> labels = {"image model (" + tier.model + ")",
                                                 "image text encoder", "image decoder"};
      const std::array<std::pair<std::string, std::string>, 3> sources = {
          std::pair{tier.diffRepo, tier.diffusion}, std::pair{tier.llmRepo, tier.llm},
          std::pair{tier.vaeRepo, tier.vae}};
      DownloadOptions opts;
      opts.pace = imagesPace().download;
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string dest = imgDir({"models", names[i]});
        // A file of exactly the expected size counts as present, so a second try fetches only the
        // rest; a missing file sets ec and is downloaded.
        auto size = fs::file_size(dest, ec);
        if (!ec && static_cast<int64_t>(size) == sizes[i]) continue;
        progress.logf("Downloading {} ({})", labels[i], humanBytes(sizes[i]));
        const std::string url = hubURL(sources[i].first, sources[i].second);
        if (auto ok = download(ctx, url, dest, sizes[i], progress, labels[i], opts); !ok) {
          return fail(ok.error());
        }
      }
    }
    // Written after the downloads, so an interrupted install leaves the earlier marker in force.
    if (auto w = writeJSON(imgDir({"installed.json"}), Json(marker)); !w) {
      logf("[images] can't write the install marker: {}", w.error().message());
    }
    eng.locked([](ImgState& s) {
      s.status = "ready";
      s.err.clear();
    });
    eng.retire();
    progress.logf("Image generation is ready ({}, {}).", tier.model, tier.name);
    return {};
  };

  Result<void> r;
  try {
    r = steps();
  } catch (const std::exception& e) {
    r = fail(Error::internal(std::string("internal error: ") + e.what()));
  }
  if (!r) {
    const bool installed = imgInstalled().second;
    eng.locked([&](ImgState& s) {
      s.err = r.error().message();
      // A failed change of tier leaves the old install in place, so only the error text is set
      // then.
      if (!installed) s.status = "error";
    });
    progress.set([&](ProgressState& p) { p.error = r.error().message(); });
    logf("[images] install failed: {}", r.error().message());
  }
  progress.set([](ProgressState& p) {
    p.running = false;
    if (p.error.empty()) p.stage = "done";
  });
  // The ticker is joined before the slot is freed and the final broadcast sent, so a late tick
  // can't follow it with an older status.
  stopTicking();
  if (ticker.joinable()) ticker.join();
  eng.locked([](ImgState& s) {
    s.install = false;
    s.installTier.clear();
  });
  broadcast("images", imgStatus());
  if (r) {
    // Comes after the slot is released, because cleanupImageFiles does nothing while an install
    // holds it. The count rises before the thread starts, so imageTidiesRunning can't read 0 with
    // this cleanup still due.
    tidiesRunning().fetch_add(1);
    startThread([] {
      try {
        cleanupImageFiles();
      } catch (const std::exception& e) {
        logf("[images] housekeeping: {}", e.what());
      }
      tidiesRunning().fetch_sub(1);
    }).detach();
  }
  return r;
}

}  // namespace

Result<void> installImages(const Context& ctx, std::string_view tierID, bool chosen) {
  auto tier = claimInstall(tierID);
  if (!tier) return fail(tier.error());
  return runClaimedInstall(ctx, *tier, chosen);
}

// The claim is made on the caller's thread, so a second install is refused at once; later failures
// show in the status and the log. The work gets a fresh context, so the caller has no way to
// cancel it.
Result<void> startImageInstall(std::string_view tierID, bool chosen) {
  auto tier = claimInstall(tierID);
  if (!tier) return fail(tier.error());
  startThread([tier = *tier, chosen] {
    try {
      (void)runClaimedInstall(Context(), tier, chosen);  // the status carries the outcome
    } catch (const std::exception& e) {
      logf("[images] internal error: {}", e.what());
    }
  }).detach();
  return {};
}

int imageTidiesRunning() { return tidiesRunning().load(); }

Json imgStatus() {
  auto [marker, installed] = imgInstalled();
  const ImageTier rec = pickImageTier(detectHardware(false));
  auto [inst, known] = tierByID(marker.tier);
  Json tiers = Json::array();
  for (const ImageTier& t : imageTiers()) {
    if (t.legacy && t.id != marker.tier) continue;
    Json row = Json::object();
    row["id"] = t.id;
    row["name"] = t.name;
    row["model"] = t.model;
    row["side"] = t.side;
    row["cpu"] = t.cpu;
    row["download_gb"] = gb(t.missingBytes());
    row["recommended"] = t.id == rec.id;
    tiers.push_back(std::move(row));
  }
  const std::string downloadGB = gb(rec.missingBytes());
  // Same rule as imageAutoUpgrade except that a chosen tier counts too, so the offer is shown even
  // where the automatic upgrade holds back.
  const bool upgrade = installed && known && inst.id != rec.id && rec.cpu && !inst.cpu;
  ImgEngine& eng = imageEngine();
  return eng.locked([&](ImgState& s) {
    std::string status = s.status;
    // The marker on disk outranks these stored states: an engine state still at "not installed" is
    // reported as ready once a marker is there.
    if (installed &&
        (status == "not installed" || status == "error" || status == "installing")) {
      status = "ready";
    }
    if (s.cmd && s.busy > 0) status = "drawing";
    Json j = Json::object();
    j["installed"] = installed;
    j["tier"] = marker.tier;
    j["tier_name"] = known ? inst.name : "";
    j["model"] = known ? inst.model : "";
    j["status"] = status;
    j["error"] = s.err;
    j["recommended"] = Json(rec);
    j["download_gb"] = downloadGB;
    j["upgrade"] = upgrade;
    j["installing"] = s.install;
    j["installing_tier"] = s.installTier;
    j["progress"] = eng.progress().snapshot();
    j["drawing"] = s.drawing;
    j["tiers"] = tiers;
    j["chosen"] = marker.chosen;
    return j;
  });
}

// True only while an install moves a graphics-card tier to a cpu tier. The text covers the current
// file alone, so it starts again with the next one: 300 of 1200 bytes done reads "25% of the
// current file".
std::pair<bool, std::string> imageUpgradeInProgress() {
  if (envSwitchOn(EnvSwitch::kSDURL)) return {false, ""};
  auto [marker, installed] = imgInstalled();
  if (!installed) return {false, ""};
  auto [install, target] = imageEngine().locked(
      [](ImgState& s) { return std::pair{s.install, s.installTier}; });
  if (!install) return {false, ""};
  auto [to, known] = tierByID(target);
  if (!known || !to.cpu || imageTier(marker.tier).cpu) return {false, ""};
  const ProgressState p = imageEngine().progress().get();
  // Before a total is known there is no share to give, and the division below would be by zero.
  if (p.total <= 0) return {true, "starting"};
  return {true, fmt::format("{:.0f}% of the current file",
                            static_cast<double>(p.done) / static_cast<double>(p.total) * 100)};
}

}  // namespace tavrin
