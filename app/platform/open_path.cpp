#include "platform/open_path.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/thread_start.h"
#include "platform/process.h"

namespace tavrin {

Result<int> spawnDetached(const std::vector<std::string>& argv, const std::string& dir) {
  if (argv.empty()) return fail(Error::invalid("starting a program: no program given"));
  // Hidden (a session of its own: a Ctrl-C in our terminal does not reach it), not tied to our
  // life, output discarded.
  auto child = spawnProcess(
      SpawnOptions{.argv = argv, .dir = dir, .output = SpawnOptions::Output::kDiscard});
  if (!child) return fail(child.error());
  int pid = (*child)->pid();
  // Reap the child whenever it ends; nobody else waits for it. Owned by that task, or (with no
  // thread to spare) left running unowned: a zombie until we exit is harmless, killing it is not.
  ChildProcess* c = child->release();
  try {
    startThread([c] {
      c->wait();
      delete c;
    }).detach();
  } catch (const std::system_error&) {
  }
  return pid;
}

void launchDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::string dir = std::filesystem::path(argv[0]).parent_path().string();
  [[maybe_unused]] auto r = spawnDetached(argv, dir);
}

void openPath(const std::string& path) {
  std::string arg = path;
  if (!arg.empty() && arg[0] == '-') arg = "./" + arg;
  [[maybe_unused]] auto r = spawnDetached({"xdg-open", arg});
}

}  // namespace tavrin
