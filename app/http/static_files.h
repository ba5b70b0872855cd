// The page at "/": a static file server over the embedded ui/ files, served with the "ui/" prefix
// removed ("/app.js" is ui/app.js). Every answer carries Cache-Control "no-cache". "/" and any
// folder with an index.html serve that file; ".../index.html" redirects to its folder; a folder
// without one lists its entries; a folder named without its trailing "/" redirects to it;
// anything else answers 404 "404 page not found". Content types come from the embedded table.
// Thread-safe.
#pragma once

#include <span>
#include <string>

#include "http/embedded_files.h"
#include "http/types.h"

namespace tavrin {

// The handler over `files` (sorted by name; must outlive the handler), serving names under
// `prefix` ("ui/").
Handler staticFileHandler(std::span<const EmbeddedFile> files, std::string prefix);

}  // namespace tavrin
