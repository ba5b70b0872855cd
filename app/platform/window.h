// The app window: the page opened in a Chromium-based browser in app mode, with a profile of its
// own (the data directory's `window/` folder, given by the caller) so the window is a browser
// process of its own; the system's default browser through xdg-open when no such browser is
// installed. Entry points: findBrowserApp, windowArgs, launchWindow. Thread-safe.
#pragma once

#include <array>
#include <memory>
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

// Starts the browser found by findBrowserApp as an app window on `url` with the user-data folder
// `profileDir`, visible, not tied to our
// life, its output discarded, and returns it (the caller waits for it). When no browser is found
// or it cannot be started, hands `url` to xdg-open (reaped in the background; a missing xdg-open is
// logged) and returns null.
std::unique_ptr<ChildProcess> launchWindow(const std::string& url, const std::string& profileDir);

}  // namespace tavrin
