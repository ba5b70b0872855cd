// What start-up calls in the model runtime that is not built yet: whether the model is
// downloaded, the automatic brain upgrade and the edition prompts. Thread-safe.
#pragma once

#include "runtime/catalog.h"

namespace tavrin {

// Whether models/<file> exists with exactly the catalog size.
bool modelDownloaded(const ModelSpec& model);

// One automatic model upgrade run.
void brainAutoUpgrade();

// Fills in the edition prompts. Program initialisation calls it once.
void fillEditionPrompts();

}  // namespace tavrin
