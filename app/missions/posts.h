// The mission post flusher: queued mission posts move into their chats every 5 s.
// Thread-safe.
#pragma once

#include "base/context.h"

namespace tavrin {

// Moves the queued mission posts into their chats and announces the changed chats.
void flushPosts();

// Starts the ticker that calls flushPosts every 5 s until `ctx` ends; returns at once.
// Program initialisation calls it once.
void startPostFlusher(const Context& ctx);

}  // namespace tavrin
