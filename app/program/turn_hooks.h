// The agent loop's intent notes hook, with the status facts from the missions and the projects.
// initProgram sets it; tests of whole turns too.
#pragma once

namespace tavrin {

// Sets the loop's intentNotes hook (other hooks are left as they are) and compiles the patterns
// of the instant sums and the intent notes.
void setTurnNoteHooks();

}  // namespace tavrin
