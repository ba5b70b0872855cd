/*
 * Turns a loose name into one image path, or into a short list of recent images when nothing fits.
 * findImage first tries the name as a path; only when that gives no existing non-folder does it
 * build an ImageWalk, run walk from the workspace root and ask for result. The walk fills two
 * lists, the images it met and those of them that score against the target. Then result sorts one
 * of the lists in place, so it has to come after the walk.
 */
#include "tools/files/find_image.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "store/workspace.h"
#include "tools/files/paths.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFiles = 20000;
constexpr size_t kSuggestions = 6;

struct Hit {
  std::string path;
  int score = 0;
  fs::file_time_type mod;
};

bool isImage(const std::string& ext) {
  std::string e = lowerASCII(ext);
  return e == ".png" || e == ".jpg" || e == ".jpeg" || e == ".webp";
}

// The text before the last "." (all of it when there is none).
std::string_view withoutExt(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

int score(const std::string& s, const std::string& target) {
  if (s == target) return 3;
  if (s.starts_with(target)) return 2;
  if (s.find(target) != std::string::npos) return 1;
  // The reverse case needs a length floor, or short names would match by chance: "art" (3 bytes)
  // fails against "art-final", while "dragon" (6) passes against "dragon-logo-final".
  if (target.find(s) != std::string::npos && s.size() > 4) return 1;
  return 0;
}

class ImageWalk {
 public:
  explicit ImageWalk(std::string target) : target_(std::move(target)) {}

  void walk(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    // Directory iteration has no fixed order. Sorting by name makes the file limit cut at the same
    // place each time and gives the stable sorts in result a repeatable order for full ties.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const fs::directory_entry& e : entries) {
      std::string name = e.path().filename().string();
      std::error_code tec;
      // Linked folders are not entered, so a link pointing back up the tree cannot make the
      // recursion endless.
      if (e.is_directory(tec) && !e.is_symlink(tec)) {
        if (name != "node_modules" && name != ".git" && !name.starts_with(".")) walk(e.path());
        continue;
      }
      // The count rises before the extension check, so files of every kind use up the limit. Past
      // it files are skipped, though folders are still entered.
      if (tec || ++files_ > kMaxFiles) continue;
      if (size_t dot = name.rfind('.'); dot == std::string::npos || !isImage(name.substr(dot))) {
        continue;
      }
      std::error_code mec;
      auto mod = e.last_write_time(mec);
      if (mec) continue;
      std::string s = normName(withoutExt(name));
      all_.push_back({e.path().string(), 0, mod});
      // An empty target would be found inside every name, so it only collects suggestions.
      if (target_.empty()) continue;
      int sc = score(s, target_);
      if (sc > 0 && s.find("mockup") == std::string::npos &&
          s.find("-print-") == std::string::npos) {
        matches_.push_back({e.path().string(), sc, mod});
      }
    }
  }

  ImageFind result() {
    if (!matches_.empty()) {
      std::stable_sort(matches_.begin(), matches_.end(), [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.mod > b.mod;
      });
      return {matches_.front().path, {}};
    }
    std::stable_sort(all_.begin(), all_.end(),
                     [](const Hit& a, const Hit& b) { return a.mod > b.mod; });
    ImageFind out;
    for (size_t i = 0; i < all_.size() && i < kSuggestions; ++i) {
      out.suggestions.push_back(relToWorkspace(all_[i].path));
    }
    return out;
  }

 private:
  const std::string target_;
  size_t files_ = 0;
  std::vector<Hit> all_;
  std::vector<Hit> matches_;
};

}  // namespace

ImageFind findImage(std::string_view name) {
  std::string resolved = resolvePath(name);
  std::error_code ec;
  fs::file_status st = fs::status(resolved, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return {resolved, {}};
  size_t sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  ImageWalk walk(normName(withoutExt(last)));
  walk.walk(workspaceRoot());
  return walk.result();
}

}  // namespace tavrin
