// MCPErrorLog: a server's error output kept in a file of bounded size. When the file reaches its
// cap it becomes "<file>.old" (replacing the one before) and a new file starts, so one server
// takes at most twice the cap on disk however much it writes. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavrin {

class MCPErrorLog {
 public:
  // The cap of the program's own log.
  static constexpr uintmax_t kMaxBytes = 8 << 20;

  // Opens `path` emptied (mode 0644 when created; a link or anything but a regular file is never
  // opened) and removes "<path>.old" of an earlier run.
  // When the file cannot be opened, what is appended is dropped.
  explicit MCPErrorLog(std::string path, uintmax_t maxBytes = kMaxBytes);
  ~MCPErrorLog();
  MCPErrorLog(const MCPErrorLog&) = delete;
  MCPErrorLog& operator=(const MCPErrorLog&) = delete;

  // Appends `data`, moving the file aside first whenever it is full. Errors are dropped: the
  // server runs on without its error output, as when the file cannot be opened.
  void append(std::string_view data);

 private:
  void open();

  const std::string path_;
  const uintmax_t max_;
  std::FILE* file_ = nullptr;
  uintmax_t size_ = 0;  // bytes in the current file
};

}  // namespace tavrin
