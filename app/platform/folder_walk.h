// A folder opened once, and what lies below it opened from that descriptor one name at a time,
// never by a whole path again: what a caller judges is what it reads, and a folder below it swapped
// for a link meanwhile is never followed out of it. Links that stay inside the folder are followed.
//
//   auto root = OpenFolder::open(dir);
//   auto item = root->find({"img", "x.png"});  // item->file reads the file found; item->path
//                                              // names where it lies, links taken
//   auto shop = root->openFolder("shop");      // a folder in it, never a link there
//   auto entries = shop->list({"img"});        // what a folder below holds
//
// Thread-safe: find may run on several threads at once; moving belongs to the owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/dir_files.h"

namespace tavrin {

// What OpenFolder::find reached.
struct FolderItem {
  // Where it lies below the folder, every link taken: real names only (no "", ".", ".." or link).
  // Empty for the folder itself.
  std::vector<std::string> path;
  bool isFolder = false;
  // The regular file, open for reading; not open when isFolder.
  FileReader file;
};

class OpenFolder {
 public:
  // Opens the folder at `path` (links in `path` followed). Errors: kNotFound when it is missing or
  // not a folder; kIO / kPermissionDenied ("opening <path>: ...").
  [[nodiscard]] static Result<OpenFolder> open(const std::string& path);

  OpenFolder() = default;
  OpenFolder(OpenFolder&& o) noexcept;
  OpenFolder& operator=(OpenFolder&& o) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  // Which folder was opened: with inode(), the same pair statFolder gives.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  // The path it was opened by.
  const std::string& path() const { return path_; }

  // The entry at `elements` below the folder, each element looked up in the folder the walk has
  // reached, without following a link at it; "" and "." are skipped and ".." goes back up. A link
  // is followed from the folder that holds it; an absolute one only when it names this folder or a
  // path below it. A regular file is opened for reading (the file opened is the one looked up); a
  // folder is only reported. Errors: kNotFound when an element is missing, a path goes through a
  // file, ".." or a link leads out of the folder (also for a moment), more than 40 links are met,
  // or the entry is neither a regular file nor a folder; kPermissionDenied / kIO ("reading
  // <folder>/<elements>: ...").
  [[nodiscard]] Result<FolderItem> find(const std::vector<std::string>& elements) const;

  // The folder `name` directly in this one, opened from this descriptor without following a link
  // at it: a link there, even to a folder, is no folder. Its path() is path() + "/" + name.
  // Errors: kNotFound when it is missing, a link or not a folder, or `name` is not one name ("",
  // "." or ".." or holding "/"); kPermissionDenied / kIO ("opening <folder>/<name>: ...").
  [[nodiscard]] Result<OpenFolder> openFolder(const std::string& name) const;

  // The entries of the folder at `elements` below this one, with their own details (links not
  // followed), as listFolderEntries (platform/dir_files.h) gives them. Each element is one name
  // looked up in the folder the walk has reached, and no link is followed on the way. Errors:
  // kNotFound when an element is missing, a link, not a folder or not one name ("", "." or ".."
  // or holding "/"); kPermissionDenied / kIO ("listing <folder>/<elements>: ...").
  [[nodiscard]] Result<std::vector<FolderEntry>> list(
      const std::vector<std::string>& elements) const;

 private:
  // Takes `fd` (O_PATH), closing it on failure. Errors: as open's.
  static Result<OpenFolder> fromDescriptor(int fd, std::string path);
  OpenFolder(int fd, std::string path, std::string real, uint64_t device, uint64_t inode)
      : fd_(fd), path_(std::move(path)), real_(std::move(real)), device_(device), inode_(inode) {}
  int fd_ = -1;
  std::string path_;
  std::string real_;  // the folder's path as the system names it now; "" when unknown
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace tavrin
