/*
 * Passes events and approval decisions between a turn's work and the code outside it. Events go
 * through one bounded channel, while each decision goes through a one-slot channel that the waiter
 * shares with a map keyed by call id.
 */
#include "agent/turn.h"

#include <utility>

#include "base/ids.h"

namespace tavrin {
namespace {

const void* turnKey() {
  // Only the address is used: no other live object has it, so it cannot clash with another context
  // key.
  static const char key = 0;
  return &key;
}

}  // namespace

Json turnEvent(std::string_view type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}

Turn::Turn(WithCancel scope, TurnOptions o)
    : id(newID()),
      chatID(std::move(o.chatID)),
      ctx(std::move(scope.ctx)),
      cancel(std::move(scope.cancel)),
      role(std::move(o.role)),
      source(std::move(o.source)),
      regen(o.regen),
      storedAnswer(std::move(o.storedAnswer)),
      extra(std::move(o.extra)),
      events_(o.capacity) {}

bool Turn::send(Json event) { return events_.trySend(std::move(event)); }

std::shared_ptr<Channel<std::string>> Turn::addApproval(const std::string& callID) {
  auto ch = std::make_shared<Channel<std::string>>(1);
  std::lock_guard lock(mu_);
  approvals_[callID] = ch;
  return ch;
}

void Turn::removeApproval(const std::string& callID) {
  std::lock_guard lock(mu_);
  approvals_.erase(callID);
}

bool Turn::approve(const std::string& callID, const std::string& decision) {
  std::shared_ptr<Channel<std::string>> ch;
  {
    std::lock_guard lock(mu_);
    auto it = approvals_.find(callID);
    if (it == approvals_.end()) return false;
    // The copied pointer keeps the channel alive if removeApproval runs meanwhile, and lets the
    // send happen without mu_ held.
    ch = it->second;
  }
  ch->trySend(decision);
  return true;
}

Context withTurn(const Context& parent, const std::shared_ptr<Turn>& turn) {
  // A shared pointer here would keep the turn alive as long as any context derived from this one.
  return withValue(parent, turnKey(), std::make_shared<std::weak_ptr<Turn>>(turn));
}

std::shared_ptr<Turn> turnOf(const Context& ctx) {
  auto weak = ctx.valueAs<std::weak_ptr<Turn>>(turnKey());
  return weak ? weak->lock() : nullptr;
}

}  // namespace tavrin
