// The mission store: background missions, one JSON file each (missions/<id>.json in the data
// directory), their records Mission, MTask and MLog, and the ways missions are made, listed,
// changed and removed.
//
// Every reader goes through loadMission or listMissions; every writer of a stored mission through
// updateMission (or updateMissionIf), which loads, changes and saves it as one step under the
// missions lock, so concurrent writers (routes, phone, worker, planner, task runner, approvals,
// the owner's ideas) never lose each other's change and no writer brings a removed mission back.
// saveMission writes a whole record the caller holds (a new mission). Each save broadcasts the
// event "mission" with the whole record, after the lock is released and only when the file was
// written. A mission file that does not load is never written over and never listed (logged
// once per file).
//
// Records are written with members in their declared order (two-space indent); optional members
// are left out as noted. Decoding matches member names without regard to ASCII case, ignores
// unknown members and leaves a wrongly typed member at its default.
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace tavrin {

// One timestamped line: a mission log entry or an owner's idea.
struct MLog {
  int64_t time = 0;  // Unix seconds
  std::string text;
};

// Where a task stands.
enum class TaskStatus { kTodo, kDoing, kWaiting, kDone, kFailed, kSkipped };

template <>
struct JsonWords<TaskStatus> {
  static constexpr WordName<TaskStatus> kList[] = {
      {TaskStatus::kTodo, "todo"},       {TaskStatus::kDoing, "doing"},
      {TaskStatus::kWaiting, "waiting"}, {TaskStatus::kDone, "done"},
      {TaskStatus::kFailed, "failed"},   {TaskStatus::kSkipped, "skipped"},
  };
};

// Where a mission stands.
enum class MissionStatus { kPlanning, kRunning, kPaused, kStopped, kDone };

template <>
struct JsonWords<MissionStatus> {
  static constexpr WordName<MissionStatus> kList[] = {
      {MissionStatus::kPlanning, "planning"}, {MissionStatus::kRunning, "running"},
      {MissionStatus::kPaused, "paused"},     {MissionStatus::kStopped, "stopped"},
      {MissionStatus::kDone, "done"},
  };
};

struct MTask {
  std::string id;
  int64_t cycle = 0;
  std::string title;
  std::string agent;         // "core", "developer", "researcher", "designer", "marketer", ...
  std::string instructions;  // for an agent with no other context
  Word<TaskStatus> status;   // a word of another version is kept as it is
  std::string chat_id;       // when not empty: the chat the agent works in
  std::string result;        // when not empty: at most 4000 bytes plus the cut note
  int64_t started = 0;       // when not 0
  int64_t finished = 0;      // when not 0
  int64_t attempts = 0;      // when not 0
  std::string tool;          // when not empty: the tool a move task calls directly
  std::string args;          // when not empty: the move's arguments as compact JSON text
};

struct Mission {
  std::string id;      // 16 hex digits; also the file name
  std::string goal;    // trimmed
  std::string name;    // the project folder Projects/<name>
  Word<MissionStatus> status;  // a word of another version is kept as it is
  bool autopilot = false;
  std::string pace;          // "steady", "gentle" or "nonstop"; anything else paces as "steady"
  int64_t created = 0;       // Unix seconds
  int64_t updated = 0;       // Unix seconds; set by every save
  int64_t cycle = 0;         // the cycle planned last; 0 before the first plan
  std::vector<MTask> tasks;  // oldest first; always written (an empty list when none)
  std::vector<MLog> log;     // oldest first, the newest 300 kept by every save; always written
  std::string summary;
  int64_t fails = 0;        // failures in a row
  int64_t next_at = 0;      // when not 0: not taken up before this Unix second
  std::string chat;         // when not empty: the chat the mission reports to
  std::vector<MLog> ideas;  // when not empty: the owner's ideas, oldest first

  // Appends a log entry stamped now; does not save. Words that are not the program's own (a
  // task's title, a plan's summary, what went wrong) go in through isolateText, so they cannot
  // reorder the line around them; files of older versions hold them bare.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    addLog(fmt::format(format, std::forward<Args>(args)...));
  }
  void addLog(std::string text);
};

inline constexpr size_t kMissionLogKept = 300;
// From this many tasks on, a save archives the finished ones before the newest kArchiveKeep.
inline constexpr size_t kArchiveFrom = 81;
inline constexpr size_t kArchiveKeep = 60;

Json mtaskToJSON(const MTask& t);
Json missionToJSON(const Mission& m);
Json missionToJSON(Mission&& m);  // the same, its texts moved out
// Decodes an object; anything else is an error. Missing or null `tasks`/`log` are empty lists.
[[nodiscard]] Result<Mission> missionFromJSON(const Json& j);

