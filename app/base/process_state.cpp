#include "base/process_state.h"

#include <atomic>
#include <mutex>

#include "base/channel.h"

namespace tavrin {
namespace {

// Written by start-up before the HTTP server and the tasks start; read from any thread after.
std::atomic<bool> gHeadless{false};

// Closed exactly once by requestQuit; the main thread waits on it.
Channel<int>& quitRequest() {
  static auto* ch = new Channel<int>(1);  // never freed: threads outlive statics
  return *ch;
}
std::once_flag gQuitOnce;

std::mutex gMu;
// Guarded by gMu:
std::vector<std::string>* gStartArgs = new std::vector<std::string>();  // never freed
std::function<void()>* gAfterQuit = new std::function<void()>();        // never freed

}  // namespace

const std::string& appVersion() {
  static const auto* v = new std::string(TAVRIN_VERSION);
  return *v;
}

bool headlessMode() { return gHeadless.load(std::memory_order_relaxed); }

void setHeadlessMode(bool on) { gHeadless.store(on, std::memory_order_relaxed); }

void setStartArgs(std::vector<std::string> args) {
  std::lock_guard lock(gMu);
  *gStartArgs = std::move(args);
}

std::vector<std::string> startArgs() {
  std::lock_guard lock(gMu);
  return *gStartArgs;
}

void requestQuitThen(std::function<void()> after) {
  {
    std::lock_guard lock(gMu);
    *gAfterQuit = std::move(after);
  }
  requestQuit();
}

void runAfterQuit() {
  std::function<void()> after;
  {
    std::lock_guard lock(gMu);
    after = std::move(*gAfterQuit);
    *gAfterQuit = nullptr;
  }
  if (after) after();
}

void requestQuit() {
  std::call_once(gQuitOnce, [] { quitRequest().close(); });
}

bool quitRequested() { return quitRequest().closed(); }

void waitForQuit() { quitRequest().recv(); }

}  // namespace tavrin
