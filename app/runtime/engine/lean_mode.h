// Lean mode of the whole program: small models and the CPU build get the short system prompt, the
// fixed short tool list and smaller thinking budgets. Thread-safe.
#pragma once

namespace tavrin {

// True when the running model server is the "cpu" build, or the selected model (setting
// model_id) is a catalog row of rank 25 or less. False for a model outside the catalog.
bool isLean();

}  // namespace tavrin
