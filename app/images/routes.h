// The local API routes of this area: the image engine. Each function registers its routes behind
// the local-only guard while the route table is built (program/routes.h); none are registered yet.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void imageRoutes(RouteGroup& routes);

}  // namespace tavrin
