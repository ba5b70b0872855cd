#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_start.h"

namespace tavrin {
namespace context_internal {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  bool done = false;
  bool deadlineHit = false;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The callback being run by finish() right now (0: none) and the thread running it, so that
  // DoneWatch::reset can wait for it: after reset returns, the callback never touches its captures.
  uint64_t runningId = 0;
  std::thread::id runningThread;
  // The deadline timer's entry for this state (0: none), dropped when the state ends or goes.
  uint64_t timerEntry = 0;
  // Fixed at construction:
  std::optional<SteadyTime> deadline;
  std::shared_ptr<CancelState> parent;
  // Registration with the parent, dropped when this state ends.
  DoneWatch parentWatch;

  ~CancelState();
  void finish(bool byDeadline);
};

namespace {

// One thread fires every deadline; it starts on first use and lives for the process. Entries are
// removed when their context ends or goes, so contexts cancelled long before their deadline (a
// request with a generous time-out) leave nothing behind.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never freed: threads outlive statics
    return *t;
  }
  // Returns the entry's number for remove.
  uint64_t add(SteadyTime at, std::weak_ptr<CancelState> s) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      q_.emplace(Key{at, id}, std::move(s));
    }
    cv_.notify_one();
    return id;
  }
  // Does nothing when the entry has fired or was removed. No wake-up is needed: at worst the
  // thread wakes once at the removed time and finds nothing due.
  void remove(SteadyTime at, uint64_t id) {
    std::lock_guard lock(mu_);
    q_.erase(Key{at, id});
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;
  DeadlineTimer() {
    startThread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = q_.begin();
      // A copy: remove() may erase the entry while we wait.
      const SteadyTime at = it->first.first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      lock.unlock();
      if (s) s->finish(true);
      // Dropped before the lock is taken again: the last owner's destructor calls remove.
      s.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  uint64_t nextId_ = 1;
  std::map<Key, std::weak_ptr<CancelState>> q_;
};

}  // namespace

CancelState::~CancelState() {
  // No lock: nobody else holds this state any more.
  if (timerEntry != 0) DeadlineTimer::get().remove(*deadline, timerEntry);
}

struct ValueNode {
  const void* key;
  std::shared_ptr<void> value;
  std::shared_ptr<const ValueNode> next;
};

void CancelState::finish(bool byDeadline) {
  std::unique_lock lock(mu);
  if (done) return;
  done = true;
  deadlineHit = byDeadline;
  cv.notify_all();
  // Callbacks run one at a time without the lock; each stays "running" until it returns.
  while (!callbacks.empty()) {
    auto [id, fn] = std::move(callbacks.back());
    callbacks.pop_back();
    runningId = id;
    runningThread = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    runningId = 0;
    cv.notify_all();
  }
  uint64_t entry = std::exchange(timerEntry, 0);
  lock.unlock();
  if (entry != 0) DeadlineTimer::get().remove(*deadline, entry);
  // Unregister from the parent outside our lock; the parent may be ending too.
  DoneWatch w = std::move(parentWatch);
  w.reset();
}

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::ValueNode;

DoneWatch& DoneWatch::operator=(DoneWatch&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneWatch::reset() {
  if (id_ == 0) return;
  if (auto s = s_.lock()) {
    std::unique_lock lock(s->mu);
    auto& cbs = s->callbacks;
    cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](auto& p) { return p.first == id_; }),
              cbs.end());
    // A callback already running on another thread may still use what it captured: wait for it.
    // From inside the callback itself (same thread) there is nothing to wait for.
    auto self = std::this_thread::get_id();
    s->cv.wait(lock, [&] { return s->runningId != id_ || s->runningThread == self; });
  }
  id_ = 0;
  s_.reset();
}

bool Context::done() const {
  if (!c_) return false;
  std::lock_guard lock(c_->mu);
  return c_->done;
}

std::optional<Error> Context::err() const {
  if (!c_) return std::nullopt;
  std::lock_guard lock(c_->mu);
  if (!c_->done) return std::nullopt;
  return c_->deadlineHit ? Error::deadline() : Error::canceled();
}

std::optional<SteadyTime> Context::deadline() const {
  if (!c_) return std::nullopt;
  return c_->deadline;
}

DoneWatch Context::onDone(std::function<void()> fn) const {
  if (!c_) return {};
  {
    std::lock_guard lock(c_->mu);
    if (!c_->done) {
      uint64_t id = c_->nextId++;
      c_->callbacks.emplace_back(id, std::move(fn));
      return DoneWatch(c_, id);
    }
  }
  fn();
  return {};
}

bool Context::waitUntil(SteadyTime until) const {
  if (!c_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(c_->mu);
  return c_->cv.wait_until(lock, until, [&] { return c_->done; });
}

std::shared_ptr<void> Context::value(const void* key) const {
  for (const ValueNode* n = v_.get(); n; n = n->next.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

struct ContextFactory {
  static WithCancel make(const Context& parent, std::optional<SteadyTime> deadline) {
    auto s = std::make_shared<CancelState>();
    if (parent.c_ && parent.c_->deadline && (!deadline || *parent.c_->deadline < *deadline)) {
      deadline = parent.c_->deadline;
    }
    s->deadline = deadline;
    s->parent = parent.c_;
    Context child;
    child.c_ = s;
    child.v_ = parent.v_;
    if (parent.c_) {
      std::weak_ptr<CancelState> weak = s;
      std::weak_ptr<CancelState> pweak = parent.c_;
      DoneWatch w = parent.onDone([weak, pweak] {
        auto self = weak.lock();
        auto p = pweak.lock();
        if (!self) return;
        bool byDeadline = false;
        if (p) {
          std::lock_guard lock(p->mu);
          byDeadline = p->deadlineHit;
        }
        self->finish(byDeadline);
      });
      std::lock_guard lock(s->mu);
      if (!s->done) s->parentWatch = std::move(w);
    }
    if (deadline) {
      uint64_t entry = context_internal::DeadlineTimer::get().add(*deadline, s);
      std::unique_lock lock(s->mu);
      if (!s->done) {
        s->timerEntry = entry;
      } else {
        // Ended already (by the parent): its finish found no entry to remove.
        lock.unlock();
        context_internal::DeadlineTimer::get().remove(*deadline, entry);
      }
    }
    std::weak_ptr<CancelState> weak = s;
    return {child, [weak] {
              if (auto self = weak.lock()) self->finish(false);
            }};
  }
  static Context withValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
    Context c = parent;
    c.v_ = std::make_shared<const ValueNode>(ValueNode{key, std::move(value), parent.v_});
    return c;
  }
};

WithCancel withCancel(const Context& parent) { return ContextFactory::make(parent, std::nullopt); }

WithCancel withDeadline(const Context& parent, SteadyTime deadline) {
  return ContextFactory::make(parent, deadline);
}

WithCancel withTimeout(const Context& parent, std::chrono::steady_clock::duration d) {
  return ContextFactory::make(parent, std::chrono::steady_clock::now() + d);
}

Context withValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  return ContextFactory::withValue(parent, key, std::move(value));
}

size_t pendingDeadlinesForTest() { return context_internal::DeadlineTimer::get().size(); }

bool sleepFor(const Context& ctx, std::chrono::steady_clock::duration d) {
  return !ctx.waitUntil(std::chrono::steady_clock::now() + d);
}

}  // namespace tavrin
