// The local API routes of this area: the image engine (GET and POST /api/images-engine). Each
// function registers its routes behind the local-only guard while the route table is built
// (program/routes.h).
#pragma once

#include "http/route_group.h"

namespace tavrin {

void imageRoutes(RouteGroup& routes);

}  // namespace tavrin
