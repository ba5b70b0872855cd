#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "platform/fork_exec.h"
#include "platform/fs.h"
#include "platform/guardian.h"

extern char** environ;

namespace tavrin {
namespace {

using platform_internal::forkExec;
using platform_internal::ForkPlan;
using platform_internal::liftFd;
using platform_internal::Spawner;

using namespace std::chrono_literals;

// Children that must die with the program. Guarded by registryMu().
std::mutex& registryMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::set<ChildProcess*>& registry() {
  static auto* r = new std::set<ChildProcess*>();
  return *r;
}

int pidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  // pidfds are opened close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    std::string n = name ? name : fmt::format("signal {}", signal);
    if (!n.empty()) n[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(n[0])));
    return "signal: " + n;
  }
  if (code == 0) return "";
  return fmt::format("exit status {}", code);
}

std::string findExecutable(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExecutableFile(cand)) return cand;
    start = end + 1;
  }
  return "";
}

ChildProcess::ChildProcess(int pid, int pidFd, int outFd, int errFd, int inFd, int inWakeFd,
                           bool tracked)
    : pid_(pid),
      pidFd_(pidFd),
      tracked_(tracked),
      outFd_(outFd),
      errFd_(errFd),
      inWakeFd_(inWakeFd),
      inFd_(inFd) {
  if (tracked_) {
    std::lock_guard lock(registryMu());
    registry().insert(this);
  }
}

ChildProcess::~ChildProcess() {
  if (tracked_) {
    std::lock_guard lock(registryMu());
    registry().erase(this);
  }
  {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      reapLocked(true);
    }
  }
  if (pidFd_ >= 0) ::close(pidFd_);
  if (inWakeFd_ >= 0) ::close(inWakeFd_);
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(inFd_);
}

bool ChildProcess::reapLocked(bool block) {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = fromWaitStatus(st);
    releaseGroupLocked();
    return true;
  }
  if (r < 0 &&
      errno == ECHILD) {  // reaped behind our back (a SIGCHLD set to ignore); treat as gone
    reaped_ = true;
    releaseGroupLocked();
    return true;
  }
  return false;
}

void ChildProcess::releaseGroupLocked() {
  // What the child left running in its group stays the guardian's to end; a group that is empty
  // is released, so its id can never name someone else's group later. The release is one short
  // message on a local socket the guardian keeps reading, so it is sent under mu_.
  if (tracked_ && ::kill(-pid_, 0) != 0 && errno == ESRCH) releaseProcessGroup(pid_);
}

bool ChildProcess::waitExited(std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // Checked under mu_ so that nobody reaps between the check and the peek.
      std::lock_guard lock(mu_);
      if (reaped_) return true;
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      if (r < 0 || info.si_pid == pid_) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!forever && left <= 0ms) return false;
    if (pidFd_ >= 0) {
      // Readable once the child has exited; stays valid after a reap, so no reused pid is touched.
      struct pollfd p {
        pidFd_, POLLIN, 0
      };
      int r = ::poll(&p, 1, forever ? -1 : static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(5ms);
    } else {
      std::this_thread::sleep_for(forever ? 5ms : std::min<std::chrono::milliseconds>(left, 5ms));
    }
  }
}

ExitStatus ChildProcess::wait() {
  waitExited(std::chrono::milliseconds(-1));
  std::lock_guard lock(mu_);
  reapLocked(true);
  return status_;
}

std::optional<ExitStatus> ChildProcess::tryWait() {
  std::lock_guard lock(mu_);
  if (reapLocked(false)) return status_;
  return std::nullopt;
}

bool ChildProcess::exited() { return tryWait().has_value(); }

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (!waitExited(timeout)) return std::nullopt;
  return tryWait();
}

void ChildProcess::signalGroup(int sig) {
  // An unreaped child (even a zombie) holds its pid and group id, so neither can have been reused.
  std::lock_guard lock(mu_);
  if (reaped_) return;
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

void ChildProcess::kill() { signalGroup(SIGKILL); }

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
  signalGroup(SIGTERM);
  waitExited(grace);
  // Not reaped yet: the group id is still ours, so this also ends what the child left behind.
  signalGroup(SIGKILL);
  return wait();
}

