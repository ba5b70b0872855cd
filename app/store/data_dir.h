// The data directory and the small JSON file helpers every store uses.
//  dataDir: TAVRIN_HOME when set, else $LOCALAPPDATA/Tavrin, else ~/.local/share/tavrin (worked out
//  anew on every call). pathIn joins names under it. readJSON/writeJSON read and write whole files
//  (two-space indent, no trailing newline, written atomically). None of these take a lock: callers
//  hold their own store's lock. Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/fs.h"  // readFile, writeFileAtomic

namespace tavrin {

std::string dataDir();
// The data directory joined with `names`, cleaned. Creates nothing.
std::string pathIn(std::initializer_list<std::string_view> names);
// `name`, which came from input (a request, a model, a file), joined under `dir`: a name with
// several parts ("a/b.png") stays below `dir`. Errors: kInvalidArgument for an empty or absolute
// name, a "." or ".." part, an empty part or a NUL byte; nothing is touched on disk.
[[nodiscard]] Result<std::string> childPath(std::string_view dir, std::string_view name);
// Creates the data directory (mode 0700 when created here; an existing one of ours is closed to
// other accounts) and engine, models, adapters, chats, logs, window, images; the sub-folders are
// not made in a data directory other accounts can still change (see checkDataDirPrivate).
// Failures are ignored.
void ensureDirs();
// Removes the temporary files that runs killed mid-write left in the data directory and its
// direct sub-folders (writeFileAtomic's, whose writer no longer runs); the browser profile in
// `window` is not looked into. Returns how many went. Called at start-up.
int removeStaleTemporaries();
// Succeeds when the data directory exists and this process can list, enter and write it;
// otherwise the reason ("/x: not a directory").
[[nodiscard]] Result<void> checkDataDir();
// Succeeds when no other account can change the data directory: it belongs to this process's
// user and neither the group nor others may write in it. Otherwise kPermissionDenied with the
// start-up's message ("Tavrin's data folder /x can be changed by other accounts (another account
// owns it); choose another with TAVRIN_HOME"), or the folder's stat failure.
[[nodiscard]] Result<void> checkDataDirPrivate();
// "Tavrin Workspace" in the user's Documents folder (the XDG user-dirs one, else ~/Documents).
std::string defaultWorkspace();
// The user's home folder ($HOME, else the password database); empty when unknown.
std::string homeDir();

// Reads the whole file through readStoredFile (store/stored_file.h, up to kSmallFileLimit) and
// parses it. A missing file fails with kNotFound; anything but a regular file and other read
// failures with kIO; a file over the limit with kTooLarge; a parse failure with kInvalidArgument.
[[nodiscard]] Result<Json> readJSON(const std::string& path);
// Writes the value with a two-space indent and no trailing newline through writeFileAtomic.
[[nodiscard]] Result<void> writeJSON(const std::string& path, const Json& value, int mode = 0644);

}  // namespace tavrin
