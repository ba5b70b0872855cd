// The local API routes of this area: self-improvement, the training data export and chat ratings.
// growthRoutes registers, behind the local-only guard, while the route table is built
// (program/routes.h): GET and POST /api/growth, GET /api/growth/dataset and
// POST /api/chats/{id}/rate.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void growthRoutes(RouteGroup& routes);

}  // namespace tavrin
