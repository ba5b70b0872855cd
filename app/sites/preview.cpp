/*
 * Answers HTTP requests for the files of a project folder, for two audiences: the app's own
 * preview frame and people a project is shared with. serveProject turns the requested path into an
 * open file, refusing hidden names and, for shares, unpublished files. For a preview it then sends
 * HTML pages itself, with a script added that reports page errors to the parent window; everything
 * else goes on to serveOpenFile. serveFile reaches the same function from a plain path. The
 * content type comes from the caller, else from the extension, else from the file's first bytes.
 */
#include "sites/preview.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "http/file_answer.h"
#include "http/frame.h"
#include "platform/dir_files.h"
#include "platform/folder_walk.h"
#include "sites/published.h"

namespace tavrin {
namespace {

constexpr size_t kSniffBytes = 512;

constexpr std::string_view kReporter =
    R"JS(<script>(function(){var P=window.parent;function post(m){try{P.postMessage(m,"*")}catch(x){}})JS"
    R"JS(function err(t){post({tavrin:"preview-error",message:String(t).slice(0,600)})})JS"
    R"JS(window.addEventListener("error",function(e){if(e.message){err(e.message+(e.lineno?" (line "+e.lineno+")":""));return})JS"
    R"JS(var t=e.target,u=t&&(t.src||t.href);if(!u||typeof u!=="string")return;)JS"
    R"JS(try{if(new URL(u,location.href).origin!==location.origin)return}catch(x){}err("Failed to load "+u)},true);)JS"
    R"JS(window.addEventListener("unhandledrejection",function(e){var r=e.reason;)JS"
    R"JS(err("Unhandled promise: "+(r&&r.message?r.message:r))});)JS"
    R"JS(var ce=console.error;console.error=function(){try{err(Array.prototype.map.call(arguments,)JS"
    R"JS(function(a){return String(a)}).join(" "))}catch(x){}return ce.apply(console,arguments)};)JS"
    R"JS(window.alert=function(m){console.log("[alert] "+m)};post({tavrin:"preview-loaded"})})();</script>)JS";

// Preview pages run sandboxed, and only the app's own page may show them in a frame (every other
// answer of the server refuses all frames).
constexpr std::string_view kSandbox =
    "sandbox allow-scripts allow-forms allow-modals allow-popups; frame-ancestors 'self'";

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy is valid
// in the original too. serveProject relies on this when it looks for the head tag.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A type from the first bytes of a file whose extension says nothing.
std::string_view sniffType(std::string_view head) {
  // Markup is looked for in the first 64 bytes only, leading white space included. Lowering them
  // lets "<!DOCTYPE HTML>" match as well.
  std::string low = lower(head.substr(0, 64));
  size_t at = low.find_first_not_of(" \t\r\n");
  std::string_view s = at == std::string::npos ? std::string_view() : std::string_view(low).substr(at);
  if (s.starts_with("<!doctype html") || s.starts_with("<html") || s.starts_with("<head") ||
      s.starts_with("<body")) {
    return "text/html; charset=utf-8";
  }
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // A WebP file is a RIFF container: bytes 4 to 7 hold a size, and the format name follows at byte
  // 8. The length check comes first because substr throws when its start lies past the end.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\0asm")) return "application/wasm";
  bool text = std::ranges::none_of(head, [](unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
  });
  return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

void writeFail(ResponseWriter& w, const Error& e) {
  if (e.is(ErrorCode::kNotFound)) {
    writeNotFound(w);
  } else {
    writeText(w, 500, e.message());
  }
}

}  // namespace

std::string_view previewReporter() { return kReporter; }

std::string_view webTypeFor(std::string_view fileName) {
  // Searching for the last dot or slash in one go keeps a dot in a folder name from counting: in
  // "v1.2/readme" the slash is found, so there is no extension. For "a.tar.gz" only "gz" is looked
  // up. An empty result means the type is unknown, and serveOpenFile then reads the file's start.
  size_t dot = fileName.find_last_of("./");
  if (dot == std::string_view::npos || fileName[dot] != '.') return "";
  std::string ext = lower(fileName.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"},          {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},   {"svg", "image/svg+xml"},
      {"png", "image/png"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
      {"webp", "image/webp"},               {"avif", "image/avif"},
      {"ico", "image/x-icon"},              {"bmp", "image/bmp"},
      {"woff", "font/woff"},                {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                  {"otf", "font/otf"},
      {"mp4", "video/mp4"},                 {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},                {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},                 {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},         {"zip", "application/zip"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "";
}

void serveFile(Request& req, ResponseWriter& w, const std::string& path, std::string_view type) {
  // The redirect is decided before the file is opened, so it is sent even when the file is
  // missing. The relative "./" leads from "/x/index.html" to "/x/", leaving one address per page.
  if (req.path.ends_with("/index.html")) {
    writeRedirect(w, 301, "./");
    return;
  }
  auto file = FileReader::openNoFollow(path);
  if (!file) {
    writeFail(w, file.error());
    return;
  }
  serveOpenFile(req, w, *file, path, type);
}

void serveOpenFile(Request& req, ResponseWriter& w, const FileReader& file, std::string_view name,
                   std::string_view type) {
  // Repeated here because serveProject calls this function directly. Preview HTML never gets this
  // far, so a preview request for index.html is answered with the page itself.
  if (req.path.ends_with("/index.html")) {
    writeRedirect(w, 301, "./");
    return;
  }
  // The Content-Type a caller set stays; else the extension's, or the first bytes'.
  std::string_view t;
  std::string head;
  if (!w.header().has("Content-Type")) {
    t = type.empty() ? webTypeFor(name) : type;
    if (t.empty()) {
      head.assign(kSniffBytes, '\0');
      auto n = file.readAt(0, head.data(), head.size());
      // A failed read counts as an empty head instead of failing the request. The type found
      // points to a string literal, not into head.
      head.resize(n ? *n : 0);
      t = sniffType(head);
    }
  }
  answerOpenFile(req, w, file, {{"Content-Type", t}});
}

void serveProject(Request& req, ResponseWriter& w, const OpenFolder& root, std::string_view rel,
                  ProjectAudience audience) {
  // The preview headers are set before the first possible exit, so refusals and errors are also
  // shown inside the app's frame. The sandbox list lacks allow-same-origin, which gives the page
  // an opaque origin without access to the app's storage.
  const bool inject = audience == ProjectAudience::kPreview;
  if (inject) {
    w.header().set("Content-Security-Policy", kSandbox);
    w.header().set("X-Frame-Options", "SAMEORIGIN");
  }
  std::vector<std::string> elems = cleanPathElements(rel);
  for (const std::string& e : elems) {
    if (e.starts_with('.') || e == "node_modules") {
      writeNotFound(w);
      return;
    }
  }
  // Looked up from the folder's descriptor, one name at a time: what is judged below is the file
  // that is sent, whatever is renamed or linked in the folder meanwhile.
  auto item = root.find(elems);
  // A folder stands for its index.html: "blog" becomes "blog/index.html". If that is missing, the
  // lookup error is answered; if it is itself a folder, the check further down gives a 404.
  if (item && item->isFolder) {
    elems.emplace_back("index.html");
    item = root.find(elems);
  }
  if (!item) {
    writeFail(w, item.error());
    return;
  }
  if (item->isFolder) {
    writeNotFound(w);
    return;
  }
  auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& e : parts) out += (out.empty() ? "" : "/") + e;
    return out;
  };
  const std::string published = joined(elems);  // the path asked for, relative to the folder
  // Through links, the file they lead to must be one to publish too.
  if (audience == ProjectAudience::kShare &&
      !(isPublishedPath(published) && isPublishedPath(joined(item->path)))) {
    // The same 404 as for a missing file, so a share does not reveal that an unpublished one
    // exists.
    writeNotFound(w);
    return;
  }
  // Serves only to judge the extension; the bytes come from the file already opened by the lookup.
  const std::string path = root.path() + "/" + published;
  const FileReader& file = item->file;
  w.header().set("Cache-Control", "no-store");
  if (inject && lower(path).ends_with(".html")) {
    std::string page(static_cast<size_t>(file.info().size), '\0');
    size_t got = 0;
    // One read may return less than asked, so it is repeated until the page is full. If the file
    // shrank after its size was taken, a read of 0 bytes ends the loop and the resize drops the
    // unused rest.
    while (got < page.size()) {
      auto n = file.readAt(got, page.data() + got, page.size() - got);
      if (!n) {
        writeText(w, 500, n.error().message());
        return;
      }
      if (*n == 0) break;
      got += *n;
    }
    page.resize(got);
    // The script goes right behind the head tag, to run before the page's own scripts and catch
    // their errors. With "<html><head><title>" p is 6, so 12 bytes are copied first, 6 being the
    // length of the tag. A page without a plain "<head>", such as one with attributes in it, gets
    // the script at its very start.
    size_t p = lower(page).find("<head>");
    std::string out;
    out.reserve(page.size() + kReporter.size());
    if (p == std::string::npos) {
      out.append(kReporter).append(page);
    } else {
      out.append(page, 0, p + 6).append(kReporter).append(page, p + 6);
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    // Counts the added script too, so the file's own size would be wrong here. A HEAD request gets
    // the same length without the body.
    w.header().set("Content-Length", std::to_string(out.size()));
    w.writeHeader(200);
    if (req.method != "HEAD") w.write(out);
    return;
  }
  serveOpenFile(req, w, file, path, "");
}

}  // namespace tavrin
