// The program's window: the page at the listening port opened through the platform's app window,
// and the process-wide flags that the window and the presence watch share. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>

namespace tavrin {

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

// Opens the page "http://127.0.0.1:<port>/" through launchWindow, with the data directory's
// `window/` folder as the browser profile. With a started browser it sets
// windowRunning and starts a task that clears it when that browser exits; otherwise it sets
// windowFallback. `flags` defaults to the process-wide ones.
void openWindow(int port, WindowFlags& flags = windowFlags());

}  // namespace tavrin
