// The local API routes of this area: the image engine (GET and POST /api/images-engine). Each
// function registers its routes behind the local-only guard while the route table is built
// (program/routes.h).
#pragma once

#include <functional>

#include "http/route_group.h"

namespace tavrin {

void imageRoutes(RouteGroup& routes);

// The test drawing the route's "generate" starts in the background; set once at start by the
// drawing code. Unset: "generate" only answers the status.
void setImageTestDrawHook(std::function<void()> hook);

}  // namespace tavrin
