// Reading a turn's events in tests. Tests only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/turn.h"
#include "base/json.h"

namespace tavrin {

// Every event of the turn until its channel closes (after "done").
inline std::vector<Json> readAllEvents(Turn& turn) {
  std::vector<Json> out;
  while (std::optional<Json> ev = turn.events().recv()) out.push_back(std::move(*ev));
  return out;
}

// The events queued now, without waiting.
inline std::vector<Json> queuedEvents(Turn& turn) {
  std::vector<Json> out;
  while (std::optional<Json> ev = turn.events().tryRecv()) out.push_back(std::move(*ev));
  return out;
}

inline std::vector<Json> eventsOfType(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const Json& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

inline std::vector<std::string> eventTypes(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.value("type", ""));
  return out;
}

}  // namespace tavrin
