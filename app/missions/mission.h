// Stored background missions (missions/<id>.json). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

struct Mission {
  std::string id;
  std::string goal;
  std::string name;
  std::string status;  // "planning", "running", "paused", "stopped" or "done"
  bool autopilot = false;
  std::string chat;     // the chat the mission reports to
  int64_t updated = 0;  // Unix seconds
};

// Every stored mission, newest change first; unreadable files are skipped. Never fails.
std::vector<Mission> listMissions();

// True when at least one mission runs on autopilot with the status "running" or "planning".
bool hasActiveAutopilot();

}  // namespace tavrin
