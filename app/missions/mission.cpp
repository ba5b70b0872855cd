#include "missions/mission.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "missions/books/mission_pace.h"
#include "platform/dir_files.h"
#include "platform/store_io.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// One mission file holds up to 80 tasks of a few KB each and 300 log lines.
constexpr uint64_t kMissionFileLimit = kGrowingFileLimit;

// Over the mission files: each read, each whole save, each removal.
std::mutex& missionsMu() {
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

void noteBroken(const std::string& path, std::string_view why) {
  {
    std::lock_guard lock(brokenMu());
    if (!brokenLogged().insert(path).second) return;
  }
  logf("[missions] {} does not load ({}); left as it is", path, why);
}

void noteLoaded(const std::string& path) {
  std::lock_guard lock(brokenMu());
  brokenLogged().erase(path);
}

// The id as a file name: its last path element, NUL bytes dropped.
std::string baseID(std::string_view id) {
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

Json logToJSON(const std::vector<MLog>& log) {
  Json a = Json::array();
  for (const MLog& l : log) {
    Json j = Json::object();
    j["time"] = l.time;
    j["text"] = l.text;
    a.push_back(std::move(j));
  }
  return a;
}

std::vector<MLog> logFromJSON(const Json& obj, std::string_view name) {
  std::vector<MLog> out;
  forEachObject(obj, name, [&](const Json& e) {
    MLog l;
    readInt(e, "time", l.time);
    readString(e, "text", l.text);
    out.push_back(std::move(l));
  });
  return out;
}

MTask mtaskFromJSON(const Json& e) {
  MTask t;
  readString(e, "id", t.id);
  readInt(e, "cycle", t.cycle);
  readString(e, "title", t.title);
  readString(e, "agent", t.agent);
  readString(e, "instructions", t.instructions);
  readString(e, "status", t.status);
  readString(e, "chat_id", t.chat_id);
  readString(e, "result", t.result);
  readInt(e, "started", t.started);
  readInt(e, "finished", t.finished);
  readInt(e, "attempts", t.attempts);
  readString(e, "tool", t.tool);
  readString(e, "args", t.args);
  return t;
}

bool finished(const MTask& t) {
  return t.status == "done" || t.status == "failed" || t.status == "skipped";
}

// Moves the finished tasks before the newest kArchiveKeep to the archive, one line each; a task
// leaves the record only once its line is written.
void archiveOld(Mission& m) {
  if (m.tasks.size() < kArchiveFrom) return;
  const size_t cut = m.tasks.size() - kArchiveKeep;
  if (std::none_of(m.tasks.begin(), m.tasks.begin() + static_cast<ptrdiff_t>(cut), finished)) {
    return;
  }
  const std::string path = archivePath(baseID(m.id));
  auto f = openLogFile(path, LogStart::kAppend);
  if (!f) {
    logf("[missions] archive of {}: {}", m.id, f.error().message());
    return;
  }
  std::setvbuf(*f, nullptr, _IONBF, 0);  // one write per line
  std::vector<bool> moved(m.tasks.size(), false);
  for (size_t i = 0; i < cut; ++i) {
    if (!finished(m.tasks[i])) continue;
    std::string line = toJSON(mtaskToJSON(m.tasks[i])) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), *f) != line.size()) {
      logf("[missions] archive of {}: writing {} failed", m.id, path);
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
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
}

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
  m->id = baseID(id);
  return m;
}

Result<void> saveLocked(Mission& m) {
  makeFolder(missionsDir());
  archiveOld(m);
  m.updated = missionNow();
  if (m.log.size() > kMissionLogKept) {
    m.log.erase(m.log.begin(), m.log.end() - static_cast<ptrdiff_t>(kMissionLogKept));
  }
  auto written = writeJSON(missionPath(m.id), missionToJSON(m));
  if (!written) return fail(written.error().wrap("saving mission " + m.id));
  return {};
}

}  // namespace

void Mission::addLog(std::string text) { log.push_back({missionNow(), std::move(text)}); }

