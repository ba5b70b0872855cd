#include "media/voice/voice_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env_switches.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "fetch/archive.h"
#include "fetch/progress.h"
#include "http/event_hub.h"
#include "net/service_url.h"
#include "platform/sysinfo.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr int kDownloadMB = 700;

constexpr VoiceSpeaker kSpeakers[] = {
    {3, "af_heart", "Warm, natural (American, female) — recommended"},
    {2, "af_bella", "Bright, expressive (American, female)"},
    {6, "af_nicole", "Soft, calm (American, female)"},
    {9, "af_sarah", "Clear, friendly (American, female)"},
    {7, "af_nova", "Crisp, modern (American, female)"},
    {16, "am_michael", "Deep, steady (American, male)"},
    {15, "am_liam", "Relaxed (American, male)"},
    {17, "am_onyx", "Rich, low (American, male)"},
    {21, "bf_emma", "Polished (British, female)"},
    {26, "bm_george", "Classic (British, male)"},
};

// The tools come as the toolkit's Linux build of the same release for this processor (its shared
// build: the tools and a lib folder, which the runs put on the library path). The toolkit names
// its arm64 CPU build "linux-aarch64-shared-cpu".
constexpr VoiceArchive kKokoro = {"tts-models", "kokoro-multi-lang-v1_0.tar.bz2",
                                  "Tavrin's voice (Kokoro)", "kokoro"};
constexpr VoiceArchive kMoonshine = {"asr-models", "sherpa-onnx-moonshine-base-en-int8.tar.bz2",
                                     "speech recognition (Moonshine)", "moonshine"};
constexpr VoiceArchive kX64Archives[] = {
    {"v1.13.7", "sherpa-onnx-v1.13.7-linux-x64-shared.tar.bz2", "voice engine", "engine"},
    kKokoro,
    kMoonshine,
};
constexpr VoiceArchive kArm64Archives[] = {
    {"v1.13.7", "sherpa-onnx-v1.13.7-linux-aarch64-shared-cpu.tar.bz2", "voice engine", "engine"},
    kKokoro,
    kMoonshine,
};
constexpr std::string_view kFolders[] = {"engine", "kokoro", "moonshine"};

constexpr std::string_view kSpeechTool = "sherpa-onnx-offline-tts";
constexpr std::string_view kRecognitionTool = "sherpa-onnx-offline";

struct InstallState {
  std::mutex mu;
  // Guarded by mu (the Progress has its own lock, taken inside this one):
  bool installing = false;
  std::string error;
  Progress progress;  // shared by every install, never reset
};

InstallState& installState() {
  static auto* s = new InstallState();  // never freed: the install task may outlive main's scope
  return *s;
}

Guarded<VoicePace>& paceSlot() {
  static auto* p = new Guarded<VoicePace>();
  return *p;
}

// Depth-first walk in lexical order, root first; `wantDir` picks folders, else anything else.
std::string findEntry(const fs::path& at, const std::string& folded, bool wantDir, bool isDir) {
  if (foldCase(at.filename().string()) == folded && isDir == wantDir) return at.string();
  if (!isDir) return "";
  std::error_code ec;
  fs::directory_iterator it(at, ec);
  if (ec) return "";
  std::vector<std::pair<std::string, bool>> children;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec) continue;
    children.emplace_back(it->path().filename().string(), fs::is_directory(st));
  }
  std::sort(children.begin(), children.end());
  for (const auto& [name, dir] : children) {
    std::string found = findEntry(at / name, folded, wantDir, dir);
    if (!found.empty()) return found;
  }
  return "";
}

