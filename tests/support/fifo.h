// Named pipes for the tests that a tool never opens one: opening a FIFO for reading blocks until
// a writer comes, so a tool that tries hangs the turn. Tests only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tavrin {

// Creates a FIFO at `path`; false when that fails.
inline bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// Opens and closes the writing end when a reader is waiting, so a reader blocked in opening the
// FIFO goes on (and reads its end). Never blocks: without a reader it does nothing.
inline void releaseFifoReader(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace tavrin
