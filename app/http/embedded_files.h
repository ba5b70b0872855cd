// The files of ui/ and assets/ compiled into the program at build time (cmake/embed.cmake
// generates the table), each with its name relative to the source tree ("ui/index.html") and its
// MIME type. Read-only; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tavrin {

struct EmbeddedFile {
  const char* name;  // "ui/app.js"
  const char* mime;  // "text/javascript; charset=utf-8"
  const char* begin;
  const char* end;

  std::string_view data() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// Every embedded file, sorted by name (byte order).
std::span<const EmbeddedFile> embeddedFiles();

// The file named `name` in `files` (sorted by name); null when absent.
const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view name);
inline const EmbeddedFile* findEmbedded(std::string_view name) {
  return findEmbedded(embeddedFiles(), name);
}

}  // namespace tavrin