std::string findUnder(const std::string& root, std::string_view name, bool wantDir) {
  // The root itself is followed when it is a link (a voice folder set up elsewhere).
  std::error_code ec;
  const auto st = fs::status(root, ec);
  if (ec || !fs::exists(st)) return "";
  fs::path start = fs::path(root).lexically_normal();
  if (!start.has_filename() && start.has_parent_path() && start != start.root_path()) {
    start = start.parent_path();  // "a/b/" -> "a/b", so the root's own name is its last part
  }
  return findEntry(start, foldCase(name), wantDir, fs::is_directory(st));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The marker keeps the house rule for stored files: a marker that cannot be read is not written
// over; one that reads but does not decode is kept aside before the new one.
Result<void> writeMarker(const VoicePaths& p) {
  const std::string path = voiceMarkerPath();
  auto old = readJSON(path);
  const bool broken =
      (old && !old->is_object()) || (!old && old.error().is(ErrorCode::kInvalidArgument));
  if (!old && !broken && !old.error().is(ErrorCode::kNotFound)) return fail(old.error());
  if (broken) {
    if (auto kept = keepBrokenCopy(path); !kept) return fail(kept.error());
  }
  Json m = Json::object();
  m["tts"] = p.tts;
  m["asr"] = p.asr;
  m["kokoro"] = p.kokoro;
  m["moon"] = p.moon;
  return writeJSON(path, m);
}

// Downloads and unpacks one archive whose folder is missing.
Result<void> fetchArchive(const Context& ctx, const VoiceArchive& a, const std::string& source,
                          Progress& p, const DownloadPace& pace) {
  const std::string label(a.label);
  const std::string target = source + "/" + std::string(a.folder);
  const std::string archive = source + "/" + std::string(a.file);
  p.logf("Downloading {}", label);
  DownloadOptions opts;
  opts.pace = pace;
  if (auto r = download(ctx, voiceArchiveURL(a), archive, 0, p, label, opts); !r) return r;
  p.set([&](ProgressState& s) { s.item = "Unpacking " + label; });
  const std::string tmp = target + ".tmp";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (auto r = untarBz2(archive, tmp); !r) {
    // A file that does not unpack (a proxy's page, a transfer cut short that looked whole) is no
    // partial download to resume: it goes, so the next install fetches the archive again.
    fs::remove_all(tmp, ec);
    fs::remove(archive, ec);
    return fail(r.error().wrap("unpacking " + label));
  }
  // A folder still missing after these is fetched again by the next install.
  fs::rename(tmp, target, ec);
  fs::remove(archive, ec);
  return {};
}

Result<void> installSteps(const Context& ctx, Progress& p, const DownloadPace& pace) {
  std::error_code ec;
  fs::create_directories(voiceFolder(), ec);
  fs::permissions(voiceFolder(), fs::perms(0755), ec);
  const std::string source = voiceSourceFolder();
  if (!envSwitchOn(EnvSwitch::kVoiceDir)) {
    const std::span<const VoiceArchive> archives = voiceArchives();
    if (archives.empty()) {
      // Nothing is downloaded that could not run here; folders put in place by hand still count.
      for (std::string_view folder : kFolders) {
        if (!isFolder(source + "/" + std::string(folder))) {
          return fail(Error::unavailable("Local voice isn't available for this processor"));
        }
      }
    }
    for (const VoiceArchive& a : archives) {
      if (isFolder(source + "/" + std::string(a.folder))) continue;
      if (auto r = fetchArchive(ctx, a, source, p, pace); !r) return r;
    }
  }
  VoicePaths paths;
  paths.tts = findFile(source, kSpeechTool);
  paths.asr = findFile(source, kRecognitionTool);
  paths.kokoro = findFile(source + "/kokoro", "model.onnx");
  paths.moon = findFile(source + "/moonshine", "preprocess.onnx");
  if (paths.tts.empty() || paths.asr.empty() || paths.kokoro.empty() || paths.moon.empty()) {
    return fail(Error::notFound(fmt::format("voice files incomplete (tts={} asr={})",
                                            !paths.tts.empty(), !paths.asr.empty())));
  }
  if (auto r = writeMarker(paths); !r) return r;
  p.logf("Voice is ready.");
  return {};
}

}  // namespace

