#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace tavrin {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};

// Written before the handlers are installed, read-only afterwards (also from signal handlers).
std::atomic<int> gCrashFd{-1};
char gProgram[128];
std::atomic<bool> gReporting{false};  // the first crashing thread reports; others just die
alignas(16) char gAltStack[64 * 1024];

// Async-signal-safe output helpers: write(2) only, no allocation, no locale.
void put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void putStr(int fd, const char* s) { put(fd, s, std::strlen(s)); }
void putNum(int fd, unsigned long long v, int base = 10) {
  char buf[32];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v > 0 && i > 0);
  put(fd, buf + i, sizeof buf - i);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

void reportTo(int fd, int sig, const siginfo_t* info, void* const* frames, int n) {
  putStr(fd, "\n=== ");
  putStr(fd, gProgram);
  putStr(fd, " crashed: signal ");
  putNum(fd, static_cast<unsigned>(sig));
  putStr(fd, " (");
  putStr(fd, signalName(sig));
  putStr(fd, ") at unix time ");
  putNum(fd, static_cast<unsigned long long>(::time(nullptr)));
  putStr(fd, " ===\n");
  // si_code > 0: raised by the kernel for a bad access, so si_addr is the faulting address.
  if (info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS)) {
    putStr(fd, "fault address 0x");
    putNum(fd, reinterpret_cast<uintptr_t>(info->si_addr), 16);
    putStr(fd, "\n");
  }
  ::backtrace_symbols_fd(frames, n, fd);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (!gReporting.exchange(true)) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    int fd = gCrashFd.load();
    if (fd >= 0) reportTo(fd, sig, info, frames, n);
    reportTo(STDERR_FILENO, sig, info, frames, n);
  }
  // SA_RESETHAND put the default action back; the signal is blocked until we return, so the
  // re-raised one ends the process right after (a real fault also repeats on return).
  ::raise(sig);
}

void onTerminate() {
  // Not a signal handler: ordinary calls are allowed, but keep to write(2) for one code path.
  const char* what = "terminate called without an active exception";
  std::string text;
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      text = "uncaught exception of an unknown type";
    }
    what = text.c_str();
  }
  for (int fd : {gCrashFd.load(), static_cast<int>(STDERR_FILENO)}) {
    if (fd < 0) continue;
    putStr(fd, "\n=== ");
    putStr(fd, gProgram);
    putStr(fd, ": ");
    putStr(fd, what);
    putStr(fd, " ===\n");
  }
  std::abort();  // the SIGABRT handler adds the backtrace, which still holds the throw site
}

}  // namespace

bool installCrashHandlers(const std::string& path, std::string_view program) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t n = std::min(program.size(), sizeof gProgram - 1);
  std::memcpy(gProgram, program.data(), n);
  gProgram[n] = '\0';
  int old = gCrashFd.exchange(fd);
  if (old >= 0) ::close(old);

  // backtrace() loads libgcc on first use, which allocates: do it now, not inside a handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // An alternate stack lets the handler run after a stack overflow of the main thread.
  stack_t ss{};
  ss.ss_sp = gAltStack;
  ss.ss_size = sizeof gAltStack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
  return true;
}

}  // namespace tavrin
