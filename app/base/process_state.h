// The few process-wide values every layer may read: the program's version, headless mode and the
// quit request.
// Thread-safe: the headless flag is written once by start-up, before any task that reads it starts;
// requestQuit may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrin {

// The program's version, "8.4.4".
const std::string& appVersion();

// True when no window is opened: the headless flag, or a background start that goes on.
bool headlessMode();

// Start-up sets the mode from the command line (and for a background start that goes on).
void setHeadlessMode(bool on);

// The command line's arguments after the program name, kept by start-up so that a restart runs
// the new program the way this one was started. Empty until set.
void setStartArgs(std::vector<std::string> args);
std::vector<std::string> startArgs();

// Asks the main thread to shut down. The first call does it; later calls do nothing.
void requestQuit();

// requestQuit, with `after` to run once the orderly shutdown has ended, just before the process
// exits (a later call's `after` replaces an earlier one's). The main thread runs it through
// runAfterQuit.
void requestQuitThen(std::function<void()> after);

// Runs the action requestQuitThen left, if any (the main thread, after shutdown).
void runAfterQuit();

// Whether requestQuit has been called (or a quit signal arrived).
bool quitRequested();

// Blocks until requestQuit is called. The main thread waits here.
void waitForQuit();

}  // namespace tavrin
