#include "sites/routes.h"

#include <filesystem>

#include "base/json.h"
#include "base/unicode_text.h"
#include "http/file_answer.h"
#include "http/frame.h"
#include "platform/fs.h"
#include "platform/open_path.h"
#include "platform/user_file.h"
#include "sites/netlify.h"
#include "sites/preview.h"
#include "sites/project_meta.h"
#include "sites/project_zip.h"
#include "sites/projects.h"
#include "sites/published.h"
#include "sites/shares.h"
#include "store/settings.h"
#include "store/workspace.h"
#include "tools/files/paths.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The text member `name` of a decoded body (letter case ignored); "" when the body or the member
// is missing or no text.
std::string bodyMember(const Result<Json>& body, std::string_view name) {
  if (!body) return "";
  const Json* v = member(*body, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

Json sharesJSON(const std::string& name) {
  Json out = Json::object();
  for (const auto& [k, v] : shareURLs(name)) out[k] = v;
  return out;
}

// `out` with the member "unpublished_links" when pages of the project link to files that stay
// home (so the broken links show), else unchanged.
Json withKeptLinks(Json out, const std::string& name) {
  auto dir = openProject(name);
  if (!dir) return out;
  std::vector<std::string> kept = linkedButKept(*dir);
  if (!kept.empty()) out["unpublished_links"] = kept;
  return out;
}

// The status of a share that could not be had: a PC on no local network is a state this request
// cannot change (409); the rest is a missing project or our own failure (500).
int shareStatus(const Error& e) { return e.is(ErrorCode::kConflict) ? 409 : 500; }

void answerProjects(ResponseWriter& w) {
  Json list = Json::array();
  for (const ProjectInfo& p : listProjects()) list.push_back(projectInfoJSON(p));
  writeJSONResp(w, 200, list);
}

void projectFiles(Request& req, ResponseWriter& w) {
  std::string name = req.pathValue("name");
  // Opened once: the list and the entry page are of that folder, whatever is linked in its place.
  auto dir = openProject(name);
  if (!dir) {
    writeJSONError(w, 404, dir.error().message());
    return;
  }
  const std::vector<ProjectFile> listed = listProjectFiles(*dir);
  Json files = Json::array();
  for (const ProjectFile& f : listed) files.push_back(projectFileJSON(f));
  ProjectMeta meta = readMetaOrEmpty(dir->path());
  Json out = Json::object();
  out["name"] = name;
  out["dir"] = dir->path();
  out["entry"] = entryAmong(*dir, listed);
  out["files"] = std::move(files);
  out["shares"] = sharesJSON(name);
  out["netlify"] = meta.netlify_url;
  out["netlify_admin"] = meta.netlify_admin;
  writeJSONResp(w, 200, out);
}

void projectZip(Request& req, ResponseWriter& w) {
  auto dir = openProject(req.pathValue("name"));
  if (!dir) {
    writeNotFound(w);
    return;
  }
  std::string folder = fs::path(dir->path()).filename().string();
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", "attachment; filename=\"" + folder + ".zip\"");
  w.writeHeader(200);
  // Streamed as it is made; a failure after the first bytes just ends the download.
  (void)writeZip([&w](std::string_view piece) { return w.write(piece); }, *dir);
}

void preview(Request& req, ResponseWriter& w) {
  auto dir = openProject(req.pathValue("name"));
  if (!dir) {
    writeNotFound(w);
    return;
  }
  serveProject(req, w, *dir, req.pathValue("path"), ProjectAudience::kPreview);
}

void getFile(Request& req, ResponseWriter& w) {
  std::string path = resolvePath(req.queryValue("path"));
  if (!inside(workspaceRoot(), path)) {
    writeText(w, 403, "only files inside the Tavrin workspace can be opened here");
    return;
  }
  std::string type;
  if (req.queryValue("download") == "1") {
    // Whatever the file holds, a download is bytes to save, never a page of this origin.
    type = "application/octet-stream";
    for (const auto& [k, v] : downloadHeaders(fs::path(path).filename().string())) {
      w.header().set(k, v);
    }
  } else {
    std::string_view t = webTypeFor(path);
    // Pages and scripts of the workspace arrive as text and never run in the page.
    type = t.starts_with("image/") ? std::string(t) : "text/plain; charset=utf-8";
    // An SVG opened on its own must not run scripts with this origin's rights.
    if (t.starts_with("image/")) w.header().set("Content-Security-Policy", "sandbox");
  }
  serveFile(req, w, path, type);
}

void postFile(Request& req, ResponseWriter& w) {
  auto body = decode(req);
  // A body that is not what the page sends must not empty a file.
  const Json* pathValue = body ? member(*body, "Path") : nullptr;
  const Json* content = body ? member(*body, "Content") : nullptr;
  if (pathValue == nullptr || !pathValue->is_string() || pathValue->get<std::string>().empty() ||
      content == nullptr || !content->is_string()) {
    writeJSONError(w, 400, "bad request");
    return;
  }
  std::string path = resolvePath(pathValue->get<std::string>());
  // Decided once: the folders' links are followed here, and writeUserFile follows none (a link
  // at the file itself is refused).
  fs::path file(path);
  auto folder = followLinks(file.parent_path().string());
  std::string target = folder ? (fs::path(*folder) / file.filename()).string() : path;
  if (!inside(workspaceRoot(), target)) {
    writeJSONError(w, 403, "outside workspace");
    return;
  }
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (auto wrote = writeUserFile(target, content->get<std::string>(), 0644); !wrote) {
    writeJSONError(w, 500, wrote.error().message());
    return;
  }
  writeJSONResp(w, 200, Json{{"ok", true}});
}

void share(Request& req, ResponseWriter& w) {
  std::string name = req.pathValue("name");
  std::string mode = bodyMember(decodeWithLimit(req, kSmallBodyLimit), "Mode");
  if (mode == "stop") {
    stopShare(name);
    writeJSONResp(w, 200, Json{{"shares", sharesJSON(name)}});
    return;
  }
  if (mode == "public") {
    Progress progress;
    auto url = startPublic(req.ctx, name, progress);
    if (!url) {
      writeJSONError(w, shareStatus(url.error()), url.error().message());
      return;
    }
    writeJSONResp(w, 200, withKeptLinks(Json{{"url", *url}, {"shares", sharesJSON(name)}}, name));
    return;
  }
  auto info = ensureShareServer(name);
  if (!info) {
    writeJSONError(w, shareStatus(info.error()), info.error().message());
    return;
  }
  if (info->lan.empty()) {
    stopShare(name);
    const Error offNetwork = Error::conflict("this PC isn't on a local network");
    writeJSONError(w, shareStatus(offNetwork), offNetwork.message());
    return;
  }
  writeJSONResp(w, 200,
                withKeptLinks(Json{{"url", info->lan}, {"shares", sharesJSON(name)}}, name));
}

void netlify(Request& req, ResponseWriter& w) {
  std::string token(trimSpace(bodyMember(decodeWithLimit(req, kSmallBodyLimit), "Token")));
  if (!token.empty()) updateSettings([&](Settings& s) { s.netlify_token = token; });
  const std::string name = req.pathValue("name");
  auto site = netlifyDeploy(req.ctx, name, getSettings().netlify_token);
  if (!site) {
    writeJSONError(w, 500, site.error().message());
    return;
  }
  writeJSONResp(w, 200, withKeptLinks(Json{{"url", site->url}, {"admin", site->admin}}, name));
}

void openURL(Request& req, ResponseWriter& w) {
  std::string url = bodyMember(decodeWithLimit(req, kSmallBodyLimit), "URL");
  if (url.starts_with("http://") || url.starts_with("https://")) openPath(url);
  writeJSONResp(w, 200, Json{{"ok", true}});
}

void openFolder(Request& req, ResponseWriter& w) {
  if (auto dir = projectDir(req.pathValue("name")); dir) openPath(*dir);
  writeJSONResp(w, 200, Json{{"ok", true}});
}

}  // namespace

void projectRoutes(RouteGroup& routes) {
  routes.handle("GET /api/projects", [](Request&, ResponseWriter& w) { answerProjects(w); });
  routes.handle("GET /api/projects/{name}/files", projectFiles);
  routes.handle("GET /api/projects/{name}/zip", projectZip);
  routes.handle("DELETE /api/projects/{name}", [](Request& req, ResponseWriter& w) {
    deleteProject(req.pathValue("name"));
    answerProjects(w);
  });
  // The preview frame is sandboxed: its page asks for its own files with the Origin "null".
  routes.handleSandboxedRead("GET /preview/{name}/{path...}", preview);
  routes.handle("GET /api/file", getFile);
  routes.handle("POST /api/file", postFile);
  routes.handle("POST /api/projects/{name}/share", share);
  routes.handle("POST /api/projects/{name}/netlify", netlify);
  routes.handle("POST /api/open-url", openURL);
  routes.handle("POST /api/projects/{name}/folder", openFolder);
}

}  // namespace tavrin