VoiceCheck voiceInstalled() {
  VoiceCheck c;
  auto marker = readJSON(voiceMarkerPath());
  if (!marker || !marker->is_object()) return c;
  readString(*marker, "tts", c.paths.tts);
  readString(*marker, "asr", c.paths.asr);
  readString(*marker, "kokoro", c.paths.kokoro);
  readString(*marker, "moon", c.paths.moon);
  for (const std::string* p : {&c.paths.tts, &c.paths.asr, &c.paths.kokoro, &c.paths.moon}) {
    if (!exists(*p)) return c;
  }
  c.installed = true;
  return c;
}

std::span<const VoiceSpeaker> voiceSpeakers() { return kSpeakers; }

Json voiceStatus() {
  const bool installed = voiceInstalled().installed;
  Json s = Json::object();
  s["installed"] = installed;
  {
    InstallState& st = installState();
    std::lock_guard lock(st.mu);
    s["installing"] = st.installing;
    s["error"] = st.error;
    s["progress"] = st.progress.snapshot();
  }
  Json voices = Json::array();
  for (const VoiceSpeaker& v : kSpeakers) {
    Json row = Json::object();
    row["id"] = v.id;
    row["name"] = v.name;
    row["desc"] = v.desc;
    voices.push_back(std::move(row));
  }
  s["voices"] = std::move(voices);
  s["download_mb"] = kDownloadMB;
  return s;
}

Result<void> claimVoiceInstall() {
  InstallState& st = installState();
  std::lock_guard lock(st.mu);
  if (st.installing) return fail(Error::conflict("already installing"));
  st.installing = true;
  st.error.clear();
  return {};
}

Result<void> runClaimedVoiceInstall(const Context& ctx) {
  InstallState& st = installState();
  const VoicePace pace = voicePace();
  auto [tick, stopTicking] = withCancel(Context());
  std::thread companion;
  Result<void> r;
  try {
    companion = startThread([tick = tick, every = pace.broadcastEvery] {
      while (sleepFor(tick, every)) broadcast("voice", voiceStatus());
    });
    r = installSteps(ctx, st.progress, pace.download);
  } catch (const std::exception& e) {
    r = fail(Error::internal(std::string("internal error: ") + e.what()));
  }
  {
    std::lock_guard lock(st.mu);
    if (!r) st.error = r.error().message();
    st.installing = false;
  }
  if (!r) logf("[voice] install failed: {}", r.error().message());
  broadcast("voice", voiceStatus());
  stopTicking();
  if (companion.joinable()) companion.join();
  return r;
}

Result<void> installVoice(const Context& ctx) {
  if (auto claimed = claimVoiceInstall(); !claimed) return claimed;
  return runClaimedVoiceInstall(ctx);
}

Result<void> untarBz2(const std::string& archive, const std::string& dest) {
  return unzip(archive, dest, UnzipLimits{}, UnzipRules{.absoluteInside = true, .noLinks = true});
}

std::string findFile(const std::string& root, std::string_view name) {
  return findUnder(root, name, false);
}

std::string findDir(const std::string& root, std::string_view name) {
  return findUnder(root, name, true);
}

std::string voiceFolder() { return pathIn({"voice"}); }

std::string voiceMarkerPath() { return pathIn({"voice", "installed.json"}); }

std::string voiceSourceFolder() {
  if (std::string env = envSwitchText(EnvSwitch::kVoiceDir); !env.empty()) return env;
  return voiceFolder();
}

std::span<const VoiceArchive> voiceArchives() {
  const std::string arch = processorArch();
  if (arch == "x86_64") return kX64Archives;
  if (arch == "aarch64") return kArm64Archives;
  return {};
}

std::string voiceArchiveURL(const VoiceArchive& a) {
  return serviceBase("GITHUB_DL", "https://github.com") + "/k2-fsa/sherpa-onnx/releases/download/" +
         std::string(a.tag) + "/" + std::string(a.file);
}

VoicePace voicePace() { return paceSlot().get(); }

void setVoicePaceForTest(const VoicePace& pace) { paceSlot().set(pace); }

}  // namespace tavrin
