// The progress record of the setup run, shared with the model-server starts that install builds
// while setup or the brain gate runs them. Thread-safe (Progress locks itself).
#pragma once

#include <string>

#include "base/json.h"
#include "fetch/progress.h"

namespace tavrin {

// The process-wide record, created on first use and never freed.
Progress& setupProgress();

// Notes the model the setup job now sets up (each job, at its start).
void setSetupModel(const std::string& id);

// The record's snapshot plus "model_id": the model of the last setup job ("" before any), so a
// page opened after a failure can start the same model again.
Json setupSnapshot();

}  // namespace tavrin
