#include "agent/turn_registry.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  std::shared_ptr<Turn> turn;
  std::optional<Clock::time_point> ended;
};

struct Registry {
  std::mutex mu;
  // Guarded by mu:
  std::map<std::string, Entry, std::less<>> turns;
  // Chats whose turn is being started (between the busy check and the registration).
  std::set<std::string, std::less<>> starting;
  std::chrono::milliseconds keep{60'000};

  // Drops the turns that ended longer ago than `keep`.
  void pruneLocked() {
    const auto now = Clock::now();
    for (auto it = turns.begin(); it != turns.end();) {
      if (it->second.ended && now - *it->second.ended >= keep) {
        it = turns.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A stopped turn is busy until its finisher has run: its work may still be inside a tool whose
  // result it saves, and a newer message must not land before that result.
  bool busyLocked(std::string_view chatID) const {
    for (const auto& [id, e] : turns) {
      const Turn& t = *e.turn;
      if (t.chatID == chatID && t.source != "mission" && !e.ended) return true;
    }
    return false;
  }
  Json runningLocked() const {
    Json list = Json::array();
    for (const auto& [id, e] : turns) {
      if (e.turn->source == "mission" || e.ended) continue;
      list.push_back(Json{{"chat_id", e.turn->chatID}, {"turn_id", id}});
    }
    return list;
  }
};

Registry& registry() {
  static auto* r = new Registry();  // never freed: turn threads outlive statics
  return *r;
}

}  // namespace

std::shared_ptr<Turn> getTurn(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.pruneLocked();
  auto it = r.turns.find(id);
  return it == r.turns.end() ? nullptr : it->second.turn;
}

void registerTurn(std::shared_ptr<Turn> turn) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.pruneLocked();
  std::string id = turn->id;
  r.turns[id] = Entry{std::move(turn), std::nullopt};
}

void removeTurn(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.turns.find(id); it != r.turns.end()) r.turns.erase(it);
}

Json runningTurnsJSON() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.runningLocked();
}

bool chatBusy(std::string_view chatID) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.busyLocked(chatID);
}

bool claimChatStart(std::string_view chatID) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.pruneLocked();
  // Two turns in one chat would each save their own copy of it.
  if (r.busyLocked(chatID) || r.starting.contains(chatID)) return false;
  r.starting.emplace(chatID);
  return true;
}

void releaseChatStart(std::string_view chatID) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.starting.find(chatID); it != r.starting.end()) r.starting.erase(it);
}

void markTurnEnded(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.turns.find(id); it != r.turns.end()) it->second.ended = Clock::now();
}

void setTurnKeepForTest(std::chrono::milliseconds keep) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.keep = keep;
}

}  // namespace tavrin
