// The local API routes of this area: self-improvement, the training data export and chat ratings.
// Each function registers its routes behind the local-only guard while the route table is built
// (program/routes.h); none are registered yet.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void growthRoutes(RouteGroup& routes);

}  // namespace tavrin
