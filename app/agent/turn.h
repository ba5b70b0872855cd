// A turn: one answer of the assistant to one chat message, in memory only. The object carries
// what the turn's work and its tools share: its ids, its context and cancel, its events (turn
// events, {"type": ..., ...}, on a channel the finisher ends with {"type": "done"}) and the slots
// where the owner's approvals arrive. Turns are started by agent/turn/turn.h and kept by the
// registry (agent/turn_registry.h).
//
// Thread-safe: a turn's own mutex guards only its approvals; the channel locks itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"

namespace tavrin {

// The event object {"type": type}; the caller adds the type's members after it.
Json turnEvent(std::string_view type);

struct TurnOptions {
  std::string chatID;
  std::string role;
  std::string extra;
  std::string source;
  bool regen = false;
  // The id of an instant answer stored with the user's message before the turn began: the turn
  // only shows it.
  std::string storedAnswer;
  size_t capacity = 8192;  // of the event channel; approval-only turns use 64
};

// A running turn, in memory only. Made with std::make_shared (tools reach it through withTurn).
class Turn : public std::enable_shared_from_this<Turn> {
 public:
  static constexpr size_t kEventCapacity = 8192;
  static constexpr size_t kApprovalOnlyCapacity = 64;

  // A turn with a new id whose work runs under `scope` (the turn's context and its cancel).
  Turn(WithCancel scope, TurnOptions options);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Fixed at construction:
  const std::string id;
  const std::string chatID;
  const Context ctx;
  const CancelFn cancel;
  const std::string role;
  const std::string source;
  const bool regen;
  const std::string storedAnswer;  // see TurnOptions
  // Set before the turn's work starts; read by it only.
  std::string extra;
  // Set by the user-first gate (another thread) before it cancels a mission turn.
  std::atomic<bool> preempted{false};
  // The turn's own work only: look-around calls in a row, the context trim level, and files whose
  // last write still has checker problems.
  int explore = 0;
  int tight = 0;
  std::map<std::string, std::string> problems;

  // Offers the event without blocking. False when it was dropped: the channel is full or closed.
  bool send(Json event);
  // The receiving side: events in order; recv gives nullopt once the turn has ended and all are
  // read.
  Channel<Json>& events() { return events_; }
  // True while the turn's context has not ended.
  bool live() const { return !ctx.done(); }

  // Registers the one-slot channel on which the owner's decision for `callID` arrives (replacing
  // any earlier one for that id). The waiter removes it when done.
  std::shared_ptr<Channel<std::string>> addApproval(const std::string& callID);
  void removeApproval(const std::string& callID);
  // Hands the owner's decision to the call that waits for it, without blocking. False when no call
  // waits under that id; a second decision for the same call is dropped (still true).
  bool approve(const std::string& callID, const std::string& decision);

 private:
  Channel<Json> events_;
  std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, std::shared_ptr<Channel<std::string>>> approvals_;
};

// A context that carries `turn` (tools reach their turn through it); the turn is held weakly.
Context withTurn(const Context& parent, const std::shared_ptr<Turn>& turn);
// The turn the context carries, while it still exists; null otherwise.
std::shared_ptr<Turn> turnOf(const Context& ctx);

}  // namespace tavrin
