// A project's files over HTTP: the studio's preview pages (with the error reporter inserted into
// each HTML page) and the read-only share servers, plus the static-file answer both use. Keeps no
// state; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "http/types.h"
#include "platform/dir_files.h"
#include "platform/folder_walk.h"

namespace tavrin {

// The script inserted into previewed pages: it posts "preview-error" and "preview-loaded"
// messages to the parent window.
std::string_view previewReporter();

// Who a project's files are served to: the owner's preview, or a share (other devices, the
// public link), which sees only the published files (sites/published.h).
enum class ProjectAudience { kPreview, kShare };

// Answers `req` with a file of the project folder `root` at `rel` (any request path; cleaned as a
// rooted path). The file is looked up from the folder's descriptor (OpenFolder::find), so the file
// judged is the file sent. Hidden elements and node_modules, paths leaving the folder (links
// included, also for a moment), anything but a regular file, a folder without index.html and, for
// a share, a file that is not published (by the path asked for and, through links, by the path
// they lead to) answer 404. Every answer carries Cache-Control "no-store". For the preview, HTML
// pages get the reporter after their first "<head>" (or in front) and every answer carries a
// sandbox Content-Security-Policy.
void serveProject(Request& req, ResponseWriter& w, const OpenFolder& root, std::string_view rel,
                  ProjectAudience audience);

// The static-file answer for the regular file `path` (a link at its end is refused: 404):
// conditional requests, one byte range, Last-Modified, a request path ending in "/index.html"
// redirected to "./". `type` as Content-Type, or when empty the type of the extension, else one
// sniffed from the first bytes. Read failures other than a missing file answer 500.
void serveFile(Request& req, ResponseWriter& w, const std::string& path, std::string_view type);

// serveFile's answer from the open `file`; `name` (its path or name) gives the extension.
void serveOpenFile(Request& req, ResponseWriter& w, const FileReader& file, std::string_view name,
                   std::string_view type);

// The web type of a file name's extension (lower-cased first); "" when unknown.
std::string_view webTypeFor(std::string_view fileName);

}  // namespace tavrin