// missions/<id>.json under the data directory, with the id reduced to its last path element
// ("../x" and "a/b" name missions/x.json and missions/b.json) and NUL bytes dropped.
std::string missionPath(std::string_view id);

// Reads and decodes the mission file, under the missions lock. The record's id is the file's
// (the last path element of `id`). Errors: kNotFound when there is no such file; the read error;
// kInvalidArgument for a file that does not decode.
[[nodiscard]] Result<Mission> loadMission(std::string_view id);

// Saves the whole record under the missions lock: tasks archived (from 81 tasks on, the finished
// ones before the newest 60 go to missions/<id>-archive.jsonl, one compact line each, created
// 0644; none moves when the archive cannot be opened, and a task leaves the record only once its
// line is written), `updated` set to now, the log cut to its newest 300, the folder made, the
// file written atomically. The changes are made on `m`. Then broadcasts "mission" with the record.
// Errors: the write error (logged as "[missions] save failed: ..."; no event is sent); a stored
// file of that id that exists but does not load is never replaced (kConflict).
[[nodiscard]] Result<void> saveMission(Mission& m);

// Loads the mission, applies `change` and saves it as saveMission does, all under the missions
// lock; the event goes out after the lock is released. Returns the saved record.
// Errors: those of loadMission (then `change` is not called) and the write error (the stored file
// is then unchanged and no event is sent).
// REQUIRES: `change` only edits the record in memory: it must not call the mission store or any
// other area, nor wait on anything, as it runs under the missions lock; it must keep the id.
[[nodiscard]] Result<Mission> updateMission(std::string_view id,
                                            const std::function<void(Mission&)>& change);
// The same, but `change` returns whether it changed anything: false writes nothing, sends no
// event and returns the record as loaded.
[[nodiscard]] Result<Mission> updateMissionIf(std::string_view id,
                                              const std::function<bool(Mission&)>& change);

// Removes the mission file under the missions lock (the archive and the project folder stay).
// Errors: kNotFound when there is no such file; the removal error.
[[nodiscard]] Result<void> removeMission(std::string_view id);

// Every stored mission, newest `updated` first (ties in no fixed order). Each "<id>.json" entry of
// the missions folder (id not empty) is loaded fresh; files that do not load are left out. A
// missing or unreadable folder gives an empty list. Never fails.
std::vector<Mission> listMissions();

// True when at least one mission runs on autopilot with the status "running" or "planning".
bool hasActiveAutopilot();

// True when one of the mission's tasks calls `tool` and is still open ("todo", "doing" or
// "waiting").
bool hasOpenMove(const Mission& m, std::string_view tool);

// Lower-cased, each run of characters other than a-z and 0-9 turned into "-", "-" trimmed at both
// ends; over 32 bytes it is cut to 32 and trimmed again; "mission" when nothing is left.
std::string slugify(std::string_view text);

// A new mission from the Missions panel or the start_mission tool: status "planning", pace
// "steady" when empty, its project folder Projects/<slug of the goal> (the slug, "-" and the
// id's first 4 characters when that name is taken) made with NOTEBOOK.md's header (failures there
// are ignored), the log line "Mission created. Project folder: Projects/<name>", saved; the
// mission worker is woken without blocking. Errors: the save's.
[[nodiscard]] Result<Mission> createMission(std::string_view goal, bool autopilot,
                                            std::string_view pace);

// A new mission for the existing project folder `project` (the business launch): named exactly
// `project`; the folder made and NOTEBOOK.md's header written when it has none. With tasks: cycle
// 1, the tasks as its first cycle, status "running", the launch summary, and once saved the owner
// is texted the launch notice. Logs "Zivudirad mission created for Projects/<project>", saves,
// broadcasts "missions" with true and wakes the worker.
// Errors: kInvalidArgument "invalid project name" for a name that is not one plain path element
// (empty, ".", "..", or holding "/" or a NUL byte): nothing is made; the save's error.
[[nodiscard]] Result<Mission> createMissionIn(std::string_view goal, std::string_view project,
                                              bool autopilot, std::string_view pace,
                                              std::string_view chatID, std::vector<MTask> tasks);

// Bulk pause ("paused": running and planning missions) or resume ("running": paused missions, or
// "planning" when no task is "todo" or "doing"); any other status changes nothing. Each changed
// mission logs "Status → <new status>" and is saved. With "paused" the running mission work is
// preempted. Wakes the worker; returns how many missions changed.
int setAllMissions(std::string_view status);

// Tests: forget which broken mission files were logged.
void resetMissionStoreForTest();

}  // namespace tavrin
