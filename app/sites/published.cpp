#include "sites/published.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/decoding.h"
#include "base/text.h"
#include "http/types.h"
#include "platform/dir_files.h"

namespace tavrin {
namespace {

constexpr size_t kMaxPageBytes = 4 << 20;

// Pages, style sheets, scripts, pictures, fonts, audio, video and the few other types a browser
// loads for a site. Plain text and JSON are left out: the owner's notes and records use them.
constexpr std::array<std::string_view, 35> kWebTypes = {
    "html", "htm",  "css", "js",  "mjs",  "png",         "jpg",  "jpeg", "gif",
    "webp", "avif", "svg", "bmp", "woff", "woff2",       "ttf",  "otf",  "eot",
    "mp3",  "wav",  "ogg", "oga", "m4a",  "aac",         "flac", "opus", "mp4",
    "webm", "ogv",  "m4v", "mov", "pdf",  "webmanifest", "xml",  "wasm",
};

// Web names of types that are otherwise kept home.
constexpr std::array<std::string_view, 3> kWebNames = {"robots.txt", "favicon.ico",
                                                       "manifest.json"};

// The owner's records that sit beside the site; they win over the web types.
constexpr std::array<std::string_view, 3> kPrivateNames = {"brand.json", "site.json",
                                                           ".tavrin.json"};

bool hiddenElement(std::string_view e) {
  return e.empty() || e.starts_with('.') || e == "node_modules";
}

// The values of the href and src attributes in `page`, as written (only "&amp;" undone).
std::vector<std::string> linkValues(std::string_view page) {
  std::vector<std::string> out;
  const std::string low = lowerASCII(page);
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  for (std::string_view name : {std::string_view("href"), std::string_view("src")}) {
    for (size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
      if (at == 0 || !isSpace(low[at - 1])) continue;
      size_t i = at + name.size();
      while (i < low.size() && isSpace(low[i])) ++i;
      if (i >= low.size() || low[i] != '=') continue;
      ++i;
      while (i < low.size() && isSpace(low[i])) ++i;
      if (i >= low.size()) break;
      size_t end;
      if (low[i] == '"' || low[i] == '\'') {
        end = low.find(low[i], i + 1);
        if (end == std::string::npos) break;
        ++i;
      } else {
        end = i;
        while (end < low.size() && !isSpace(low[end]) && low[end] != '>') ++end;
      }
      std::string v(page.substr(i, end - i));
      for (size_t amp; (amp = v.find("&amp;")) != std::string::npos;) v.replace(amp, 5, "&");
      out.push_back(std::move(v));
    }
  }
  return out;
}

// The project path a link value names from the page at `pageRel`, or "" when it names none (an
// address of another site, a scheme, a fragment alone).
std::string linkTarget(const std::string& pageRel, std::string_view value) {
  size_t cut = value.find_first_of("?#");
  std::string_view v = value.substr(0, cut == std::string_view::npos ? value.size() : cut);
  if (v.empty() || v.starts_with("//")) return "";
  if (size_t colon = v.find(':'); colon != std::string_view::npos && v.find('/') > colon) return "";
  auto decoded = percentDecode(v);
  if (!decoded) return "";
  size_t slash = pageRel.rfind('/');
  // A rooted value counts from the site's root, any other from the page's folder.
  std::string path = decoded->starts_with('/') || slash == std::string::npos
                         ? *decoded
                         : pageRel.substr(0, slash) + "/" + *decoded;
  std::string joined;
  for (const std::string& e : cleanPathElements(path)) joined += (joined.empty() ? "" : "/") + e;
  return joined;
}

// The first kMaxPageBytes of the listed page at `rel`; "" when it cannot be read.
std::string readPage(const OpenFolder& dir, const std::string& rel) {
  auto item = dir.find(cleanPathElements(rel));
  if (!item || item->isFolder) return "";
  const FileReader& file = item->file;
  std::string page(static_cast<size_t>(std::min<uint64_t>(file.info().size, kMaxPageBytes)), '\0');
  size_t got = 0;
  while (got < page.size()) {
    auto n = file.readAt(got, page.data() + got, page.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  page.resize(got);
  return page;
}

std::string joinElements(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements) out += (out.empty() ? "" : "/") + e;
  return out;
}

}  // namespace

std::vector<std::string> cleanPathElements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.emplace_back(e);
    }
    i = j + 1;
  }
  return out;
}

bool isPublishedPath(std::string_view rel) {
  if (rel.empty()) return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (hiddenElement(rel.substr(i, j - i))) return false;
    i = j + 1;
  }
  size_t slash = rel.rfind('/');
  const std::string base =
      lowerASCII(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (base.ends_with(".md")) return false;
  if (std::ranges::find(kPrivateNames, base) != kPrivateNames.end()) return false;
  if (std::ranges::find(kWebNames, base) != kWebNames.end()) return true;
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  return std::ranges::find(kWebTypes, std::string_view(base).substr(dot + 1)) != kWebTypes.end();
}

bool isPublishedFile(const OpenFolder& dir, const std::string& rel) {
  if (!isPublishedPath(rel)) return false;
  auto item = dir.find(cleanPathElements(rel));
  return item && !item->isFolder && isPublishedPath(joinElements(item->path));
}

bool isPublishedFile(const std::string& dir, const std::string& rel) {
  auto root = OpenFolder::open(dir);
  return root && isPublishedFile(*root, rel);
}

std::vector<ProjectFile> publishedFiles(const OpenFolder& dir) {
  std::vector<ProjectFile> out;
  for (ProjectFile& f : listProjectFiles(dir)) {
    if (isPublishedFile(dir, f.path)) out.push_back(std::move(f));
  }
  return out;
}

std::vector<ProjectFile> publishedFiles(const std::string& dir) {
  auto root = OpenFolder::open(dir);
  if (!root) return {};
  return publishedFiles(*root);
}

std::vector<std::string> linkedButKept(const OpenFolder& dir) {
  std::map<std::string, bool> published;  // listed path -> whether it goes online
  for (const ProjectFile& f : listProjectFiles(dir))
    published[f.path] = isPublishedFile(dir, f.path);
  std::set<std::string> kept;
  for (const auto& [rel, online] : published) {
    if (!online) continue;
    const std::string low = lowerASCII(rel);
    if (!low.ends_with(".html") && !low.ends_with(".htm")) continue;
    for (const std::string& value : linkValues(readPage(dir, rel))) {
      std::string target = linkTarget(rel, value);
      if (auto it = published.find(target); it != published.end() && !it->second) {
        kept.insert(target);
      }
    }
  }
  return {kept.begin(), kept.end()};
}

std::vector<std::string> linkedButKept(const std::string& dir) {
  auto root = OpenFolder::open(dir);
  if (!root) return {};
  return linkedButKept(*root);
}

}  // namespace tavrin
