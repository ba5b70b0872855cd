/*
 * Keeps one activity text for the whole process, which each call to setActivity replaces and
 * currentActivity reads under the same mutex.
 */
#include "missions/activity.h"

#include <chrono>
#include <mutex>
#include <optional>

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

void setActivity(const Context&, const std::string& text) {
  auto& l = line();
  std::lock_guard lock(l.mu);
  l.text = text;
  l.at = std::chrono::steady_clock::now();
}

std::string currentActivity() {
  auto& l = line();
  std::lock_guard lock(l.mu);
  // Text expires after 120 seconds; the steady clock keeps changes of the system time from
  // altering that.
  if (!l.at || std::chrono::steady_clock::now() - *l.at > std::chrono::seconds(120)) return "";
  return l.text;
}

}  // namespace tavrin
