// Strange things put where the program keeps one of its files: a FIFO (opening it for reading
// blocks), a folder, a symbolic link to a file outside the data directory, a file over the
// store's size limit (sparse, so it costs no disk), and a well-formed file that another account
// owns (planted there). Each test plants every kind in turn and checks that the store neither
// blocks nor reads nor writes through it. Tests only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fifo.h"

namespace tavrin {

enum class StrangeFile { kFifo, kFolder, kLinkOutside, kOverLimit, kOtherAccount };

// The account that files of "another account" are given to (nobody). Only root may give a file
// away, so tests that need one run as root (as the test machines do) and skip otherwise.
inline constexpr uid_t kOtherAccountUid = 65534;
inline bool canGiveFilesAway() { return ::geteuid() == 0; }
// Makes `path` (not following a link there) belong to kOtherAccountUid; false when that fails.
inline bool giveToOtherAccount(const std::string& path) {
  return ::lchown(path.c_str(), kOtherAccountUid, kOtherAccountUid) == 0;
}
// The owner of `path` (not following a link there); -1 when it cannot be read.
inline long long ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_uid) : -1;
}

// Every kind this process can plant: another account's file only when running as root.
inline std::vector<StrangeFile> allStrangeFiles() {
  std::vector<StrangeFile> kinds = {StrangeFile::kFifo, StrangeFile::kFolder,
                                    StrangeFile::kLinkOutside, StrangeFile::kOverLimit};
  if (canGiveFilesAway()) kinds.push_back(StrangeFile::kOtherAccount);
  return kinds;
}

inline const char* strangeName(StrangeFile k) {
  switch (k) {
    case StrangeFile::kFifo:
      return "fifo";
    case StrangeFile::kFolder:
      return "folder";
    case StrangeFile::kLinkOutside:
      return "link to a file outside";
    case StrangeFile::kOverLimit:
      return "over the limit";
    case StrangeFile::kOtherAccount:
      return "another account's";
  }
  return "";
}

// Puts `kind` at `path` (removing what was there). `outside` is the file a link points to (its
// content is `outsideText`, valid JSON of the store's shape so that following the link would
// "work"); `limit` is the store's size limit. Returns false when it could not be made.
inline bool plantStrangeFile(StrangeFile kind, const std::string& path, const std::string& outside,
                             const std::string& outsideText, uint64_t limit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(fs::path(path).parent_path(), ec);
  switch (kind) {
    case StrangeFile::kFifo:
      return makeFifo(path);
    case StrangeFile::kFolder:
      return fs::create_directory(path, ec);
    case StrangeFile::kLinkOutside:
      std::ofstream(outside, std::ios::binary | std::ios::trunc) << outsideText;
      fs::create_symlink(outside, path, ec);
      return !ec;
    case StrangeFile::kOverLimit:
      std::ofstream(path, std::ios::binary | std::ios::trunc) << outsideText;
      fs::resize_file(path, limit + 1, ec);  // valid JSON followed by zero bytes
      return !ec;
    case StrangeFile::kOtherAccount:
      std::ofstream(path, std::ios::binary | std::ios::trunc) << outsideText;
      return giveToOtherAccount(path);
  }
  return false;
}

// What a store read of `kind` planted at a path says after "reading <path>: ", for a store whose
// size limit is `limit`.
inline std::string strangeReadError(StrangeFile kind, uint64_t limit) {
  switch (kind) {
    case StrangeFile::kFifo:
    case StrangeFile::kFolder:
    case StrangeFile::kLinkOutside:
      return "not a regular file";
    case StrangeFile::kOverLimit:
      return std::to_string(limit + 1) + " bytes is over the limit of " + std::to_string(limit);
    case StrangeFile::kOtherAccount:
      return "owned by another account";
  }
  return "";
}

// What is at `path` now, in the terms of StrangeFile: true when it is still the planted kind
// (and, for the link, the outside file still holds `outsideText`).
inline bool strangeFileUntouched(StrangeFile kind, const std::string& path,
                                 const std::string& outside, const std::string& outsideText,
                                 uint64_t limit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return false;
  switch (kind) {
    case StrangeFile::kFifo:
      return st.type() == fs::file_type::fifo;
    case StrangeFile::kFolder:
      return st.type() == fs::file_type::directory;
    case StrangeFile::kLinkOutside: {
      if (st.type() != fs::file_type::symlink) return false;
      std::ifstream in(outside, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {}) == outsideText;
    }
    case StrangeFile::kOverLimit:
      return st.type() == fs::file_type::regular && fs::file_size(path, ec) == limit + 1;
    case StrangeFile::kOtherAccount: {
      if (st.type() != fs::file_type::regular || ownerOf(path) != kOtherAccountUid) return false;
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {}) == outsideText;
    }
  }
  return false;
}

}  // namespace tavrin
