// Self-update and news from the product's own cloud service (the copies of the program on this PC
// are updates/copies.h's). A newer version announced at /v1/update is fetched as a signed file,
// checked to be that version of the program, and put in place of our executable (it runs from the
// next start); news from /v1/news is kept for the page, and a file a news item offers is saved to
// the Downloads folder on request.
//
//   updateLoop(ctx);                    // the background task: 90 s, then every 3 hours
//   auto installed = checkForUpdate(ctx);
//
// Thread-safe: one mutex (the news lock) guards the installed release, the news list and the
// install-running flag; no request is made while it is held. One install runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "updates/signed_files.h"

namespace tavrin {

// The answer of /v1/update: the version, its notes and the signed file, at one level.
struct ReleaseInfo {
  std::string version;
  std::string notes;
  SignedFile file;
};

// One news item of /v1/news ({"news": [...]}).
struct NewsItem {
  std::string id;
  std::string title;
  std::string message;
  std::vector<SignedFile> files;
  int64_t at = 0;  // Unix seconds
};

// The waits of the update code (tests shorten them).
struct UpdatePace {
  std::chrono::milliseconds firstCheck{90'000};   // start to the loop's first pass
  std::chrono::milliseconds between{10'800'000};  // end of a pass to the next (3 h)
  std::chrono::milliseconds passLimit{900'000};   // deadline of one pass (15 min)
  std::chrono::milliseconds launchDelay{300};     // restart: answer to the start of our quit
};
UpdatePace updatePace();
void setUpdatePaceForTest(const UpdatePace& pace);

// What the update code reaches outside its layer. Members left empty keep their default.
struct UpdateHooks {
  // The own cloud's address without trailing "/"; empty: none. Default: none, so nothing is
  // fetched until the program sets it.
  std::function<std::string()> cloudURL;
  // Removes the port file while it names our port, before a restart starts the new process.
  // Default: nothing.
  std::function<void()> releasePortFile;
  // Our executable's path, as the copy upgrade finds it. Default: ownExePath().
  std::function<std::string()> exePath;
  // Passes a new executable on to the older copies. Default: oneTavrin().
  std::function<void()> upgradeCopies;
  // Starts argv[0] (our executable) with the arguments that follow, detached. Default:
  // launchDetached.
  std::function<void(const std::vector<std::string>&)> launch;
  // Ends the process through its orderly shutdown, then runs the function given just before the
  // process exits. Default: requestQuitThen.
  std::function<void(std::function<void()>)> quitThen;
  // Shows a folder to the user. Default: openPath.
  std::function<void(const std::string&)> openFolder;
};
// Replaces the hooks (program initialisation; tests).
void setUpdateHooks(UpdateHooks hooks);

// Looks for a newer version and installs it: nothing to do without an address, for an empty
// version or one not newer than ours, while another install runs, or when this version is already
// installed (all give ""). Otherwise fetches the signed file, writes it to a private temporary
// file in the data directory (removed afterwards, whatever happens) to read its version, and
// replaces our executable with it; then keeps it as the installed release, broadcasts "update"
// {"version","notes"} and upgrades the older copies in a task of its own. Returns the version
// installed. Errors: the request's, fetchSigned's, "the update file isn't Tavrin <version>", no
// executable found, replaceExe's; each leaves our executable as it was and is logged.
[[nodiscard]] Result<std::string> checkForUpdate(const Context& ctx);

// Fetches the news list and keeps it (an empty list empties it); broadcasts "news" with the list
// when it is not empty and its first id differs from the kept list's (or none was kept). A failed
// request changes nothing.
void checkNews(const Context& ctx);

// Removes the temporary update files that a run killed mid-install left in the data directory:
// those older than `age` (by default an hour: no install outlives its 15-minute pass; start-up,
// holding the data directory's lock, passes 0, as no other process can be installing). Returns
// how many went.
int removeStaleUpdateFiles(std::chrono::seconds age = std::chrono::hours(1));

// The update loop: removes stale update files, waits updatePace().firstCheck, then runs
// checkForUpdate and checkNews under a passLimit deadline, and waits `between` after the end of
// each pass. Runs until `ctx` ends.
void updateLoop(const Context& ctx);

// The installed release and the news list as the page reads them:
// {"news": [...] or null, "update_ready": {...} or null}.
Json teamJSON();

// The folder news files are saved in: the user's Downloads folder joined with "Tavrin".
std::string teamFileFolder();

// The name a news file is saved under: what follows the last "/" or "\"; nullopt when that is
// empty, ".", ".." or holds a NUL or another control character.
std::optional<std::string> newsFileName(std::string_view name);

// Saves the file `fid` of the news item `newsID` (the last match in the kept list) into
// teamFileFolder() (created 0755) through a temporary file and a rename (0644), shows the folder
// and returns the saved path. Errors: kNotFound "That file isn't available anymore."; kIO for a
// folder or file that cannot be written; kInvalidArgument for a name newsFileName refuses and for
// every error of fetchSigned (its text kept).
[[nodiscard]] Result<std::string> saveNewsFile(const Context& ctx, const std::string& newsID,
                                               const std::string& fid);

// Restarts into our (replaced) executable with the arguments this process was started with
// (startArgs): fails when it cannot be found; otherwise, in a task of its own, after launchDelay
// quits through the orderly shutdown (usage, memory and MCP servers are saved and stopped as on
// any quit), and once that has ended, releases the port file and launches the new process. Returns
// once the task is started.
[[nodiscard]] Result<void> restartTavrin();

// Forgets the installed release and the news list.
void resetTeamStateForTest();

}  // namespace tavrin
