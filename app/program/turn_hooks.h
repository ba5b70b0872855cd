// The agent loop's hooks into instant answers (recipes and sums), turn notes and the answer memory, with the status
// facts from the missions and the projects. initProgram sets them; tests of whole turns too.
#pragma once

namespace tavrin {

// Sets the loop's instantAnswer (a recipe, else a plain sum), recipeNote, exactMath, userDelegates, intentNotes, recallAnswer and
// rememberAnswer hooks (other hooks are left as they are) and compiles their patterns.
void setTurnNoteHooks();

}  // namespace tavrin
