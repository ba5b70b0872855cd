// The local API routes of this area. Each function registers its routes behind the local-only
// guard while the route table is built (program/routes.h). Long jobs (setup, tuning, restarts)
// run as tasks of their own: the route answers at once and the job reports through events.
//  stateRoutes:  GET /api/state (refresh=1 probes the hardware again first)
//  setupRoutes:  POST /api/setup/start, POST /api/setup/cancel, POST /api/engine/tune,
//                POST /api/engine/restart, GET /api/logs
//  modelRoutes:  POST /api/model, POST /api/model/delete
//  usageRoutes:  GET /api/usage (usageReport), POST /api/model/switch (a downloaded catalog model:
//                stored, then the engine restarts in a task of its own and "state" follows)
//  tavrinCloudRoutes: GET /api/cloud/me ({url, me}), POST /api/cloud/eco-name (the service's
//                     answer passed on)
// Thread-safe: handlers may run on many connections at once.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void stateRoutes(RouteGroup& routes);
void setupRoutes(RouteGroup& routes);
void modelRoutes(RouteGroup& routes);
void usageRoutes(RouteGroup& routes);
void tavrinCloudRoutes(RouteGroup& routes);

}  // namespace tavrin
