// The measured writing speed of the local model, which sizes the thinking budget. In memory only:
// it starts unknown at every program start.
// Thread-safe: the average is kept under its own mutex.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace tavrin {

// Folds the speed of one local reply (tokens per second) into the average: the first one is
// taken as it is, later ones weigh 0.3 against 0.7 for the average. Speeds of 0 or less, above
// 5000 or not finite are ignored.
void noteGenTPS(double tps);

// The average when there is one; otherwise the best `gen_tps` among the settings' `tuned`
// entries whose key holds "|<model_id>|" (the selected catalog model); otherwise 8.
double genTPS();

// The fallback of genTPS without an average, for the given `tuned` entries and model id (empty
// when the selected model is not in the catalog). Entries whose gen_tps is not a number count
// as none.
double tunedGenTPS(const std::map<std::string, Json>& tuned, const std::string& modelID);

// Tests: forgets the average.
void resetGenSpeedForTest();

}  // namespace tavrin
