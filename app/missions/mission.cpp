/*
 * Keeps mission records as JSON files and turns each change into a load, an edit in memory and a
 * whole-file write. The public functions take the missions lock and leave the work to loadLocked
 * and saveLocked, which expect it held. Every save first archives old finished tasks, then stamps
 * the time, trims the log and writes. Events go out after the lock is released. A second lock
 * guards the set of files already logged as broken and may be taken while the first is held, never
 * the other way round.
 */
#include "missions/mission.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "base/json_fields.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "missions/books/mission_pace.h"
#include "platform/dir_files.h"
#include "platform/store_io.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {

template <>
struct JsonFields<MLog> {
  static constexpr Field<MLog> kList[] = {
      field<&MLog::time>("time"),
      field<&MLog::text>("text"),
  };
};

// The strings are the stored format, both in the mission file and in archive lines. A renamed
// string makes older files load that field at its default, and a member missing from the table is
// not saved.
template <>
struct JsonFields<MTask> {
  static constexpr Field<MTask> kList[] = {
      field<&MTask::id>("id"),
      field<&MTask::cycle>("cycle"),
      field<&MTask::title>("title"),
      field<&MTask::agent>("agent"),
      field<&MTask::instructions>("instructions"),
      field<&MTask::status>("status"),
      field<&MTask::chat_id>("chat_id", kOmitEmpty),
      field<&MTask::result>("result", kOmitEmpty),
      field<&MTask::started>("started", kOmitEmpty),
      field<&MTask::finished>("finished", kOmitEmpty),
      field<&MTask::attempts>("attempts", kOmitEmpty),
      field<&MTask::tool>("tool", kOmitEmpty),
      field<&MTask::args>("args", kOmitEmpty),
  };
};

template <>
struct JsonFields<Mission> {
  static constexpr Field<Mission> kList[] = {
      field<&Mission::id>("id"),
      field<&Mission::goal>("goal"),
      field<&Mission::name>("name"),
      field<&Mission::status>("status"),
      field<&Mission::autopilot>("autopilot"),
      field<&Mission::pace>("pace"),
      field<&Mission::created>("created"),
      field<&Mission::updated>("updated"),
      field<&Mission::cycle>("cycle"),
      field<&Mission::tasks>("tasks"),
      field<&Mission::log>("log"),
      field<&Mission::summary>("summary"),
      field<&Mission::fails>("fails"),
      field<&Mission::next_at>("next_at", kOmitEmpty),
      field<&Mission::chat>("chat", kOmitEmpty),
      field<&Mission::ideas>("ideas", kOmitEmpty),
  };
};

namespace {

namespace fs = std::filesystem;

// One mission file holds up to 80 tasks of a few KB each and 300 log lines.
constexpr uint64_t kMissionFileLimit = kGrowingFileLimit;

// Over the mission files: each read, each whole save, each removal.
std::mutex& missionsMu() {
  // Allocated once and never freed, so a thread still running while the program exits can still
  // lock it.
  static auto* mu = new std::mutex();
  return *mu;
}

// The files already logged as not decoding, so a listing logs each once.
std::mutex& brokenMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::set<std::string>& brokenLogged() {  // guarded by brokenMu()
  static auto* s = new std::set<std::string>();
  return *s;
}

// The insert decides who logs: only the call that adds the path goes on. The lock is released
// before the log line is written.
void noteBroken(const std::string& path, std::string_view why) {
  {
    std::lock_guard lock(brokenMu());
    if (!brokenLogged().insert(path).second) return;
  }
  logf("[missions] {} does not load ({}); left as it is", path, why);
}

// Forgets the path once it loads, so a file that breaks again later is logged again.
void noteLoaded(const std::string& path) {
  std::lock_guard lock(brokenMu());
  brokenLogged().erase(path);
}

// The id as a file name: its last path element, NUL bytes dropped.
std::string baseID(std::string_view id) {
  // Trailing slashes go first, so "a/b/" gives "b" and not an empty name. Ids that name nothing
  // still give a non-empty result: "" gives "." and "//" gives "/".
  std::string s;
  s.reserve(id.size());
  for (char c : id) {
    if (c != '\0') s += c;
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string missionsDir() { return pathIn({"missions"}); }

std::string archivePath(const std::string& base) {
  return pathIn({"missions", base + "-archive.jsonl"});
}

bool finished(const MTask& t) {
  return t.status == TaskStatus::kDone || t.status == TaskStatus::kFailed ||
         t.status == TaskStatus::kSkipped;
}

// Moves the finished tasks before the newest kArchiveKeep to the archive, one line each; a task
// leaves the record only once its line is written.
void archiveOld(Mission& m) {
  if (m.tasks.size() < kArchiveFrom) return;
  // With 81 tasks the cut is 21: only indexes 0 to 20 may move. Unfinished ones among them stay,
  // so more than 60 can remain. The early return above keeps this subtraction from wrapping below
  // zero.
  const size_t cut = m.tasks.size() - kArchiveKeep;
  // With nothing to move, the archive is not even opened.
  if (std::none_of(m.tasks.begin(), m.tasks.begin() + static_cast<ptrdiff_t>(cut), finished)) {
    return;
  }
  const std::string path = archivePath(baseID(m.id));
  auto f = openLogFile(path, LogStart::kAppend);
  if (!f) {
    logf("[missions] archive of {}: {}", m.id, f.error().message());
    return;
  }
  // With buffering, fwrite could report success and the failure show up only at fclose, after the
  // task had been marked as moved.
  std::setvbuf(*f, nullptr, _IONBF, 0);  // one write per line
  std::vector<bool> moved(m.tasks.size(), false);
  for (size_t i = 0; i < cut; ++i) {
    if (!finished(m.tasks[i])) continue;
    std::string line = toJSON(mtaskToJSON(m.tasks[i])) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), *f) != line.size()) {
      logf("[missions] archive of {}: writing {} failed", m.id, path);
      // Lines written before the failure still count as moved; this task and the later ones stay
      // in the record for another save to try.
      break;
    }
    moved[i] = true;
  }
  std::fclose(*f);
  std::vector<MTask> kept;
  kept.reserve(m.tasks.size());
  for (size_t i = 0; i < m.tasks.size(); ++i) {
    if (!moved[i]) kept.push_back(std::move(m.tasks[i]));
  }
  m.tasks = std::move(kept);
}

