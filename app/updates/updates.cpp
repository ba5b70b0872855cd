/*
 * Asks the cloud for a newer release and for team news, installs the release over our own
 * executable, saves signed news files and restarts into the new program. The two checks turn JSON
 * into structs, keep them in one process-wide TeamState and broadcast an event; teamJSON and
 * saveNewsFile read that state later. updateLoop repeats both checks. newsMu is held for work in
 * memory, while network, disk and hook calls run outside it. Process-level actions go through
 * hooks that tests can replace.
 */
#include "updates/updates.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/guarded.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/thread_start.h"
#include "http/event_hub.h"
#include "platform/dir_files.h"
#include "platform/fs.h"
#include "platform/open_path.h"
#include "platform/temp_file.h"
#include "platform/user_dirs.h"
#include "store/data_dir.h"
#include "updates/copies.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileGone = "That file isn't available anymore.";
// The name of the temporary update files, before their random part.
constexpr std::string_view kUpdateFilePrefix = "tavrin-update";

// Allocated once and not freed, so a detached thread can still read the pace while the process is
// exiting.
Guarded<UpdatePace>& paceSlot() {
  static auto* p = new Guarded<UpdatePace>();
  return *p;
}

std::mutex hooksMu;
// Call with hooksMu held.
UpdateHooks& hooksLocked() {
  static auto* h = new UpdateHooks();  // never freed
  return *h;
}

// The hooks with every empty member filled with its default.
UpdateHooks hooks() {
  UpdateHooks h;
  {
    // The caller gets its own copy, so a later setUpdateHooks doesn't alter a check already under
    // way, and no hook runs with hooksMu held.
    std::lock_guard lock(hooksMu);
    h = hooksLocked();
  }
  // An empty address means there is no cloud: both checks then return without a request.
  if (!h.cloudURL) h.cloudURL = [] { return std::string(); };
  if (!h.releasePortFile) h.releasePortFile = [] {};
  if (!h.exePath) h.exePath = [] { return ownExePath(); };
  if (!h.upgradeCopies) h.upgradeCopies = [] { oneTavrin(); };
  if (!h.launch) h.launch = [](const std::vector<std::string>& argv) { launchDetached(argv); };
  if (!h.quitThen) h.quitThen = [](std::function<void()> after) { requestQuitThen(after); };
  if (!h.openFolder) h.openFolder = [](const std::string& path) { openPath(path); };
  return h;
}

// The news lock and what it guards.
std::mutex newsMu;
struct TeamState {
  std::optional<ReleaseInfo> releaseReady;        // installed in this run, waiting for a restart
  // Nullopt before the first list and again after an answer without a "news" array; an empty
  // vector means the service listed nothing.
  std::optional<std::vector<NewsItem>> newsList;  // the last list fetched
  bool updateRunning = false;                     // an install is under way
};
// Call with newsMu held, and don't use the reference after releasing it.
TeamState& teamLocked() {
  static auto* t = new TeamState();  // never freed
  return *t;
}

ReleaseInfo releaseFromJSON(const Json& j) {
  ReleaseInfo r;
  readString(j, "version", r.version);
  readString(j, "notes", r.notes);
  // The file's members lie beside version and notes in the same object, not in a nested one;
  // releaseToJSON writes the same flat shape.
  r.file = signedFileFromJSON(j);
  return r;
}

Json releaseToJSON(const ReleaseInfo& r) {
  Json o = Json::object();
  o["version"] = r.version;
  o["notes"] = r.notes;
  putSignedFile(o, r.file);
  return o;
}

NewsItem newsFromJSON(const Json& j) {
  NewsItem n;
  readString(j, "id", n.id);
  readString(j, "title", n.title);
  readString(j, "message", n.message);
  forEachObject(j, "files", [&](const Json& f) { n.files.push_back(signedFileFromJSON(f)); });
  readInt(j, "at", n.at);
  return n;
}

Json newsToJSON(const NewsItem& n) {
  Json o = Json::object();
  o["id"] = n.id;
  o["title"] = n.title;
  o["message"] = n.message;
  Json files = Json::array();
  for (const SignedFile& f : n.files) {
    Json jf = Json::object();
    putSignedFile(jf, f);
    files.push_back(std::move(jf));
  }
  o["files"] = std::move(files);
  o["at"] = n.at;
  return o;
}

Json newsListToJSON(const std::optional<std::vector<NewsItem>>& list) {
  // Null and [] are kept apart, so a client can tell "not fetched" from "nothing there".
  if (!list) return nullptr;
  Json a = Json::array();
  for (const NewsItem& n : *list) a.push_back(newsToJSON(n));
  return a;
}

