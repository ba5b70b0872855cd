/*
 * Deletes model files that neither the installed nor the recommended tier uses, along with engine
 * builds other than the one in use, and moves an install that nobody chose to the tier made for
 * PCs without a graphics card. Cleaning holds the tidying flag in the shared engine state, and a
 * new install waits for it before downloading. The upgrade goes through installImages, which
 * starts another cleanup when it succeeds.
 */
#include "images/engine/housekeeping.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/env_switches.h"
#include "base/log.h"
#include "base/text.h"
#include "fetch/download.h"
#include "images/engine/image_install.h"
#include "images/engine/image_tiers.h"
#include "platform/fs.h"
#include "runtime/hardware/hardware.h"
#include "runtime/image_swap.h"
#include "store/data_dir.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

bool outsideServer() { return envSwitchOn(EnvSwitch::kSDURL); }

// Removes `path` (a link as a link) and adds a removed file's size to `freed`.
void removeCounted(const fs::path& path, int64_t& freed) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  const int64_t size = fs::is_regular_file(st) ? static_cast<int64_t>(fs::file_size(path, ec)) : 0;
  if (ec) return;
  if (fs::is_directory(st)) return;  // only files carry these names
  if (fs::remove(path, ec) && !ec) freed += size;
}

void tidy() {
  auto [marker, installed] = imgInstalled();
  if (!installed || marker.server.empty()) return;
  auto [inst, known] = tierByID(marker.tier);
  if (!known) return;
  // The recommended tier is kept beside the installed one, so the part files of an unfinished
  // upgrade survive for the next start.
  std::set<std::string> keep;
  for (const ImageTier& t : {inst, pickImageTier(detectHardware(false))}) {
    for (const std::string& f : t.files()) keep.insert(lowerASCII(f));
  }
  int64_t freed = 0;
  std::set<std::string> done;
  for (const ImageTier& t : imageTiers()) {
    for (const std::string& f : t.files()) {
      // Names come from the tier table alone, so other files in the folder stay; done skips a file
      // that several tiers share.
      if (keep.contains(lowerASCII(f)) || !done.insert(f).second) continue;
      for (const char* suffix : {"", ".part", ".part.json"}) {
        removeCounted(imgDir({"models", f + suffix}), freed);
      }
    }
  }
  const std::string server = lowerASCII(fs::path(marker.server).lexically_normal().string());
  std::vector<fs::path> candidates = {imgDir({"bin"}), imgDir({"bin-cpu"})};
  std::error_code ec;
  for (fs::directory_iterator it(imgDir({"engine"}), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    candidates.push_back(it->path());
  }
  for (const fs::path& c : candidates) {
    // The slash matters: without it a server in engine/sd-ab/ would also protect engine/sd-a.
    const std::string prefix = lowerASCII(c.lexically_normal().string()) + "/";
    if (server.starts_with(prefix)) continue;
    std::error_code sec;
    const fs::file_status st = fs::symlink_status(c, sec);
    if (sec) continue;
    if (fs::is_symlink(st)) {
      fs::remove(c, sec);  // the link goes, never what it points at
    } else if (fs::is_directory(st)) {
      fs::remove_all(c, sec);
    }
  }
  if (freed > 0) logf("[images] freed {} of older image model files", humanBytes(freed));
}

}  // namespace

void cleanupImageFiles() {
  ImgEngine& eng = imageEngine();
  const bool mayRun = eng.locked([](ImgState& s) {
    // Checked and set under one lock, so no install can claim its slot in between.
    if (s.cmd || s.install || s.busy > 0 || s.tidying) return false;
    s.tidying = true;
    return true;
  });
  if (!mayRun) return;
  // An exception must still reach the reset below, or claimInstall would wait on the flag forever.
  try {
    tidy();
  } catch (const std::exception& e) {
    logf("[images] housekeeping: {}", e.what());
  }
  eng.locked([](ImgState& s) {
    s.tidying = false;
    s.cleanup = false;
  });
}

void imageAutoUpgrade() {
  if (outsideServer()) return;
  auto [marker, installed] = imgInstalled();
  if (!installed || marker.chosen) return;
  auto [inst, known] = tierByID(marker.tier);
  if (!known) return;
  const ImageTier rec = pickImageTier(detectHardware(false));
  // Goes only from a graphics-card tier to a cpu tier, never back or between two of a kind.
  if (inst.cpu || !rec.cpu) return;
  logf("[images] upgrading {} → {} (made for PCs without a graphics card)", inst.model, rec.model);
  // Passing false for chosen keeps later upgrades possible. The marker is rewritten only at the
  // end of an install, so a failed download leaves the old tier recorded.
  if (auto r = installImages(Context(), rec.id, false); !r) {
    logf("[images] upgrade didn't finish: {} (resumes next start)", r.error().message());
    return;
  }
  logf("[images] now drawing with {}", rec.model);
}

}  // namespace tavrin
