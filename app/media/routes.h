// The local API routes of the media area. Each function registers its routes behind the
// local-only guard while the route table is built (program/routes.h); none are registered yet.
#pragma once

#include "http/route_group.h"

namespace tavrin {

// Phone channels and the daily report.
void messagingRoutes(RouteGroup& routes);
// The video studio; ends by registering the Instagram routes (socialRoutes).
void videoRoutes(RouteGroup& routes);
// Instagram sign-in and posting.
void socialRoutes(RouteGroup& routes);
// Local voice, speech and transcription.
void voiceRoutes(RouteGroup& routes);

}  // namespace tavrin