// The install itself: fetch, check the version in a private temporary file, replace.
Result<void> install(const Context& ctx, const std::string& base, const ReleaseInfo& rel,
                     const UpdateHooks& h) {
  // The signed text contains the version, so a signature made for 9.0.0 doesn't pass when the same
  // file is offered as 9.1.0.
  auto bytes = fetchSigned(ctx, base, updateSignedText(rel.version, rel.file), rel.file);
  if (!bytes) return fail(bytes.error());
  // Mode 0700 keeps the file to its owner. If the process dies before the removal below, the
  // prefix lets removeStaleUpdateFiles find the leftover.
  auto tmp = writeTempFile(dataDir(), kUpdateFilePrefix, *bytes, 0700);
  if (!tmp) return fail(tmp.error());
  std::optional<std::string> version = exeTavrinVersion(*tmp);
  // Removed before the result is looked at, so the refusals below leave no file behind. The
  // install itself uses the bytes in memory.
  std::remove(tmp->c_str());
  // The file must itself report the announced version: one offered as 9.0.0 that reports 8.0.0, or
  // nothing, is refused with our executable untouched.
  if (!version || *version != rel.version) {
    return fail(Error::invalid("the update file isn't Tavrin " + rel.version));
  }
  std::string exe = h.exePath();
  if (exe.empty()) return fail(Error::notFound("can't find Tavrin's own executable"));
  return replaceExe(exe, *bytes);
}

// Runs `fn` in a detached thread; with no thread to spare it runs here.
void runDetached(std::function<void()> fn) {
  try {
    startThread([fn] { fn(); }).detach();
  } catch (const std::system_error&) {
    // The work isn't lost when no thread can be started, but the caller then waits for it,
    // including the launch delay of a restart.
    fn();
  }
}

}  // namespace

UpdatePace updatePace() { return paceSlot().get(); }

void setUpdatePaceForTest(const UpdatePace& pace) { paceSlot().set(pace); }

// Replaces the whole set: a member left empty returns to its default instead of keeping the
// previous hook.
void setUpdateHooks(UpdateHooks h) {
  std::lock_guard lock(hooksMu);
  hooksLocked() = std::move(h);
}

// Returns the version just installed. An empty string covers no cloud, nothing newer, an install
// already running, and a version already installed in this run.
Result<std::string> checkForUpdate(const Context& ctx) {
  const UpdateHooks h = hooks();
  // Only a newer version than this one is installed.
  const std::string base = h.cloudURL();
  if (base.empty()) return std::string();
  auto answer = getJSONFrom(ctx, base, "/v1/update");
  if (!answer) return fail(answer.error());
  const ReleaseInfo rel = releaseFromJSON(*answer);
  if (rel.version.empty() || !versionLess(appVersion(), rel.version)) return std::string();
  // One install at a time, and each version once per run.
  {
    std::lock_guard lock(newsMu);
    TeamState& t = teamLocked();
    // Testing and setting the flag under one lock lets one of two simultaneous checks go on. The
    // version comparison above can't catch a release already installed, since this process still
    // runs the old program.
    if (t.updateRunning || (t.releaseReady && t.releaseReady->version == rel.version)) {
      return std::string();
    }
    t.updateRunning = true;
  }
  // Drops the flag on each way out, failures and exceptions included. Its destructor takes newsMu,
  // which isn't recursive, so it must not be destroyed while this thread holds that lock.
  struct ClearRunning {
    ~ClearRunning() {
      std::lock_guard lock(newsMu);
      teamLocked().updateRunning = false;
    }
  } clearRunning;
  // Download, verify and install.
  if (auto done = install(ctx, base, rel, h); !done) {
    logf("[update] Tavrin {} not installed: {}", rel.version, done.error().message());
    return fail(done.error());
  }
  // Kept before the running flag drops, so no other check installs this version again.
  {
    std::lock_guard lock(newsMu);
    teamLocked().releaseReady = rel;
  }
  logf("[update] Tavrin {} installed; it starts on the next restart", rel.version);
  Json event = Json::object();
  event["version"] = rel.version;
  event["notes"] = rel.notes;
  // Sent after the state is stored, so a client that reacts by asking for the team state finds the
  // release there.
  broadcast("update", event);
  // Runs beside the caller, so the check's answer needn't wait for it.
  runDetached(h.upgradeCopies);
  return rel.version;
}

void checkNews(const Context& ctx) {
  const std::string base = hooks().cloudURL();
  if (base.empty()) return;
  auto answer = getJSONFrom(ctx, base, "/v1/news");
  // A failed fetch leaves the kept list as it was.
  if (!answer) return;
  std::optional<std::vector<NewsItem>> list;
  if (const Json* items = member(*answer, "news"); items && items->is_array()) {
    list.emplace();
    for (const Json& j : *items) {
      if (j.is_object()) list->push_back(newsFromJSON(j));
    }
  }
  bool isNew = false;
  Json event;
  {
    std::lock_guard lock(newsMu);
    std::optional<std::vector<NewsItem>>& kept = teamLocked().newsList;
    // News counts as new when the first id changes. With [n1] kept, [n2, n1] is announced, while
    // [n1, n0] and [] are stored silently.
    isNew =
        list && !list->empty() && (!kept || kept->empty() || kept->front().id != list->front().id);
    kept = list;
    // Built under the lock because `kept` refers to the shared state; the broadcast waits until
    // the lock is released.
    if (isNew) event = newsListToJSON(kept);
  }
  if (isNew) broadcast("news", event);
}

