// The activity line: one process-wide short text saying what background work is doing right now
// ("Waiting for the brain to finish loading before drawing…"). The last writer wins; a line
// nobody clears stops showing 120 s after it was set.
// Thread-safe: one mutex guards the text and its time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"

namespace tavrin {

// Sets the line to `text` (an empty text clears it) and notes the time. When `ctx` carries a turn
// (agent/turn.h withTurn) and the text is not empty, the turn also gets
// {"type": "tool_progress", "text": text}, without waiting.
void setActivity(const Context& ctx, const std::string& text);

// The line, or empty once it is more than 120 s old or was never set.
std::string currentActivity();

}  // namespace tavrin
