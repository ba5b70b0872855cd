// ReadWriteFile: a file opened for positional reads and writes, shared by several writer threads
// without seeking (the downloader's part file), with real space reservation. Also a test hook that
// caps the size of files the process may write, to exercise full-disk handling.
// Thread-safe: readAt/writeAt may run on many threads at once; open/close/reserve belong to the
// owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

class ReadWriteFile {
 public:
  // Opens `path` for reading and writing, creating it with `mode` when missing.
  // Errors: the open failure ("opening <path>: ...").
  [[nodiscard]] static Result<ReadWriteFile> open(const std::string& path, int mode = 0644);

  ReadWriteFile() = default;
  ReadWriteFile(ReadWriteFile&& o) noexcept;
  ReadWriteFile& operator=(ReadWriteFile&& o) noexcept;
  ReadWriteFile(const ReadWriteFile&) = delete;
  ReadWriteFile& operator=(const ReadWriteFile&) = delete;
  ~ReadWriteFile();  // closes, ignoring errors

  bool isOpen() const { return fd_ >= 0; }

  // The current length in bytes.
  [[nodiscard]] Result<int64_t> size() const;

  // Makes the file exactly `n` bytes long with disk blocks allocated for all of it, so writes
  // inside it cannot fail for lack of space. On failure the file is cut back to its old length and
  // the error is the bare system text ("no space left on device", "file too large").
  [[nodiscard]] Result<void> reserve(int64_t n);

  // Writes all of `data` at `offset` ("writing <path>: ..." on failure).
  [[nodiscard]] Result<void> writeAt(int64_t offset, std::string_view data) const;
  // Reads up to `n` bytes at `offset`; fewer at the end of the file.
  [[nodiscard]] Result<std::string> readAt(int64_t offset, size_t n) const;
  // The same into `buf` (room for `n` bytes); returns the count read, fewer only at the end of
  // the file.
  [[nodiscard]] Result<size_t> readAt(int64_t offset, char* buf, size_t n) const;

  // Flushes the data to disk.
  [[nodiscard]] Result<void> sync() const;
  // Closes the file; later calls do nothing.
  [[nodiscard]] Result<void> close();

 private:
  ReadWriteFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// While alive, files this process writes cannot grow past `bytes`: growing one fails with "file
// too large" instead of raising a signal. Tests only; not safe to nest or overlap.
class FileSizeLimitForTest {
 public:
  explicit FileSizeLimitForTest(int64_t bytes);
  ~FileSizeLimitForTest();
  FileSizeLimitForTest(const FileSizeLimitForTest&) = delete;
  FileSizeLimitForTest& operator=(const FileSizeLimitForTest&) = delete;

 private:
  uint64_t oldSoft_ = 0;
  bool applied_ = false;
};

}  // namespace tavrin
