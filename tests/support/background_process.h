// BackgroundProcess: runs a shell command in the background for a test, with its output in a file,
// and ends it by its process id when asked or when the object goes. For starting the fake
// programs and the real model server; the product's own child processes go through the platform
// layer instead. Not shared between threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavrin {

class BackgroundProcess {
 public:
  // `dir` holds the bookkeeping files (out, pid, code) and must outlive the object.
  explicit BackgroundProcess(std::string dir) : dir_(std::move(dir)) {}
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts `command` (shell syntax) with standard output and error going to output(). Returns
  // false when the shell could not be run.
  bool start(const std::string& command);
  // Sends SIGTERM by process id and waits up to 10 s for the exit. Safe to call twice.
  void stop();
  // The exit status once the process has ended (waiting up to `wait`); nullopt while it runs.
  std::optional<int> exitCode(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  std::string output() const;
  std::string outputFile() const { return dir_ + "/out"; }

 private:
  std::string dir_;
  bool started_ = false;
};

// Waits up to `limit` for a file whose text ends in a newline (a port file, an exit code); returns
// that text without the newline, or empty on time-out.
std::string waitForLineFile(const std::string& path,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `command` and returns the first line it prints; empty when it fails or prints nothing.
std::string commandOutputLine(const std::string& command);

}  // namespace tavrin
