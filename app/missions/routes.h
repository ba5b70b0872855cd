// The local API routes of this area: missions, the approvals inbox and the money ledger. Each
// function registers its routes behind the local-only guard while the route table is built
// (program/routes.h); none are registered yet.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void missionRoutes(RouteGroup& routes);

}  // namespace tavrin