void makeFolder(const std::string& dir) {
  std::error_code ec;
  // create_directories returns true only when it made the folder, so the permissions of an
  // existing one are left alone.
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
}

// The caller holds missionsMu, which is not recursive. Only decoding failures are noted as broken;
// a failed read, such as a missing file, is just returned.
Result<Mission> loadLocked(std::string_view id) {
  const std::string path = missionPath(id);
  auto text = readStoredFile(path, kMissionFileLimit);
  if (!text) return fail(text.error());
  auto json = parseJSON(*text);
  if (!json) {
    noteBroken(path, json.error().message());
    return fail(Error::invalid("decoding " + path + ": " + json.error().message()));
  }
  auto m = missionFromJSON(*json);
  if (!m) {
    noteBroken(path, m.error().message());
    return fail(m.error().wrap("decoding " + path));
  }
  noteLoaded(path);
  // The file name wins over any id stored inside the file, so a later save goes back to the same
  // file.
  m->id = baseID(id);
  return m;
}

// The caller holds missionsMu. Archiving comes before the write, so if the write fails, moved
// tasks are still in the old mission file as well as in the archive, rather than in neither.
Result<void> saveLocked(Mission& m) {
  makeFolder(missionsDir());
  archiveOld(m);
  m.updated = missionNow();
  // Drops from the front, where the oldest entries are: with 305 entries the first 5 go.
  if (m.log.size() > kMissionLogKept) {
    m.log.erase(m.log.begin(), m.log.end() - static_cast<ptrdiff_t>(kMissionLogKept));
  }
  auto written = writeJSON(missionPath(m.id), missionToJSON(m));
  if (!written) return fail(written.error().wrap("saving mission " + m.id));
  return {};
}

}  // namespace

void Mission::addLog(std::string text) { log.push_back({missionNow(), std::move(text)}); }

Json mtaskToJSON(const MTask& t) { return fieldsToJSON(t); }
Json missionToJSON(const Mission& m) { return fieldsToJSON(m); }
// An answer built from records read just for it: their texts are moved, not copied.
Json missionToJSON(Mission&& m) { return fieldsToJSONMoved(m); }

Result<Mission> missionFromJSON(const Json& j) {
  // Without this check an array or a number would pass as a mission with every field at its
  // default.
  if (!j.is_object()) return fail(Error::invalid("not a mission object"));
  Mission m;
  fieldsFromJSON(j, m);
  return m;
}

std::string missionPath(std::string_view id) { return pathIn({"missions", baseID(id) + ".json"}); }

Result<Mission> loadMission(std::string_view id) {
  std::lock_guard lock(missionsMu());
  return loadLocked(id);
}

