#include "platform/guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fs.h"

namespace tavrin {
namespace {

// The program's end of the socket pair; -1 without a guardian. Set once before any thread starts.
int gGuardFd = -1;

// One fixed-size record per message; SOCK_SEQPACKET keeps each whole.
struct GroupMessage {
  int32_t op;
  int32_t pgid;
};
constexpr int32_t kRegister = 1;
constexpr int32_t kRelease = 2;

// Registered groups the guardian keeps at most; a full table first drops groups that have ended.
constexpr int kMaxGroups = 4096;

// The guardian's death signal: catchable, so it runs its clean-up instead of dying at once.
constexpr int kDeathSignal = SIGTERM;

volatile sig_atomic_t gParentGone = 0;
void onParentDeath(int) { gParentGone = 1; }

void sendMessage(int32_t op, int pgid) {
  if (gGuardFd < 0 || pgid <= 0) return;
  GroupMessage m{op, pgid};
  // MSG_NOSIGNAL: a guardian that is gone gives EPIPE, never a signal.
  while (::send(gGuardFd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The guardian's table of groups: a plain array, since the guardian is a fork of a process that
// may have had threads and must not allocate. Duplicates are kept (a process id used again
// registers again); a release drops one.
struct GroupTable {
  int32_t groups[kMaxGroups];
  int count = 0;

  void dropEnded() {
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (::kill(-groups[i], 0) == 0 || errno != ESRCH) groups[kept++] = groups[i];
    }
    count = kept;
  }
  void add(int32_t pgid) {
    // Groups that ended are dropped on each registration, so a stale id stays only briefly.
    dropEnded();
    if (count < kMaxGroups) groups[count++] = pgid;
  }
  void remove(int32_t pgid) {
    for (int i = 0; i < count; ++i) {
      if (groups[i] == pgid) {
        groups[i] = groups[--count];
        return;
      }
    }
  }
  void take(const GroupMessage& m) {
    if (m.pgid <= 1) return;  // never "every process" or init's group
    if (m.op == kRegister) add(m.pgid);
    if (m.op == kRelease) remove(m.pgid);
  }
};

// The guardian process. Only async-signal-safe calls: the fork may have copied locks held by
// threads that do not exist here.
[[noreturn]] void guardianMain(int fd, pid_t parent) {
  ::prctl(PR_SET_NAME, "tavrin-guardian");
  // A group of its own: a terminal's Ctrl-C or a kill of the program's group leaves it running to
  // clean up after the program.
  ::setpgid(0, 0);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onParentDeath;
  sigemptyset(&sa.sa_mask);
  ::sigaction(kDeathSignal, &sa, nullptr);
  ::prctl(PR_SET_PDEATHSIG, kDeathSignal);
  // Nothing of the program's stays open here: no listener, no pipe a reader waits on to end.
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    for (int std = 0; std < 3; ++std) ::dup2(devNull, std);
  }
  if (fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(fd) - 1, 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd) + 1, ~0u, 0u);

  static GroupTable table;
  sigset_t waitMask = all;
  sigdelset(&waitMask, kDeathSignal);
  // The parent may have ended before the death signal was set up; the socket's end shows it too.
  bool ended = ::getppid() != parent;
  while (!ended && !gParentGone) {
    pollfd p{fd, POLLIN, 0};
    int r = ::ppoll(&p, 1, nullptr, &waitMask);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    GroupMessage m{};
    ssize_t got = ::recv(fd, &m, sizeof m, MSG_DONTWAIT);
    if (got == 0) break;  // every program-side copy is closed: the program has ended
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == sizeof m) table.take(m);
  }
  // Registrations sent just before the end are still queued.
  for (;;) {
    GroupMessage m{};
    ssize_t got = ::recv(fd, &m, sizeof m, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (got == sizeof m) table.take(m);
  }
  for (int i = 0; i < table.count; ++i) ::kill(-table.groups[i], SIGKILL);
  ::_exit(0);
}

}  // namespace

Result<void> startGuardian() {
  if (gGuardFd >= 0) return {};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(errnoError(errno, "starting the guardian: socketpair"));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return fail(errnoError(e, "starting the guardian: fork"));
  }
  if (pid == 0) {
    ::close(pair[0]);
    guardianMain(pair[1], parent);
  }
  ::close(pair[1]);
  gGuardFd = pair[0];
  return {};
}

bool guardianRunning() { return gGuardFd >= 0; }

void guardProcessGroup(int pgid) { sendMessage(kRegister, pgid); }

void releaseProcessGroup(int pgid) { sendMessage(kRelease, pgid); }

}  // namespace tavrin
