// What start-up calls in the model runtime that is not built yet: the automatic brain upgrade and
// the edition prompts. Thread-safe.
#pragma once

namespace tavrin {

// One automatic model upgrade run.
void brainAutoUpgrade();

// Fills in the edition prompts. Program initialisation calls it once.
void fillEditionPrompts();

}  // namespace tavrin