int removeStaleUpdateFiles(std::chrono::seconds age) {
  // A directory that can't be listed counts as nothing removed.
  auto files = listRegularFiles(dataDir());
  if (!files) return 0;
  const auto cutoff = std::chrono::system_clock::now() - age;
  const int64_t cutoffNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  int removed = 0;
  for (const DirFile& f : *files) {
    // The "-" is part of the match: "tavrin-update-x7" qualifies, "tavrin-updates.log" doesn't.
    // The age spares recent files, such as one an install is checking right now.
    if (!f.name.starts_with(std::string(kUpdateFilePrefix) + "-") || f.mtimeNs >= cutoffNs) {
      continue;
    }
    if (std::remove((fs::path(dataDir()) / f.name).c_str()) == 0) ++removed;
  }
  return removed;
}

void updateLoop(const Context& ctx) {
  removeStaleUpdateFiles();
  // A false from sleepFor ends the loop, here before the first check and below between passes.
  if (!sleepFor(ctx, updatePace().firstCheck)) return;
  do {
    // Errors are for the check route; the loop tries again at its next pass.
    WithCancel pass = withTimeout(ctx, updatePace().passLimit);
    (void)checkForUpdate(pass.ctx);
    // Runs even after a failed update check, within what is left of the same pass limit.
    checkNews(pass.ctx);
    pass.cancel();
  } while (sleepFor(ctx, updatePace().between));
}

Json teamJSON() {
  // One lock for both members, so they describe the same moment.
  std::lock_guard lock(newsMu);
  const TeamState& t = teamLocked();
  Json o = Json::object();
  o["news"] = newsListToJSON(t.newsList);
  o["update_ready"] = t.releaseReady ? releaseToJSON(*t.releaseReady) : Json(nullptr);
  return o;
}

std::string teamFileFolder() {
  return (fs::path(userDir(UserDir::kDownloads)) / "Tavrin").string();
}

std::optional<std::string> newsFileName(std::string_view name) {
  // Both separators count on any platform: "docs/guide.pdf" and "docs\guide.pdf" give "guide.pdf",
  // while "docs/" leaves nothing and is refused.
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and fall under
    // 0x20, refusing names with accented letters in UTF-8.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return std::string(name);
}

Result<std::string> saveNewsFile(const Context& ctx, const std::string& newsID,
                                 const std::string& fid) {
  // A copy, so the download can run without the lock even if a check replaces the list meanwhile.
  std::optional<SignedFile> file;
  {
    std::lock_guard lock(newsMu);
    if (const auto& list = teamLocked().newsList) {
      for (const NewsItem& n : *list) {
        if (n.id != newsID) continue;
        for (const SignedFile& f : n.files) {
          // The search goes on after a match, so among duplicates the last one wins.
          if (f.fid == fid) file = f;
        }
      }
    }
  }
  if (!file) return fail(Error::notFound(std::string(kFileGone)));
  std::optional<std::string> name = newsFileName(file->name);
  if (!name) return fail(Error::invalid("bad file name"));
  const UpdateHooks h = hooks();
  // The service signed the name as it sent it, so the text uses file->name and not the shortened
  // name.
  auto bytes = fetchSigned(ctx, h.cloudURL(), newsFileSignedText(*file), *file);
  // Transport errors become invalid ones too, so they get the same status as a refused file.
  if (!bytes) return fail(Error::invalid(bytes.error().message()));
  const std::string folder = teamFileFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::io("creating " + folder + ": " + ec.message()));
  // Through a temporary file and a rename: a link planted under the name is replaced, not
  // followed.
  const std::string path = (fs::path(folder) / *name).string();
  if (auto w = writeFileAtomic(path, *bytes, 0644); !w) {
    return fail(Error::io(w.error().message()));
  }
  h.openFolder(folder);
  return path;
}

Result<void> restartTavrin() {
  const UpdateHooks h = hooks();
  const std::string exe = h.exePath();
  // Reported before the thread starts, while there is still a caller to tell.
  if (exe.empty()) return fail(Error::notFound("can't find Tavrin's own executable"));
  const UpdatePace pace = updatePace();
  std::vector<std::string> argv = {exe};
  for (std::string& a : startArgs()) argv.push_back(std::move(a));
  // Captures copies, because the work outlives this call.
  runDetached([h, argv, pace] {
    // The answer goes out first.
    sleepFor(Context::background(), pace.launchDelay);
    // The new process starts only once we have shut down: it finds the data directory free
    // rather than handing over to us (or ending beside us when headless).
    h.quitThen([h, argv] {
      // Comes before the launch, so our port file is released by the time the new process starts.
      h.releasePortFile();
      h.launch(argv);
    });
  });
  return {};
}

void resetTeamStateForTest() {
  // Also clears updateRunning, so call this between checks, not during one.
  std::lock_guard lock(newsMu);
  teamLocked() = TeamState();
}

}  // namespace tavrin
