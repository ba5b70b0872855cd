// The local API routes of this area: the own cloud account. Each function registers its routes
// behind the local-only guard while the route table is built (program/routes.h); none are
// registered yet.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void tavrinCloudRoutes(RouteGroup& routes);

}  // namespace tavrin
