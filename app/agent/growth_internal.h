// The one lock over the growth files of the data directory (failures.json, lessons.json,
// growth.json), shared by the stores of this folder. Held across each whole read-change-write.
#pragma once

#include <mutex>

namespace tavrin {

std::mutex& growthMu();

}  // namespace tavrin
