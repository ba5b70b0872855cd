#include "sites/project_zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/dir_files.h"
#include "platform/folder_walk.h"
#include "sites/published.h"
#include "store/project_files.h"

namespace tavrin {
namespace {

constexpr size_t kBlockBytes = 4096;
constexpr size_t kCopyBytes = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Once the output is gone its bytes are dropped rather than refused: a refusal leaves the writer
// in its fatal state, where it never releases the compressor of the entry under way.
struct Output {
  const ZipSink* sink;
  bool gone = false;
};

la_ssize_t sinkWrite(archive* /*a*/, void* data, const void* buf, size_t n) {
  Output& out = *static_cast<Output*>(data);
  if (!out.gone && !(*out.sink)(std::string_view(static_cast<const char*>(buf), n))) {
    out.gone = true;
  }
  return static_cast<la_ssize_t>(n);
}

// The listed file at `rel`, looked up from the project folder's descriptor (links followed only
// while they stay inside it). A site's file must be published by its listed path and by the path
// it was found at: the listing judged names that may have been swapped since.
Result<FileReader> openListed(const OpenFolder& root, const std::string& rel, bool site) {
  auto item = root.find(cleanPathElements(rel));
  if (!item) return fail(item.error());
  if (item->isFolder) return fail(Error::notFound("reading " + rel + ": a folder"));
  if (site) {
    std::string found;
    for (const std::string& e : item->path) found += (found.empty() ? "" : "/") + e;
    if (!isPublishedPath(rel) || !isPublishedPath(found)) {
      return fail(Error::notFound("reading " + rel + ": not published"));
    }
  }
  return std::move(item->file);
}

void addFile(archive* a, const Output& out, const FileReader& file, const ProjectFile& f,
             std::vector<char>& buf) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), f.path.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.info().size));
  archive_entry_set_mtime(entry.get(), static_cast<time_t>(f.modified), 0);
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return;
  uint64_t offset = 0;
  while (offset < file.info().size && !out.gone) {
    auto got = file.readAt(offset, buf.data(), buf.size());
    if (!got || *got == 0) break;
    if (archive_write_data(a, buf.data(), *got) < 0) break;
    offset += *got;
  }
  archive_write_finish_entry(a);
}

// Whether `path` can name a zip entry: a backslash reads as a folder separator to some unpackers
// (a way out of the folder unpacked into), and control characters are no part of a name anyone
// means.
bool entryNameOK(std::string_view path) {
  return std::ranges::none_of(path,
                              [](unsigned char c) { return c == '\\' || c < 0x20 || c == 0x7f; });
}

// The zip of `files` of `root`, in that order; a file whose path fails entryNameOK is left out,
// and for the `site` one that is not published where it was found. Every file is looked up from
// the folder's descriptor.
Result<void> writeZipOf(const ZipSink& sink, const OpenFolder& root,
                        const std::vector<ProjectFile>& files, bool site) {
  Output out{.sink = &sink};
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) return fail(Error::io("writing zip: out of memory"));
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), kBlockBytes) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, sinkWrite, nullptr) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return fail(Error::io(std::string("writing zip: ") + (why ? why : "cannot start")));
  }
  std::vector<char> buf(kCopyBytes);
  for (const ProjectFile& f : files) {
    if (out.gone) break;
    if (!entryNameOK(f.path)) continue;
    auto file = openListed(root, f.path, site);
    if (!file) continue;
    addFile(a.get(), out, *file, f, buf);
  }
  const bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
  if (out.gone) return fail(Error::io("writing zip: output closed"));
  if (!closed) {
    const char* why = archive_error_string(a.get());
    return fail(Error::io(std::string("writing zip: ") + (why ? why : "cannot finish")));
  }
  return {};
}

// The owner's zip (the site's when `site`) of the folder at `dir`, opened here; a folder that
// cannot be opened gives an empty zip.
Result<void> writeZipAt(const ZipSink& sink, const std::string& dir, bool site) {
  auto root = OpenFolder::open(dir);
  if (!root) return writeZipOf(sink, OpenFolder(), {}, site);
  return writeZipOf(sink, *root, site ? publishedFiles(*root) : listProjectFiles(*root), site);
}

Result<std::string> zipInto(const std::string& dir, bool site) {
  std::string out;
  auto r = writeZipAt(
      [&](std::string_view piece) {
        out.append(piece);
        return true;
      },
      dir, site);
  if (!r) return fail(r.error());
  return out;
}

}  // namespace

Result<void> writeZip(const ZipSink& sink, const OpenFolder& dir) {
  return writeZipOf(sink, dir, listProjectFiles(dir), false);
}

Result<void> writeSiteZip(const ZipSink& sink, const OpenFolder& dir) {
  return writeZipOf(sink, dir, publishedFiles(dir), true);
}

Result<void> writeZip(const ZipSink& sink, const std::string& dir) {
  return writeZipAt(sink, dir, false);
}

Result<void> writeSiteZip(const ZipSink& sink, const std::string& dir) {
  return writeZipAt(sink, dir, true);
}

Result<std::string> zipProject(const std::string& dir) { return zipInto(dir, false); }

Result<std::string> zipSite(const std::string& dir) { return zipInto(dir, true); }

}  // namespace tavrin
