// Finding the image the model means from a loose name or path, for the print-file and mockup
// tools: an existing file by its path, else the workspace's best-named picture, else suggestions.
// Reads the workspace afresh on every call. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct ImageFind {
  std::string path;                      // empty when nothing fits
  std::vector<std::string> suggestions;  // when `path` is empty: up to six, newest first
};

// When `name` resolves (resolvePath) to an existing file that is not a folder, that file, image
// or not. Otherwise the workspace is walked (not into node_modules, .git or hidden folders; the
// first 20000 files met) for .png, .jpg, .jpeg and .webp files whose normalised name (normName,
// without the extension) equals the target's (3), begins with it (2), contains it or lies within
// it while longer than 4 bytes (1); mockups and "-print-" files never match. The best score wins,
// then the newest. With no match: the six newest images, relative to the workspace.
ImageFind findImage(std::string_view name);

}  // namespace tavrin
