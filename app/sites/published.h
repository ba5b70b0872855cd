// What of a project goes online: the site's own files (pages, style sheets, scripts, pictures,
// fonts, audio, video and a few well-known web names), never the owner's notes and records that
// share the folder. The shares and the Netlify deploy both ask here. Reads the file system on each
// call; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_walk.h"
#include "store/project_files.h"

namespace tavrin {

// The elements of the "/"-separated `path` taken as a rooted path: empty and "." elements
// dropped, ".." taking away the element before it (never above the root). "a//b/../c/" and
// "/../a/c" both give {"a", "c"}.
std::vector<std::string> cleanPathElements(std::string_view path);

// Whether the project path `rel` ("/" separated, relative to the project folder) names a file
// that may be published: its extension (letter case ignored) is a web type, or its base name is
// robots.txt, favicon.ico or manifest.json. Never a "*.md" file, brand.json, site.json or
// .tavrin.json (at any depth), nor a path with an element that begins with "." or is
// node_modules, nor an empty path.
bool isPublishedPath(std::string_view rel);

// isPublishedPath of `rel`, and when the path leads through symbolic links, of the file it leads
// to (where OpenFolder::find finds it below `dir`) too: a link cannot put a private file online
// under a web name. False when there is no regular file at `rel` inside `dir` (a link leading out
// of it included).
bool isPublishedFile(const OpenFolder& dir, const std::string& rel);
// The same for the folder at the path `dir` (links in it followed).
bool isPublishedFile(const std::string& dir, const std::string& rel);

// The files of listProjectFiles(dir) that isPublishedFile allows, in the same order.
std::vector<ProjectFile> publishedFiles(const OpenFolder& dir);
std::vector<ProjectFile> publishedFiles(const std::string& dir);

// The project files that the published pages of `dir` link to (the href and src attributes of
// its .html and .htm pages that name a path of the project, relative to the page or to the site's
// root) but that are not published: their paths, sorted, each once. Pages over 4 MiB are read
// only to that size.
std::vector<std::string> linkedButKept(const OpenFolder& dir);
std::vector<std::string> linkedButKept(const std::string& dir);

}  // namespace tavrin
