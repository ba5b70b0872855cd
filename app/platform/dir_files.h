// Listing a folder's regular files with their size and modification time in one pass, and
// reading a whole file into a reusable buffer: the chat list reads thousands of small files and
// needs both to be cheap. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin {

struct DirFile {
  std::string name;  // the entry's name, without the folder
  uint64_t inode = 0;
  uint64_t device = 0;  // the file system's device number: with `inode`, which file this is
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the Unix epoch
};

// The regular files of `dir` (symbolic links followed; sub-folders and entries that vanish while
// listing are left out), in no particular order. Errors: the folder cannot be opened
// (kNotFound when it does not exist).
[[nodiscard]] Result<std::vector<DirFile>> listRegularFiles(const std::string& dir);

// What an entry of a folder is, its own type (a symbolic link is not followed).
enum class EntryKind { kFile, kFolder, kLink, kOther };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the Unix epoch
};

// Every entry of `dir` but "." and "..", with its own details (links not followed), in no
// particular order; an entry whose details cannot be read (it vanished meanwhile) is left out.
// Errors: the folder cannot be opened ("listing x: ...", kNotFound when missing).
[[nodiscard]] Result<std::vector<FolderEntry>> listFolderEntries(const std::string& dir);

// The details of one regular file (symbolic links followed); `name` is left empty.
// Errors: kNotFound when it does not exist or is not a regular file; kIO / kPermissionDenied.
[[nodiscard]] Result<DirFile> statRegularFile(const std::string& path);

// The state of the folder at `path` (symbolic links followed): its device and inode, size and
// modification time, which changes when an entry is added, removed or renamed in it; `name` is left
// empty. Errors: kNotFound when it does not exist or is not a folder; kIO / kPermissionDenied.
[[nodiscard]] Result<DirFile> statFolder(const std::string& path);

// A regular file open for reading pieces of it, so a large file is never read whole to answer a
// part. Reads may run on several threads at once; moving and closing belong to the owner.
class FileReader {
 public:
  // Opens `path` for reading. A symbolic link as its last component is refused, as is anything
  // but a regular file. Errors: kNotFound when missing, a link or not a regular file; kIO /
  // kPermissionDenied ("reading x: ...").
  [[nodiscard]] static Result<FileReader> openNoFollow(const std::string& path);

  FileReader() = default;
  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // The size and time when opened; `name` is empty.
  const DirFile& info() const { return info_; }
  // Up to `n` bytes at `offset`; 0 at or past the end. Errors: kIO ("reading x: ...").
  [[nodiscard]] Result<size_t> readAt(uint64_t offset, char* buf, size_t n) const;

 private:
  friend class OpenFolder;  // hands out the files it opens (platform/folder_walk.h)
  FileReader(int fd, std::string path, DirFile info)
      : fd_(fd), path_(std::move(path)), info_(info) {}
  int fd_ = -1;
  std::string path_;
  DirFile info_;
};

// Replaces `out` with the whole content of the file; `out`'s capacity is reused. Errors: kNotFound
// for a missing file, kIO / kPermissionDenied for other failures ("reading x: ...").
[[nodiscard]] Result<void> readFileInto(const std::string& path, std::string& out);

}  // namespace tavrin
