#include "images/engine/housekeeping.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "fetch/download.h"
#include "images/engine/image_install.h"
#include "images/engine/image_tiers.h"
#include "images/print_art.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "store/workspace.h"
#include "runtime/gate/image_swap.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

bool outsideServer() {
  const char* v = std::getenv("TAVRIN_SD_URL");
  return v != nullptr && *v != '\0';
}

// Removes `path` (a link as a link) and adds a removed file's size to `freed`.
void removeCounted(const fs::path& path, int64_t& freed) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  const int64_t size =
      fs::is_regular_file(st) ? static_cast<int64_t>(fs::file_size(path, ec)) : 0;
  if (ec) return;
  if (fs::is_directory(st)) return;  // only files carry these names
  if (fs::remove(path, ec) && !ec) freed += size;
}

void tidy() {
  auto [marker, installed] = imgInstalled();
  if (!installed || marker.server.empty()) return;
  auto [inst, known] = tierByID(marker.tier);
  if (!known) return;
  std::set<std::string> keep;
  for (const ImageTier& t : {inst, pickImageTier(detectHardware(false))}) {
    for (const std::string& f : t.files()) keep.insert(lowerASCII(f));
  }
  int64_t freed = 0;
  std::set<std::string> done;
  for (const ImageTier& t : imageTiers()) {
    for (const std::string& f : t.files()) {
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

namespace {

struct MockupHooks {
  std::mutex mu;
  std::function<void(const Json&)> render;  // guarded by mu
  std::function<void(const std::string&, const BrandChange&)> brand;  // guarded by mu
  std::function<void(const std::string&)> pause;                       // guarded by mu
};

MockupHooks& mockupHooks() {
  static auto* h = new MockupHooks();
  return *h;
}

struct Repair {
  std::string from;  // the mockup's path
  std::string to;    // the drawing's
};

// The products of `brand` whose pictures are old mockups with their drawing in `folder`, turned
// to the drawing; what changed.
std::vector<Repair> repairProducts(Json& brand, const fs::path& folder) {
  std::vector<Repair> done;
  if (!brand.contains("products") || !brand["products"].is_array()) return done;
  for (Json& p : brand["products"]) {
    if (!p.is_object()) continue;
    double version = 0;
    if (p.contains("design_v") && !p["design_v"].is_null()) {
      if (!p["design_v"].is_number()) continue;  // not ours to judge
      version = p["design_v"].get<double>();
    }
    std::string image, prompt;
    readString(p, "image", image);
    readString(p, "design_prompt", prompt);
    if (version >= 2 || !isMockupFile(image) || !mentionsGarment(prompt)) continue;
    const std::string drawing = mockupSource(image);
    std::error_code ec;
    if (!fs::is_regular_file(folder / fs::path(drawing).relative_path(), ec)) continue;
    p["image"] = drawing;
    done.push_back({image, drawing});
  }
  return done;
}

void repointSite(Json& site, const std::vector<Repair>& repairs) {
  auto swap = [&](Json& holder) {
    if (!holder.is_object() || !holder.contains("image") || !holder["image"].is_string()) return;
    const std::string now = holder["image"].get<std::string>();
    for (const Repair& r : repairs) {
      if (now == r.from) {
        holder["image"] = r.to;
        return;
      }
    }
  };
  if (site.contains("hero")) swap(site["hero"]);
  if (!site.contains("sections") || !site["sections"].is_array()) return;
  for (Json& section : site["sections"]) {
    swap(section);
    if (!section.is_object() || !section.contains("items") || !section["items"].is_array()) {
      continue;
    }
    for (Json& item : section["items"]) swap(item);
  }
}

void fixProject(const fs::path& folder) {
  const std::string brandPath = (folder / "brand.json").string();
  auto before = readRegularFileSized(brandPath, 0, kSmallFileLimit);
  if (!before) return;
  auto parsed = parseJSON(*before);
  if (!parsed || !parsed->is_object()) return;
  Json brand = std::move(*parsed);
  std::string kind;
  readString(brand, "business_type", kind);
  if (!kind.empty() && kind != "merch") return;
  std::optional<Json> site;
  if (auto text = readRegularFileSized((folder / "site.json").string(), 0, kSmallFileLimit)) {
    if (auto j = parseJSON(*text); j && j->is_object()) site = std::move(*j);
  }
  std::vector<Repair> repairs = repairProducts(brand, folder);
  if (repairs.empty()) return;

  std::function<void(const Json&)> render;
  std::function<void(const std::string&, const BrandChange&)> save;
  std::function<void(const std::string&)> pause;
  {
    std::lock_guard lock(mockupHooks().mu);
    render = mockupHooks().render;
    save = mockupHooks().brand;
    pause = mockupHooks().pause;
  }
  if (pause) pause(brandPath);
  if (save) {
    save(folder.string(), [&](Json& fresh) { return !repairProducts(fresh, folder).empty(); });
  } else {
    // Another writer changed it meanwhile: left for the next start.
    auto now = readRegularFileSized(brandPath, 0, kSmallFileLimit);
    if (!now || *now != *before) return;
    (void)writeJSON(brandPath, brand);
  }
  if (site) {
    repointSite(*site, repairs);
    if (render) render(*site);
  }
  logf("[images] {}: {} product picture(s) showed a garment inside a shirt — showing the "
       "original drawing until it's redrawn",
       folder.filename().string(), repairs.size());
}

}  // namespace

void setRenderSiteHook(std::function<void(const Json& site)> hook) {
  std::lock_guard lock(mockupHooks().mu);
  mockupHooks().render = std::move(hook);
}

void setBrandSaveHook(std::function<void(const std::string& folder, const BrandChange& change)> hook) {
  std::lock_guard lock(mockupHooks().mu);
  mockupHooks().brand = std::move(hook);
}

void setMockupRepairPauseForTest(std::function<void(const std::string& brandPath)> pause) {
  std::lock_guard lock(mockupHooks().mu);
  mockupHooks().pause = std::move(pause);
}

void fixOldMockups() {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(projectsRoot(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec) && !dec) folders.push_back(it->path());
  }
  for (const fs::path& folder : folders) {
    try {
      fixProject(folder);
    } catch (const std::exception& e) {
      logf("[images] repair of {}: {}", folder.filename().string(), e.what());
    }
  }
}

void cleanupImageFiles() {
  ImgEngine& eng = imageEngine();
  const bool mayRun = eng.locked([](ImgState& s) {
    if (s.cmd || s.install || s.busy > 0 || s.tidying) return false;
    s.tidying = true;
    return true;
  });
  if (!mayRun) return;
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
  if (inst.cpu || !rec.cpu) return;
  logf("[images] upgrading {} → {} (made for PCs without a graphics card)", inst.model, rec.model);
  if (auto r = installImages(Context(), rec.id, false); !r) {
    logf("[images] upgrade didn't finish: {} (resumes next start)", r.error().message());
    return;
  }
  logf("[images] now drawing with {}", rec.model);
}

}  // namespace tavrin
