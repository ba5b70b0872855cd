// Making missions (from the panel or a tool, and for a launched business) and the phone's bulk
// pause and resume.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "missions/books/mission_pace.h"
#include "missions/mission.h"
#include "platform/fs.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The three placeholders are title, goal and start time, in that order. Both headers go through
// fmt::runtime, so a missing argument is not caught by the compiler: it throws fmt::format_error
// at run time.
constexpr const char* kNotebookHeader =
    "# {}\n\nGoal: {}\nStarted: {}\n\nThis notebook is Tavrin's working memory for the mission: "
    "findings, decisions, numbers, links, next ideas.\n\n## Notes\n";
constexpr const char* kBusinessNotebookHeader =
    "# {}\n\nGoal: {}\nStarted: {}\n\nTavrin's working memory for this business: findings, "
    "decisions, numbers, links, next ideas.\n\n## Notes\n";

// Something (a file, a folder, a link) is at `p`.
bool taken(const fs::path& p) {
  // symlink_status does not follow links, so a link to nowhere counts as taken. So does a path
  // that can't be examined, because only a clear "not found" frees the name.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Makes one level only, so the parent must exist. create_directory returns false for a folder that
// is already there, which keeps its own mode, while the last check still reports it as usable. A
// plain file at `dir` gives false.
bool makeFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  return fs::is_directory(dir, ec);
}

// A failed write is only logged: the mission goes on without its notebook.
void writeNotebook(const fs::path& dir, const std::string& text) {
  auto written = writeFileAtomic((dir / "NOTEBOOK.md").string(), text, 0644);
  if (!written) logf("[missions] notebook: {}", written.error().message());
}

// One plain path element: no folder is ever made outside Projects.
bool plainName(std::string_view name) {
  // The length 2 is needed to put the NUL into the search set, as the literal would otherwise end
  // at it. A NUL in a name would cut the path short in system calls.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// `pace` is taken as given when not empty, without a check against known words. Cycle and tasks
// stay at their defaults for the caller to fill.
Mission newMission(std::string_view goal, bool autopilot, std::string_view pace) {
  Mission m;
  m.id = newID();
  m.goal = std::string(trimSpace(goal));
  m.status = MissionStatus::kPlanning;
  m.autopilot = autopilot;
  m.pace = pace.empty() ? "steady" : std::string(pace);
  m.created = missionNow();
  return m;
}

void wakeWorker() { (void)missionWake().trySend(true); }

}  // namespace

// The slug is the folder name, with the id's first four characters added when it is taken: id
// "0123…" turns "sell-shirts" into "sell-shirts-0123". A folder that can't be made does not stop
// the mission, but a failed save does, and the folder then stays behind.
Result<Mission> createMission(std::string_view goal, bool autopilot, std::string_view pace) {
  Mission m = newMission(goal, autopilot, pace);
  m.name = slugify(m.goal);
  const fs::path root = projectsRoot();
  if (taken(root / m.name)) m.name += "-" + m.id.substr(0, 4);
  const fs::path dir = root / m.name;
  if (makeFolder(dir)) {
    writeNotebook(dir, fmt::format(fmt::runtime(kNotebookHeader), m.goal, m.goal,
                                   notebookTime(missionNow())));
  } else {
    logf("[missions] could not make the project folder {}", dir.string());
  }
  // Logged before the save so that the entry is in the stored file. The worker is woken after it,
  // when there is a mission on disk to find.
  m.logf("Mission created. Project folder: Projects/{}", m.name);
  if (auto saved = saveMission(m); !saved) return fail(saved.error());
  wakeWorker();
  return m;
}

Result<Mission> createMissionIn(std::string_view goal, std::string_view project, bool autopilot,
                                std::string_view pace, std::string_view chatID,
                                std::vector<MTask> tasks) {
  // Checked before anything is touched, so a refused name leaves no folder, mission, event or
  // message.
  if (!plainName(project)) return fail(Error::invalid("invalid project name"));
  Mission m = newMission(goal, autopilot, pace);
  m.name = std::string(project);
  m.chat = std::string(chatID);
  const fs::path dir = fs::path(projectsRoot()) / m.name;
  if (makeFolder(dir)) {
    // An existing business may already have notes, and writeNotebook would replace them.
    if (!taken(dir / "NOTEBOOK.md")) {
      writeNotebook(dir, fmt::format(fmt::runtime(kBusinessNotebookHeader), m.name, m.goal,
                                     notebookTime(missionNow())));
    }
  } else {
    logf("[missions] could not make the project folder {}", dir.string());
  }
  // Counted now because `tasks` is moved from below, and the count is needed again after the save.
  const size_t taskCount = tasks.size();
  if (taskCount > 0) {
    // Ready tasks make planning needless, so the mission starts as running in cycle 1. Without
    // tasks it stays in planning, with its cycle untouched.
    m.cycle = 1;
    m.tasks = std::move(tasks);
    m.status = MissionStatus::kRunning;
    m.summary = "Launch cycle: pricing, content, more products, go live.";
  }
  m.logf("Zivudirad mission created for Projects/{}", m.name);
  if (auto saved = saveMission(m); !saved) return fail(saved.error());
  // Told only once the mission is on disk.
  if (taskCount > 0) {
    textOwner(
        fmt::format("🚀 Zivudirad started for {}\nFirst moves: {} tasks (pricing, launch "
                    "content, new products, publishing — I'll ask before going live).",
                    m.name, taskCount));
  }
  broadcast("missions", true);
  wakeWorker();
  return m;
}

// Any other word changes nothing and returns 0, though the worker is still woken.
int setAllMissions(std::string_view status) {
  const bool pause = status == "paused";
  const bool resume = status == "running";
  int changed = 0;
  if (pause || resume) {
    for (const Mission& listed : listMissions()) {
      bool did = false;
      // The list is a snapshot, so the status is tested again here on the mission as it is at the
      // update. `did` tells a real change from a callback that declined.
      auto r = updateMissionIf(listed.id, [&](Mission& m) {
        if (pause) {
          if (m.status != MissionStatus::kRunning && m.status != MissionStatus::kPlanning)
            return false;
          m.status = MissionStatus::kPaused;
        } else {
          if (m.status != MissionStatus::kPaused) return false;
          bool open = std::any_of(m.tasks.begin(), m.tasks.end(), [](const MTask& t) {
            return t.status == TaskStatus::kTodo || t.status == TaskStatus::kDoing;
          });
          m.status = open ? MissionStatus::kRunning : MissionStatus::kPlanning;
        }
        m.logf("Status → {}", m.status.text());
        did = true;
        return true;
      });
      // A mission removed meanwhile, or one whose save failed (logged), is not counted.
      if (r && did) ++changed;
    }
  }
  // Comes after the loop, so the pauses are stored before the current work is interrupted.
  if (pause) preemptMission();
  wakeWorker();
  return changed;
}

}  // namespace tavrin