namespace {

// Reads what is there on the pipe `fd` (waiting up to `timeout`, negative: no limit) into `out`.
// False at end of output or on an error.
bool readPipe(int fd, std::string& out, std::chrono::milliseconds timeout) {
  if (fd < 0) return false;
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r;
  do {
    r = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r < 0) return false;
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return true;
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

bool ChildProcess::readSome(std::string& out, std::chrono::milliseconds timeout) {
  return readPipe(outFd_, out, timeout);
}

bool ChildProcess::readErrors(std::string& out, std::chrono::milliseconds timeout) {
  return readPipe(errFd_, out, timeout);
}

Result<void> ChildProcess::writeInput(std::string_view data) { return writeInput(Context(), data); }

void ChildProcess::wakeInputWriter() {
  if (inWakeFd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(inWakeFd_, &one, sizeof one);
}

namespace {

// write(2) on a pipe with SIGPIPE held back for this thread: a reader that went away gives EPIPE,
// whatever the process does with the signal (the program ignores it, a test binary may not).
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int e = errno;
  if (n < 0 && e == EPIPE && !wasPending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace

Result<void> ChildProcess::writeInput(const Context& ctx, std::string_view data) {
  auto watch = ctx.onDone([this] {
    { std::lock_guard lock(inMu_); }
    inCv_.notify_all();
    wakeInputWriter();
  });
  int fd;
  {
    std::unique_lock lock(inMu_);
    inCv_.wait(lock, [&] { return !inBusy_ || inFd_ < 0 || ctx.done(); });
    if (inFd_ < 0) return fail(Error::io("write: input closed"));
    if (ctx.done()) return fail(*ctx.err());
    inBusy_ = true;
    fd = inFd_;
  }
  // Leftover wake-ups of earlier writers are cleared; the conditions they signal are re-read below.
  uint64_t drained;
  while (inWakeFd_ >= 0 && ::read(inWakeFd_, &drained, sizeof drained) > 0) {
  }
  Result<void> result;
  size_t written = 0;
  while (written < data.size()) {
    if (ctx.done()) {
      result = fail(*ctx.err());
      break;
    }
    {
      std::lock_guard lock(inMu_);
      if (inClosing_) {
        result = fail(Error::io("write: input closed"));
        break;
      }
    }
    ssize_t n = writeNoSigpipe(fd, data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      result = fail(errnoError(errno, "write"));
      break;
    }
    struct pollfd p[2] = {{fd, POLLOUT, 0}, {inWakeFd_, POLLIN, 0}};
    // Without a wake-up descriptor the conditions are looked at every 50 ms.
    const bool canWake = inWakeFd_ >= 0;
    if (::poll(p, canWake ? 2 : 1, canWake ? -1 : 50) < 0 && errno != EINTR) {
      result = fail(errnoError(errno, "write"));
      break;
    }
    if (canWake && (p[1].revents & POLLIN)) {
      while (::read(inWakeFd_, &drained, sizeof drained) > 0) {
      }
    }
  }
  {
    std::lock_guard lock(inMu_);
    // Half a message must never be followed by the next one.
    if (!result && written > 0 && written < data.size()) closeFd(inFd_);
    inBusy_ = false;
  }
  inCv_.notify_all();
  return result;
}

void ChildProcess::closeInput() {
  {
    std::lock_guard lock(inMu_);
    inClosing_ = true;
  }
  wakeInputWriter();
  std::unique_lock lock(inMu_);
  inCv_.wait(lock, [&] { return !inBusy_; });
  closeFd(inFd_);
  lock.unlock();
  inCv_.notify_all();
}

Result<std::unique_ptr<ChildProcess>> spawnProcess(const SpawnOptions& opts) {
  if (opts.argv.empty()) return fail(Error::invalid("spawn: no program"));
  ForkPlan plan;
  plan.path = findExecutable(opts.argv[0]);
  if (plan.path.empty()) {
    return fail(Error::notFound(
        fmt::format("exec: \"{}\": executable file not found in $PATH", opts.argv[0])));
  }
  plan.argvStore = opts.argv;
  for (auto& a : plan.argvStore) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& [k, v] : opts.env) drop = drop || key == k;
    for (const auto& k : opts.unsetEnv) drop = drop || key == k;
    if (!drop) plan.envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) plan.envStore.push_back(k + "=" + v);
  for (auto& e : plan.envStore) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.dir = opts.dir;
  plan.hidden = opts.hidden;
  plan.deathSignal = opts.killWithParent;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    plan.maxFd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  }

  // Child-side descriptors (all >= 3) are closed once the child has its copies; parent-side ones
  // move into the ChildProcess.
  int devNull = -1, outRead = -1, outWrite = -1, errRead = -1, errWrite = -1, inRead = -1,
      inWrite = -1, fileFd = -1;
  auto closeAll = [&] {
    for (int* fd : {&devNull, &outRead, &outWrite, &errRead, &errWrite, &inRead, &inWrite, &fileFd}) {
      closeFd(*fd);
    }
  };
  auto makePipe = [](int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = liftFd(fds[0]);
    writeEnd = liftFd(fds[1]);
    return readEnd >= 0 && writeEnd >= 0;
  };
  devNull = liftFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull < 0) {
    auto e = errnoError(errno, "opening /dev/null");
    closeAll();
    return fail(e);
  }
  plan.stdinFd = devNull;
  if (opts.stdinPipe) {
    if (!makePipe(inRead, inWrite)) {
      auto e = errnoError(errno, "creating pipe");
      closeAll();
      return fail(e);
    }
    // Our end never blocks: writeInput waits for room with poll, so it can give up.
    ::fcntl(inWrite, F_SETFL, ::fcntl(inWrite, F_GETFL) | O_NONBLOCK);
    plan.stdinFd = inRead;
  }
  switch (opts.output) {
    case SpawnOptions::Output::kPipe:
      if (!makePipe(outRead, outWrite)) {
        auto e = errnoError(errno, "creating pipe");
        closeAll();
        return fail(e);
      }
      plan.stdoutFd = outWrite;
      plan.stderrFd = opts.mergeOutput ? outWrite : devNull;
      if (!opts.mergeOutput && opts.errorPipe) {
        if (!makePipe(errRead, errWrite)) {
          auto e = errnoError(errno, "creating pipe");
          closeAll();
          return fail(e);
        }
        plan.stderrFd = errWrite;
      } else if (!opts.mergeOutput && !opts.errorFile.empty()) {
        fileFd =
            liftFd(::open(opts.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fileFd >= 0) plan.stderrFd = fileFd;
      }
      break;
    case SpawnOptions::Output::kDiscard:
      plan.stdoutFd = plan.stderrFd = devNull;
      break;
    case SpawnOptions::Output::kFile:
      fileFd =
          liftFd(::open(opts.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      if (fileFd < 0) {
        auto e = errnoError(errno, "opening " + opts.outputFile);
        closeAll();
        return fail(e);
      }
      plan.stdoutFd = plan.stderrFd = fileFd;
      break;
  }

  Result<int> pid =
      opts.killWithParent ? Spawner::get().run([&] { return forkExec(plan); }) : forkExec(plan);
  for (int* fd : {&devNull, &outWrite, &errWrite, &inRead, &fileFd}) closeFd(*fd);
  if (!pid) {
    closeAll();
    return fail(pid.error());
  }
  // Only we reap this child, so its pid cannot have been reused yet.
  int pidFd = pidfdOpen(*pid);
  if (pidFd >= 0) pidFd = liftFd(pidFd);
  int inWake = -1;
  if (inWrite >= 0) inWake = liftFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(*pid, pidFd, outRead, errRead, inWrite, inWake, opts.killWithParent));
}

void killAllChildren() {
  std::lock_guard lock(registryMu());
  for (ChildProcess* c : registry()) c->kill();
}

}  // namespace tavrin
