/*
 * Keeps one process-wide status text with the time it was set, and passes each non-empty text on
 * to the turn that the context carries.
 */
#include "agent/upkeep/activity.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "agent/turn.h"
#include "base/clock.h"

namespace tavrin {
namespace {

struct ActivityLine {
  std::mutex mu;
  // Guarded by mu:
  std::string text;
  std::optional<std::chrono::steady_clock::time_point> at;
};

ActivityLine& line() {
  static auto* l = new ActivityLine();
  return *l;
}

}  // namespace

void setActivity(const Context& ctx, const std::string& text) {
  {
    auto& l = line();
    std::lock_guard lock(l.mu);
    l.text = text;
    l.at = steadyNow();
  }
  if (text.empty()) return;
  // The mutex is already released here, so it isn't held while the turn takes the event.
  if (std::shared_ptr<Turn> turn = turnOf(ctx)) {
    Json ev = turnEvent("tool_progress");
    ev["text"] = text;
    turn->send(std::move(ev));
  }
}

std::string currentActivity() {
  auto& l = line();
  std::lock_guard lock(l.mu);
  // At exactly 120 s the text still shows.
  if (!l.at || steadyNow() - *l.at > std::chrono::seconds(120)) return "";
  return l.text;
}

}  // namespace tavrin
