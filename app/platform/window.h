// The app window: the page opened in a Chromium-based browser in app mode, with a profile of its
// own (the data directory's `window/` folder) so the window is a browser process of its own; the
// system's default browser through xdg-open when no such browser is installed.
// Entry points: findBrowserApp, windowArgs, launchWindow, openWindow, and the process-wide window
// flags that openWindow and the presence watch share. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tavrin {

// Browser programs looked for on PATH, in this order: Edge, then Chrome, then Chromium.
inline constexpr std::array<std::string_view, 6> kBrowserNames = {
    "microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
    "chromium",       "chromium-browser"};

// The full path of the first of kBrowserNames found on PATH; empty when none is installed.
std::string findBrowserApp();

// The browser's arguments (without the program) for an app window showing `url`, using
// `profileDir` as its user-data folder.
std::vector<std::string> windowArgs(std::string_view url, std::string_view profileDir);

// Starts the browser found by findBrowserApp as an app window on `url`, visible, not tied to our
// life, its output discarded, and returns it (the caller waits for it). When no browser is found
// or it cannot be started, hands `url` to xdg-open (reaped in the background; a missing xdg-open is
// logged) and returns null.
std::unique_ptr<ChildProcess> launchWindow(const std::string& url);

// Shared by openWindow (writer) and the presence watch (reader and writer of clientSeen).
struct WindowFlags {
  // True while the browser process started by openWindow is alive.
  std::atomic<bool> windowRunning{false};
  // Set when the page went to the default browser; never cleared during the run.
  std::atomic<bool> windowFallback{false};
  // Set the first time the presence watch sees a connected page; never cleared.
  std::atomic<bool> clientSeen{false};

 private:
  friend void openWindow(int port, WindowFlags& flags);
  std::mutex mu_;
  int browsersAlive_ = 0;  // guarded by mu_, which also orders the writes of windowRunning
};

// The process-wide flags (created on first use, never freed).
WindowFlags& windowFlags();

// Opens the page "http://127.0.0.1:<port>/" through launchWindow. With a started browser it sets
// windowRunning and starts a task that clears it when that browser exits; otherwise it sets
// windowFallback. `flags` defaults to the process-wide ones.
void openWindow(int port, WindowFlags& flags = windowFlags());

}  // namespace tavrin
