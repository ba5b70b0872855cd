// What start-up calls in the model runtime that is not built yet: the edition prompts.
// Thread-safe.
#pragma once

namespace tavrin {

// Fills in the edition prompts. Program initialisation calls it once.
void fillEditionPrompts();

}  // namespace tavrin
