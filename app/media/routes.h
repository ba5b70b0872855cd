// The local API routes of the media area. Each function registers its routes behind the
// local-only guard while the route table is built (program/routes.h). The voice routes are in
// voice_routes.cpp.
#pragma once

#include "http/route_group.h"

namespace tavrin {

// Phone channels and the daily report.
void messagingRoutes(RouteGroup& routes);
// The video studio.
void videoRoutes(RouteGroup& routes);
// Instagram sign-in and posting.
void socialRoutes(RouteGroup& routes);
// Local voice: GET and POST /api/voice (status, install), POST /api/tts (speak a text, answer a
// WAV), POST /api/stt (transcribe a WAV body, at most 50 MiB of it).
void voiceRoutes(RouteGroup& routes);

}  // namespace tavrin
