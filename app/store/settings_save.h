// The settings update for callers that must say whether it was saved (routes, turns, jobs):
// saveSettings. updateSettings (store/settings.h) is the same step for callers that only log.
// Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "store/settings.h"

namespace tavrin {

// Runs `change` on a copy of the record, writes settings.json (mode 0600) atomically and only then
// makes the copy the record, so the record never holds what the file does not. Updates run one at
// a time and reach the file in the order they reach the record. Returns the updated record.
// Errors ("saving settings: ..."): the write failed, or the file could not be read at load and is
// not written over; the record is then unchanged.
// REQUIRES: `change` does not call saveSettings or updateSettings.
[[nodiscard]] Result<Settings> saveSettings(const std::function<void(Settings&)>& change);

// Why settings changes are not saved in this run, for the page to show: "settings.json is a
// symbolic link; Tavrin does not write through links" (the defaults are used), or
// "saving settings: not saving over a file that could not be read (...)"; "" while saves go
// through.
std::string settingsWarning();

}  // namespace tavrin
