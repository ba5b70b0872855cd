/*
 * Walks the project folders and, in merch brands, replaces product pictures that are old mockups
 * with the drawings they were made from. Each folder's replacements are first worked out on an
 * in-memory copy of brand.json; if there are none, nothing is written. Otherwise the brand is
 * saved, through the hook when one is set, and the same replacements are applied to the site
 * before it is handed to the render hook. An exception in one folder is logged and the walk goes
 * on.
 */
#include "images/print/mockup_repair.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/log.h"
#include "images/print/image_hooks.h"
#include "images/print/print_art.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "store/workspace.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Allocated once and never destroyed, so it stays usable while other statics are being torn down.
Guarded<std::function<void(const std::string&)>>& repairPause() {  // set by tests
  static auto* p = new Guarded<std::function<void(const std::string&)>>();
  return *p;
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
      // A missing or null version counts as 0 and stays eligible; any other value that is not a
      // number skips the product.
      if (!p["design_v"].is_number()) continue;  // not ours to judge
      version = p["design_v"].get<double>();
    }
    std::string image, prompt;
    readString(p, "image", image);
    readString(p, "design_prompt", prompt);
    if (version >= 2 || !isMockupFile(image) || !mentionsGarment(prompt)) continue;
    const std::string drawing = mockupSource(image);
    std::error_code ec;
    // relative_path drops a leading slash; joining an absolute path would discard `folder` and
    // look outside the project. A product whose drawing is not on disk keeps its mockup.
    if (!fs::is_regular_file(folder / fs::path(drawing).relative_path(), ec)) continue;
    p["image"] = drawing;
    done.push_back({image, drawing});
  }
  return done;
}

// Swaps pictures in the hero, the sections and their items, by exact match with a repaired path.
// REQUIRES: `site` is an object.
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
  // The raw text is kept so that the direct write below can tell whether the file has changed
  // since.
  auto before = readRegularFileSized(brandPath, 0, kSmallFileLimit);
  if (!before) return;
  auto parsed = parseJSON(*before);
  if (!parsed || !parsed->is_object()) return;
  Json brand = std::move(*parsed);
  std::string kind;
  readString(brand, "business_type", kind);
  if (!kind.empty() && kind != "merch") return;
  std::optional<Json> site;
  // The site is optional: without a readable one the brand is still repaired.
  if (auto text = readRegularFileSized((folder / "site.json").string(), 0, kSmallFileLimit)) {
    if (auto j = parseJSON(*text); j && j->is_object()) site = std::move(*j);
  }
  std::vector<Repair> repairs = repairProducts(brand, folder);
  if (repairs.empty()) return;

  const ImageHooks hooks = imageHooks();
  if (const auto pause = repairPause().get()) pause(brandPath);
  // The hook passes its own current brand, so the repair is worked out again on that instead of
  // saving the copy read above. The callback returns whether it changed anything.
  if (hooks.brandSave) {
    hooks.brandSave(folder.string(),
                    [&](Json& fresh) { return !repairProducts(fresh, folder).empty(); });
  } else {
    // Another writer changed it meanwhile: left for the next start.
    auto now = readRegularFileSized(brandPath, 0, kSmallFileLimit);
    if (!now || *now != *before) return;
    (void)writeJSON(brandPath, brand);
  }
  if (site) {
    repointSite(*site, repairs);
    if (hooks.renderSite) hooks.renderSite(*site);
  }
  logf(
      "[images] {}: {} product picture(s) showed a garment inside a shirt — showing the "
      "original drawing until it's redrawn",
      folder.filename().string(), repairs.size());
}

}  // namespace

void setMockupRepairPauseForTest(std::function<void(const std::string& brandPath)> pause) {
  repairPause().set(std::move(pause));
}

void fixOldMockups() {
  std::error_code ec;
  // The folders are collected before any is repaired, so the listing is finished by the time files
  // in them are written. A listing error ends the walk, and the folders found so far are still
  // handled.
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

}  // namespace tavrin
