#include "http/static_files.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/decoding.h"
#include "http/frame.h"

namespace tavrin {
namespace {

void localRedirect(Request& req, ResponseWriter& w, const std::string& to) {
  std::string loc = to;
  if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
  writeRedirect(w, 301, loc);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string hrefEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The immediate entries of folder `dir` ("ui/" or "ui/vendor/"), folders with a trailing "/".
std::set<std::string> folderEntries(std::span<const EmbeddedFile> files, const std::string& dir) {
  std::set<std::string> out;
  auto it = std::lower_bound(
      files.begin(), files.end(), dir,
      [](const EmbeddedFile& f, const std::string& d) { return std::string_view(f.name) < d; });
  for (; it != files.end() && std::string_view(it->name).starts_with(dir); ++it) {
    std::string_view rest = std::string_view(it->name).substr(dir.size());
    size_t slash = rest.find('/');
    out.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  return out;
}

void serveFile(ResponseWriter& w, const EmbeddedFile& f) {
  w.header().set("Content-Type", f.mime);
  w.header().set("Content-Length", std::to_string(f.data().size()));
  w.writeHeader(200);
  w.write(f.data());
}

}  // namespace

Handler staticFileHandler(std::span<const EmbeddedFile> files, std::string prefix) {
  return [files, prefix = std::move(prefix)](Request& req, ResponseWriter& w) {
    w.header().set("Cache-Control", "no-cache");
    // Decode segment by segment; a segment that decodes to a folder step or holds a "/" names no
    // file of the set, so nothing can reach outside it.
    std::vector<std::string_view> raw;
    std::vector<std::string> segs;
    std::string_view p = req.path;
    if (p.empty() || p.front() != '/') {
      writeNotFound(w);
      return;
    }
    p.remove_prefix(1);
    for (;;) {
      size_t slash = p.find('/');
      std::string_view r = p.substr(0, slash);
      auto dec = percentDecode(r);
      bool lastEmpty = slash == std::string_view::npos && r.empty();
      if (!dec ||
          (!lastEmpty && (dec->empty() || *dec == "." || *dec == ".." ||
                          dec->find_first_of(std::string_view("/\0", 2)) != std::string::npos))) {
        writeNotFound(w);
        return;
      }
      raw.push_back(r);
      segs.push_back(std::move(*dec));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    bool trailingSlash = segs.back().empty();
    if (trailingSlash) {
      segs.pop_back();
      raw.pop_back();
    }
    std::string rel;
    for (const auto& s : segs) {
      if (!rel.empty()) rel.push_back('/');
      rel += s;
    }
    if (!trailingSlash && !segs.empty() && segs.back() == "index.html") {
      localRedirect(req, w, "./");
      return;
    }
    if (!rel.empty()) {
      if (const EmbeddedFile* f = findEmbedded(files, prefix + rel)) {
        if (trailingSlash) {
          localRedirect(req, w, "../" + std::string(raw.back()));
          return;
        }
        serveFile(w, *f);
        return;
      }
    }
    std::string dir = prefix + rel + (rel.empty() ? "" : "/");
    auto entries = folderEntries(files, dir);
    if (entries.empty()) {
      writeNotFound(w);
      return;
    }
    if (!trailingSlash) {
      localRedirect(req, w, std::string(raw.back()) + "/");
      return;
    }
    if (const EmbeddedFile* index = findEmbedded(files, dir + "index.html")) {
      serveFile(w, *index);
      return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    std::string out =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
      std::string href = hrefEscape(e);
      // A first segment with a ":" would read as a scheme.
      if (e.find(':') != std::string::npos) href = "./" + href;
      out += "<a href=\"" + href + "\">" + htmlEscape(e) + "</a>\n";
    }
    out += "</pre>\n";
    w.write(out);
  };
}

}  // namespace tavrin
