// A project folder packed as a zip archive (Deflate): the owner's zip of every listed file,
// written piece by piece into any output (the download route streams it), and the site's zip of
// the published files only, which a Netlify deploy uploads. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/folder_walk.h"

namespace tavrin {

// Takes the next bytes of the archive; false when the output is gone, which fails the archive.
using ZipSink = std::function<bool(std::string_view)>;

// Writes the files of listProjectFiles(dir), in that order, as zip entries named by their paths,
// dated by their modification time in the local time zone, to `sink` in pieces of 4096 bytes. A
// file whose path holds a backslash or a control character, or that cannot be opened or added, is
// skipped (each is looked up from the folder's descriptor, links followed only while they stay
// inside it); a copy that fails part-way leaves that entry short. Once the sink refuses bytes no
// more are offered. Errors: "writing zip: output closed" after a refusal, else only a failure to
// finish the archive ("writing zip: ...").
[[nodiscard]] Result<void> writeZip(const ZipSink& sink, const OpenFolder& dir);
// The same for the folder at the path `dir`, opened here (one that cannot be opened gives an empty
// zip).
[[nodiscard]] Result<void> writeZip(const ZipSink& sink, const std::string& dir);

// As writeZip, of publishedFiles(dir) only (sites/published.h): the site's zip. A file is left
// out also when the path it is found at, through links, is not one to publish.
[[nodiscard]] Result<void> writeSiteZip(const ZipSink& sink, const OpenFolder& dir);
[[nodiscard]] Result<void> writeSiteZip(const ZipSink& sink, const std::string& dir);

// writeZip into a string.
[[nodiscard]] Result<std::string> zipProject(const std::string& dir);

// writeSiteZip into a string.
[[nodiscard]] Result<std::string> zipSite(const std::string& dir);

}  // namespace tavrin
