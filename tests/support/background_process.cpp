#include "tests/support/background_process.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "store/data_dir.h"

namespace tavrin {

using namespace std::chrono_literals;

std::string waitForLineFile(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string s = readFile(path).value_or("");
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
      return s;
    }
    if (std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(20ms);
  }
}

std::string commandOutputLine(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    if (out.empty()) out = buf;
  }
  int status = ::pclose(p);
  if (status != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool BackgroundProcess::start(const std::string& command) {
  // The subshell records the command's own process id and, when it ends, its exit status.
  std::string line = fmt::format(
      "( {} > '{}/out' 2>&1 & echo $! > '{}/pid'; wait $!; echo $? > "
      "'{}/code' ) &",
      command, dir_, dir_, dir_);
  started_ = std::system(line.c_str()) == 0;
  return started_;
}

void BackgroundProcess::stop() {
  if (!started_) return;
  started_ = false;
  if (exitCode()) return;
  std::string pid = waitForLineFile(dir_ + "/pid");
  if (pid.empty()) return;
  std::system(fmt::format("kill -TERM {} 2>/dev/null", pid).c_str());
  if (!exitCode(10s)) std::system(fmt::format("kill -KILL {} 2>/dev/null", pid).c_str());
  exitCode(5s);
}

std::optional<int> BackgroundProcess::exitCode(std::chrono::milliseconds wait) const {
  std::string code = wait.count() > 0 ? waitForLineFile(dir_ + "/code", wait)
                                      : readFile(dir_ + "/code").value_or("");
  if (code.empty() || (wait.count() == 0 && code.back() != '\n')) return std::nullopt;
  return std::atoi(code.c_str());
}

std::string BackgroundProcess::output() const { return readFile(dir_ + "/out").value_or(""); }

}  // namespace tavrin