namespace {

// One writer for both forms: from a kept record its texts are copied, from one given up (an
// answer built from records read just for it) they are moved.
template <class Task>
Json taskJSON(Task&& t) {
  Json j = Json::object();
  j["id"] = std::forward<Task>(t).id;
  j["cycle"] = t.cycle;
  j["title"] = std::forward<Task>(t).title;
  j["agent"] = std::forward<Task>(t).agent;
  j["instructions"] = std::forward<Task>(t).instructions;
  j["status"] = std::forward<Task>(t).status;
  if (!t.chat_id.empty()) j["chat_id"] = std::forward<Task>(t).chat_id;
  if (!t.result.empty()) j["result"] = std::forward<Task>(t).result;
  if (t.started != 0) j["started"] = t.started;
  if (t.finished != 0) j["finished"] = t.finished;
  if (t.attempts != 0) j["attempts"] = t.attempts;
  if (!t.tool.empty()) j["tool"] = std::forward<Task>(t).tool;
  if (!t.args.empty()) j["args"] = std::forward<Task>(t).args;
  return j;
}

template <class Record>
Json missionJSON(Record&& m) {
  Json j = Json::object();
  j["id"] = std::forward<Record>(m).id;
  j["goal"] = std::forward<Record>(m).goal;
  j["name"] = std::forward<Record>(m).name;
  j["status"] = std::forward<Record>(m).status;
  j["autopilot"] = m.autopilot;
  j["pace"] = std::forward<Record>(m).pace;
  j["created"] = m.created;
  j["updated"] = m.updated;
  j["cycle"] = m.cycle;
  Json tasks = Json::array();
  for (auto& t : m.tasks) {
    if constexpr (std::is_lvalue_reference_v<Record>) {
      tasks.push_back(taskJSON(std::as_const(t)));
    } else {
      tasks.push_back(taskJSON(std::move(t)));
    }
  }
  j["tasks"] = std::move(tasks);
  j["log"] = logToJSON(m.log);
  j["summary"] = std::forward<Record>(m).summary;
  j["fails"] = m.fails;
  if (m.next_at != 0) j["next_at"] = m.next_at;
  if (!m.chat.empty()) j["chat"] = std::forward<Record>(m).chat;
  if (!m.ideas.empty()) j["ideas"] = logToJSON(m.ideas);
  return j;
}

}  // namespace

Json mtaskToJSON(const MTask& t) { return taskJSON(t); }
Json missionToJSON(const Mission& m) { return missionJSON(m); }
Json missionToJSON(Mission&& m) { return missionJSON(std::move(m)); }

Result<Mission> missionFromJSON(const Json& j) {
  if (!j.is_object()) return fail(Error::invalid("not a mission object"));
  Mission m;
  readString(j, "id", m.id);
  readString(j, "goal", m.goal);
  readString(j, "name", m.name);
  readString(j, "status", m.status);
  readBool(j, "autopilot", m.autopilot);
  readString(j, "pace", m.pace);
  readInt(j, "created", m.created);
  readInt(j, "updated", m.updated);
  readInt(j, "cycle", m.cycle);
  forEachObject(j, "tasks", [&](const Json& e) { m.tasks.push_back(mtaskFromJSON(e)); });
  m.log = logFromJSON(j, "log");
  readString(j, "summary", m.summary);
  readInt(j, "fails", m.fails);
  readInt(j, "next_at", m.next_at);
  readString(j, "chat", m.chat);
  m.ideas = logFromJSON(j, "ideas");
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
  bool removed = fs::remove(path, ec);
  if (ec) return fail(Error::io("removing " + path + ": " + ec.message()));
  if (!removed) return fail(Error::notFound("mission not found"));
  return {};
}

std::vector<Mission> listMissions() {
  std::vector<Mission> out;
  auto files = listRegularFiles(missionsDir());
  if (!files) return out;
  for (const DirFile& f : *files) {
    constexpr std::string_view kExt = ".json";
    if (f.name.size() <= kExt.size() || !f.name.ends_with(kExt)) continue;
    auto m = loadMission(std::string_view(f.name).substr(0, f.name.size() - kExt.size()));
    if (m) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Mission& a, const Mission& b) { return a.updated > b.updated; });
  return out;
}

bool hasActiveAutopilot() {
  for (const Mission& m : listMissions()) {
    if (m.autopilot && (m.status == "running" || m.status == "planning")) return true;
  }
  return false;
}

bool hasOpenMove(const Mission& m, std::string_view tool) {
  return std::any_of(m.tasks.begin(), m.tasks.end(), [&](const MTask& t) {
    return t.tool == tool && (t.status == "todo" || t.status == "doing" || t.status == "waiting");
  });
}

std::string slugify(std::string_view text) {
  constexpr size_t kMax = 32;
  std::string lower = lowerCase(text);
  std::string out;
  out.reserve(std::min(lower.size(), size_t{64}));
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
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
