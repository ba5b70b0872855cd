// The open local API for other programs and pages on this PC, outside the local-only guard and
// answered for any web origin (Access-Control-Allow-Origin "*"):
//  - GET /health   {"ok", "model", "local_only", "note"}: whether the model server is ready.
//  - OPTIONS /chat the cross-origin preflight: 200, empty, with the three Access-Control headers.
//  - POST /chat    {message, max_new, temperature?}: one completion by the local model with the
//                  assistant's system prompt (no tools, apps, memory or chat context) and the fast
//                  mode's sampling, holding the brain shared for the whole completion. 200
//                  {"reply", "seconds", "tok_per_s", "model", "local_only"}; 503 "engine not
//                  ready[: cause]"; 502 with the transport's message. A caller that goes away
//                  cancels the model server's request.
// Thread-safe: each call works on its own request.
#pragma once

#include "base/json.h"
#include "http/router.h"

namespace tavrin {

// Registers the three routes on `router`, unguarded.
void openApiRoutes(Router& router);

// The completion request POST /chat sends for `body` (the decoded request; anything else reads
// as empty members).
Json openChatRequest(const Json& body);

}  // namespace tavrin
