// The chat-list, chat, image and memory routes of the local API. Each decodes its request, calls
// the chat or memory store and answers through writeJSONResp (the image route with the file);
// none broadcasts an event. Bodies are read through the small cap (400 beyond it); a memory fact
// over its size cap answers 400. The image route serves only regular files of images/ (no
// symbolic links), reading just the bytes it sends.
//  chatRoutes:   GET /api/chats, GET /api/chats/{id}, DELETE /api/chats/{id},
//                POST /api/chats/{id}/rename, GET /api/images/{name}
//  memoryRoutes: GET /api/memory, POST /api/memory, DELETE /api/memory/{id}
// Both register through a RouteGroup, so every route stands behind the local-only guard.
// Thread-safe: handlers may run on many connections at once (the stores take their own locks).
#pragma once

#include "http/route_group.h"

namespace tavrin {

void chatRoutes(RouteGroup& routes);
void memoryRoutes(RouteGroup& routes);

}  // namespace tavrin
