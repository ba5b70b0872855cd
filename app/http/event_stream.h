// GET /api/events: the server-sent event stream of the event hub. A stream starts with the frame
// `data: {"kind":"hello"}`, then carries one `data: <event>` frame per broadcast event and a
// ": ping" comment every 15 s, flushing after each frame, until the client disconnects, stops
// reading (a frame not taken within 30 s), or the server begins to shut down. Thread-safe: each
// call serves its own request.
#pragma once

#include <chrono>

#include "http/event_hub.h"
#include "http/types.h"

namespace tavrin {

struct EventStreamOptions {
  std::chrono::milliseconds pingEvery{15000};
  // A frame the client does not take within this long ends the stream as if the client had left.
  std::chrono::milliseconds sendLimit{30000};
};

// The stream handler over `hub` (which must outlive every request it serves). A writer that
// cannot flush gets 500 "no stream" and no queue is added.
Handler eventStreamHandler(EventHub& hub, EventStreamOptions options = {});

}  // namespace tavrin
