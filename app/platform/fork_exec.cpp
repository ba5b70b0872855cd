#include "platform/fork_exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread_start.h"
#include "platform/fs.h"
#include "platform/guardian.h"

namespace tavrin::platform_internal {
namespace {

// Marks every descriptor from 3 up close-on-exec: other threads' sockets and files must not leak
// into the child (a leaked listener would keep our port bound after we exit).
void cloexecFrom3(int maxFd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

int liftFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

Result<int> forkExec(ForkPlan& plan) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errnoError(errno, "creating pipe"));
  int errRead = liftFd(errPipe[0]);
  int errWrite = liftFd(errPipe[1]);
  if (errRead < 0 || errWrite < 0) {
    int e = errno;
    if (errRead >= 0) ::close(errRead);
    if (errWrite >= 0) ::close(errWrite);
    return fail(errnoError(e, "creating pipe"));
  }
  pid_t parentPid = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errRead);
    ::close(errWrite);
    return fail(errnoError(e, "fork"));
  }
  if (pid == 0) {
    // Reports the failing step and its errno, as one write.
    auto dieAt = [errWrite](int step, int e) {
      int report[2] = {step, e};
      (void)!::write(errWrite, report, sizeof report);
      ::_exit(127);
    };
    auto die = [&dieAt](int e) { dieAt(0, e); };
    if (plan.hidden) {
      if (::setsid() < 0) die(errno);
    } else if (::setpgid(0, 0) != 0) {
      die(errno);
    }
    if (plan.deathSignal) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before the line above took effect.
      if (::getppid() != parentPid) ::_exit(127);
      // Registered from here, before the program runs: whatever it starts in its group is then
      // known to the guardian even if we die the next moment.
      guardProcessGroup(::getpid());
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (plan.stdinFd >= 0 && ::dup2(plan.stdinFd, 0) < 0) die(errno);
    if (plan.stdoutFd >= 0 && ::dup2(plan.stdoutFd, 1) < 0) die(errno);
    if (plan.stderrFd >= 0 && ::dup2(plan.stderrFd, 2) < 0) die(errno);
    cloexecFrom3(plan.maxFd);
    if (!plan.dir.empty() && ::chdir(plan.dir.c_str()) != 0) dieAt(1, errno);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    die(errno);
  }
  ::close(errWrite);
  int childErr[2] = {0, 0};  // step (0 start, 1 working folder), errno
  ssize_t n;
  do {
    n = ::read(errRead, childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errRead);
  if (n == sizeof childErr) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (childErr[0] == 1) return fail(errnoError(childErr[1], "chdir " + plan.dir));
    return fail(errnoError(childErr[1], fmt::format("starting {}", plan.path)));
  }
  return pid;
}

Spawner::Spawner() {
  // The thread takes every signal blocked: a process-directed SIGINT or SIGTERM must reach the
  // thread that waits for it, never this one, whatever mask the first caller had.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  startThread([this] { loop(); }).detach();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Spawner::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !q_.empty(); });
      job = std::move(q_.front());
      q_.pop_front();
    }
    job();
  }
}

}  // namespace tavrin::platform_internal