Result<void> saveMission(Mission& m) {
  Result<void> saved;
  {
    std::lock_guard lock(missionsMu());
    // A stored file of this id that does not load is never replaced.
    auto old = loadLocked(m.id);
    // A missing file is the normal case for a new mission. Any other load error refuses the save,
    // a failed read included.
    if (!old && !old.error().is(ErrorCode::kNotFound)) {
      saved = fail(
          ErrorCode::kConflict,
          "saving mission " + m.id + ": the stored file does not load: " + old.error().message());
    } else {
      saved = saveLocked(m);
    }
  }
  if (!saved) {
    logf("[missions] save failed: {}", saved.error().message());
    return saved;
  }
  broadcast("mission", missionToJSON(m));
  return saved;
}

Result<Mission> updateMissionIf(std::string_view id, const std::function<bool(Mission&)>& change) {
  Result<Mission> m;
  bool changed = false;
  {
    std::lock_guard lock(missionsMu());
    m = loadLocked(id);
    if (!m) return m;
    // Runs once, on the fresh record. When it returns false, any edits it made anyway are not
    // saved but still show in the returned record.
    changed = change(*m);
    if (changed) {
      if (auto saved = saveLocked(*m); !saved) {
        logf("[missions] save failed: {}", saved.error().message());
        return fail(saved.error());
      }
    }
  }
  if (changed) broadcast("mission", missionToJSON(*m));
  return m;
}

Result<Mission> updateMission(std::string_view id, const std::function<void(Mission&)>& change) {
  return updateMissionIf(id, [&](Mission& m) {
    change(m);
    return true;
  });
}

Result<void> removeMission(std::string_view id) {
  std::lock_guard lock(missionsMu());
  const std::string path = missionPath(id);
  std::error_code ec;
  // A missing file is no error to remove: it returns false with `ec` clear, which is why the two
  // cases are told apart below.
  bool removed = fs::remove(path, ec);
  if (ec) return fail(Error::io("removing " + path + ": " + ec.message()));
  if (!removed) return fail(Error::notFound("mission not found"));
  return {};
}

// The lock is taken per file inside loadMission, not over the whole listing, so a mission removed
// meanwhile is just left out. Must not be called with missionsMu held.
std::vector<Mission> listMissions() {
  std::vector<Mission> out;
  auto files = listRegularFiles(missionsDir());
  if (!files) return out;
  for (const DirFile& f : *files) {
    constexpr std::string_view kExt = ".json";
    // Archives end in ".jsonl" and so fail this test; a file named just ".json" has no id and is
    // skipped too.
    if (f.name.size() <= kExt.size() || !f.name.ends_with(kExt)) continue;
    auto m = loadMission(std::string_view(f.name).substr(0, f.name.size() - kExt.size()));
    if (m) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Mission& a, const Mission& b) { return a.updated > b.updated; });
  return out;
}

// Reads every mission file from disk on each call.
bool hasActiveAutopilot() {
  for (const Mission& m : listMissions()) {
    if (m.autopilot &&
        (m.status == MissionStatus::kRunning || m.status == MissionStatus::kPlanning))
      return true;
  }
  return false;
}

// The match is exact, so an empty `tool` would match open tasks that call no tool.
bool hasOpenMove(const Mission& m, std::string_view tool) {
  return std::any_of(m.tasks.begin(), m.tasks.end(), [&](const MTask& t) {
    return t.tool == tool && (t.status == TaskStatus::kTodo || t.status == TaskStatus::kDoing ||
                              t.status == TaskStatus::kWaiting);
  });
}

std::string slugify(std::string_view text) {
  constexpr size_t kMax = 32;
  std::string lower = lowerCase(text);
  std::string out;
  out.reserve(std::min(lower.size(), size_t{64}));
  bool dash = false;
  // A dash is only remembered here and written before the next kept character, so runs collapse
  // and none leads: "Hello, World!" gives "hello-world". Bytes of non-ASCII characters count as
  // separators.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
      // 31 letters, a space and a letter make 33 bytes; the cut to 32 leaves a final "-", which is
      // then trimmed, giving 31.
      if (out.size() > kMax) break;  // enough to know the cut
    } else {
      dash = true;
    }
  }
  // Leading and trailing "-" never got in; a cut may leave one at the end.
  if (out.size() > kMax) out.resize(kMax);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "mission" : out;
}

void resetMissionStoreForTest() {
  std::lock_guard lock(brokenMu());
  brokenLogged().clear();
}

}  // namespace tavrin
