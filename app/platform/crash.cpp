#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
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
// The thread id of the first crashing thread, which writes the report and then ends the process;
// 0 until a thread crashes.
std::atomic<long> gReporter{0};

// Room for the handler on a thread whose own stack is used up: backtrace() and the unwinder take
// a few KiB; a smaller stack found in place is replaced.
constexpr size_t kAltStackSize = 64 * 1024;

// How long a second crashing thread lets the first one write before it ends the process itself
// (the first may be stuck, say on a full pipe).
constexpr int kWaitForReporterMs = 10'000;

// The alternate signal stack of one thread, unmapped when the thread ends.
struct ThreadAltStack {
  void* mem = nullptr;
  size_t size = 0;
  ~ThreadAltStack() {
    if (!mem) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem, size);
  }
};
thread_local ThreadAltStack tAltStack;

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
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "signal";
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
  putStr(fd, "=== end of report ===\n");
}

long threadId() { return ::syscall(SYS_gettid); }

void sleepMs(int ms) {
  struct timespec ts {
    0, ms * 1'000'000L
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  long self = threadId();
  long first = 0;
  if (gReporter.compare_exchange_strong(first, self)) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    int fd = gCrashFd.load();
    if (fd >= 0) reportTo(fd, sig, info, frames, n);
    reportTo(STDERR_FILENO, sig, info, frames, n);
  } else if (first != self) {
    // Another thread is writing its report and ends the process when done: dying now would cut
    // that report short. Wait, but not forever.
    for (int waited = 0; waited < kWaitForReporterMs; waited += 10) sleepMs(10);
  }
  // The default action back, then the signal again: it is blocked until we return, so it ends the
  // process right after (a real fault also repeats on return). A crash inside the report itself
  // (first == self) lands here too.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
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

void giveThreadCrashStack() {
  if (tAltStack.mem) return;
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) &&
      cur.ss_size >= kAltStackSize) {
    return;  // one of fitting size is in place already (a sanitizer runtime sets its own)
  }
  // A guard page below the stack: an overflow of the handler itself faults instead of writing
  // over other memory.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = kAltStackSize + page;
  void* mem =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  ::mprotect(mem, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, size);
    return;
  }
  tAltStack.mem = mem;
  tAltStack.size = size;
}

bool installCrashHandlers(const std::string& path, std::string_view program) {
  // A link or a FIFO put in the log's place must neither redirect crash output nor block here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0644);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size_t n = std::min(program.size(), sizeof gProgram - 1);
  std::memcpy(gProgram, program.data(), n);
  gProgram[n] = '\0';
  int old = gCrashFd.exchange(fd);
  if (old >= 0) ::close(old);

  // backtrace() loads libgcc on first use, which allocates: do it now, not inside a handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // The installing thread's stack; threads started later get theirs from giveThreadCrashStack.
  giveThreadCrashStack();

  // No SA_RESETHAND: a second thread crashing while the first reports must reach the handler
  // (and wait) rather than meet the default action and end the process mid-report.
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
  return true;
}

}  // namespace tavrin
