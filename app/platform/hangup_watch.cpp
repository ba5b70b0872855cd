/*
 * One thread blocks in epoll for all watched sockets, and each event carries an id rather than a
 * descriptor. The id leads to the entry in a map shared by the caller's threads and the watcher
 * thread. An entry leaves the map either when it fires or through unwatch, whichever comes first,
 * so a callback runs at most once.
 */
#include "platform/hangup_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread_start.h"
#include "platform/fs.h"

namespace tavrin {

namespace {
// The wake-up descriptor's id in epoll; watch ids start at 1.
constexpr uint64_t kWakeId = 0;
}  // namespace

Result<std::unique_ptr<HangupWatcher>> HangupWatcher::create() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail(errnoError(errno, "creating the hang-up watcher"));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(ep);
    return fail(errnoError(e, "creating the hang-up watcher"));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int e = errno;
    ::close(ep);
    ::close(wake);
    return fail(errnoError(e, "creating the hang-up watcher"));
  }
  return std::unique_ptr<HangupWatcher>(new HangupWatcher(ep, wake));
}

HangupWatcher::HangupWatcher(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {
  thread_ = startJThread([this](std::stop_token st) { run(st); });
}

HangupWatcher::~HangupWatcher() {
  thread_.request_stop();
  uint64_t one = 1;
  // Nothing reads the counter, so the descriptor stays readable and even an epoll_wait entered
  // after this write returns at once.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(epollFd_);
  ::close(wakeFd_);
}

uint64_t HangupWatcher::watch(int fd, std::function<void()> onHangup) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  epoll_event ev{};
  // Only the end of the peer's side matters; pending request bytes (EPOLLIN) do not wake us.
  // EPOLLHUP and EPOLLERR are always reported.
  ev.events = EPOLLRDHUP;
  ev.data.u64 = id;
  // A hang-up can be reported as soon as this succeeds; holding mu_ until the entry is stored
  // keeps run from looking up the id too early.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(id, Entry{fd, std::move(onHangup)});
  return id;
}

void HangupWatcher::unwatch(uint64_t id) {
  if (id == 0) return;
  // Waits out a running callback, so a callback that calls unwatch with a nonzero id would block
  // on its own thread.
  std::lock_guard cbLock(callbackMu_);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // already fired
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void HangupWatcher::run(std::stop_token st) {
  epoll_event events[64];
  while (!st.stop_requested()) {
    int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) continue;
      std::lock_guard cbLock(callbackMu_);
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        // A stale event for a socket that was unwatched after epoll_wait returned.
        if (it == entries_.end()) continue;
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        fn = std::move(it->second.fn);
        entries_.erase(it);
      }
      // Called without mu_, so watch stays usable meanwhile, even from the callback itself.
      fn();
    }
  }
}

}  // namespace tavrin
