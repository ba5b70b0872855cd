// The start-up sweep of the temporary files that saves of the user's files leave in the
// workspace when a run is killed mid-write. Thread-safe.
#pragma once

namespace tavrin {

// Removes the temporary files of writeUserFile (platform/user_file.h) whose writer no longer runs
// from the workspace: every folder below it, symbolic links not followed, up to 5000 folders (a
// bound on the start-up cost of, say, a large package tree). Returns how many went.
int removeStaleWorkspaceTemps();

}  // namespace tavrin
