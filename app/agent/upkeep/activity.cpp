#include "agent/upkeep/activity.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "agent/turn/turn.h"

namespace tavrin {
namespace {

struct ActivityLine {
  std::mutex mu;
  // Guarded by mu:
  std::string text;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

ActivityLine& line() {
  static auto* l = new ActivityLine();
  return *l;
}

std::chrono::steady_clock::time_point now(const ActivityLine& l) {
  return l.clock ? l.clock() : std::chrono::steady_clock::now();
}

}  // namespace

void setActivity(const Context& ctx, const std::string& text) {
  {
    auto& l = line();
    std::lock_guard lock(l.mu);
    l.text = text;
    l.at = now(l);
  }
  if (text.empty()) return;
  if (std::shared_ptr<Turn> turn = turnOf(ctx)) {
    Json ev = turnEvent("tool_progress");
    ev["text"] = text;
    turn->send(std::move(ev));
  }
}

std::string currentActivity() {
  auto& l = line();
  std::lock_guard lock(l.mu);
  if (!l.at || now(l) - *l.at > std::chrono::seconds(120)) return "";
  return l.text;
}

void setActivityClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& l = line();
  std::lock_guard lock(l.mu);
  l.clock = std::move(now);
}

}  // namespace tavrin
