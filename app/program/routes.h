// The route table of the local API. routes() builds one router and registers, in this order: the
// route groups of the areas (projects, messaging, missions, growth, video with Instagram, own
// cloud, updates, images, voice, usage), each behind the local-only guard; then "/" (the page,
// unguarded) and GET /api/ping (unguarded); then the core routes that exist so far, guarded: the
// state, GET /api/events, setup and engine (runtime/routes.h), the chat list, chats and images
// (chat/routes.h), settings, model choice, memory, the MCP configuration and folder routes, and
// POST /api/quit; with POST /api/open-window (its own checks) and the open API (GET /health,
// OPTIONS /chat, POST /chat) outside the guard. Exactly those six patterns are unguarded.
// Built once before serving; the router is then read-only and safe to serve from many threads.
#pragma once

#include "http/route_group.h"
#include "http/router.h"
#include "http/types.h"

namespace tavrin {

// The whole table as a handler for the server. Every answer, whatever route gives it, carries
// X-Frame-Options: DENY and Content-Security-Policy: frame-ancestors 'none'.
Handler routes();
// The same table as a router (tests inspect its patterns).
Router buildRouter();

}  // namespace tavrin
