#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_start.h"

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
  // Fixed at construction:
  std::optional<SteadyTime> deadline;
  std::shared_ptr<CancelState> parent;
  // Registration with the parent, dropped when this state ends.
  DoneWatch parentWatch;

  void finish(bool byDeadline);
};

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
  lock.unlock();
  // Unregister from the parent outside our lock; the parent may be ending too.
  DoneWatch w = std::move(parentWatch);
  w.reset();
}

namespace {

// One thread fires every deadline; it starts on first use and lives for the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never freed: threads outlive statics
    return *t;
  }
  void add(SteadyTime at, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard lock(mu_);
      q_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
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
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      lock.unlock();
      if (s) s->finish(true);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<CancelState>> q_;  // guarded by mu_
};

}  // namespace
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
    if (parent.c_ && parent.c_->deadline &&
        (!deadline || *parent.c_->deadline < *deadline)) {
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
    if (deadline) context_internal::DeadlineTimer::get().add(*deadline, s);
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

bool sleepFor(const Context& ctx, std::chrono::steady_clock::duration d) {
  return !ctx.waitUntil(std::chrono::steady_clock::now() + d);
}

}  // namespace tavrin
