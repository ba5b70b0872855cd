/*
 * Blocking and waiting take their signal set from one helper, so a signal sigwait takes is also
 * one that was blocked.
 */
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace tavrin {
namespace {

sigset_t quitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockQuitSignals() {
  sigset_t set = quitSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

int waitQuitSignal() {
  sigset_t set = quitSet();
  for (;;) {
    int sig = 0;
    // sigwait returns nonzero on failure, and sig is then not used.
    if (::sigwait(&set, &sig) == 0) return sig;
  }
}

void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace tavrin
