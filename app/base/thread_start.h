// The one way the program starts a thread. A hook set once at start-up runs first on every thread
// started here, before its job: the crash handler uses it to give each thread an alternate signal
// stack, so a stack overflow in any thread still reaches the crash log. Code that starts a thread
// any other way gets no such stack. Thread-safe.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace tavrin {

// Runs on each new thread before its job. Null (the default) runs nothing.
using ThreadStartHook = void (*)();

// Sets the hook for threads started from now on. Set it first thing in main, before any thread
// starts: threads already running keep what they had.
void setThreadStartHook(ThreadStartHook hook);

// Starts a thread that runs the hook, then `job`. Throws std::system_error, as std::thread does,
// when no thread can be created. The caller joins or detaches the result.
std::thread startThread(std::move_only_function<void()> job);

// The same for a std::jthread; `job` gets the thread's stop token.
std::jthread startJThread(std::move_only_function<void(std::stop_token)> job);

}  // namespace tavrin
