#include "platform/window.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/thread_start.h"
#include "platform/open_path.h"

namespace tavrin {

std::string findBrowserApp() {
  for (std::string_view name : kBrowserNames) {
    std::string path = findExecutable(std::string(name));
    if (!path.empty()) return path;
  }
  return "";
}

std::vector<std::string> windowArgs(std::string_view url, std::string_view profileDir) {
  return {
      fmt::format("--app={}", url),
      fmt::format("--user-data-dir={}", profileDir),
      "--window-size=1320,880",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,msEdgeSidebarV2,msUndersideButton",
      "--disable-sync",
  };
}

namespace {

// The default browser. xdg-open may wait for the browser it starts; spawnDetached reaps it in the
// background. It is not tied to our life, like the browser it opens.
void openInDefaultBrowser(const std::string& url) {
  auto opener = spawnDetached({"xdg-open", url});
  if (!opener) {
    logf("[window] no browser found and xdg-open failed ({}); open {} yourself",
         opener.error().message(), url);
  }
}

}  // namespace

std::unique_ptr<ChildProcess> launchWindow(const std::string& url, const std::string& profileDir) {
  std::string browser = findBrowserApp();
  if (!browser.empty()) {
    SpawnOptions opts{.argv = {browser}, .hidden = false, .output = SpawnOptions::Output::kDiscard};
    for (auto& a : windowArgs(url, profileDir)) opts.argv.push_back(std::move(a));
    auto child = spawnProcess(opts);
    if (child) return std::move(*child);
    logf("[window] {}", child.error().message());
  }
  openInDefaultBrowser(url);
  return nullptr;
}

}  // namespace tavrin
