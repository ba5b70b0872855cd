// The team routes of the local API, each behind the local-only guard:
//  - GET /api/team          {"news": list or null, "update_ready": release or null}.
//  - POST /api/team/check   checkForUpdate then checkNews under the request's context:
//                           {"installed": version or ""}, plus "error" when the update check
//                           failed.
//  - POST /api/team/restart {"ok":true}, then restartTavrin's launch and exit; 500 {"error"} when
//                           our executable cannot be found.
//  - POST /api/team/file    {"News": id, "FID": file id} (any case): {"saved": path}; 404 "That
//                           file isn't available anymore." (also for an undecodable body), 400 for
//                           a refused name or file, 500 when it cannot be written.
// Thread-safe.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void updateRoutes(RouteGroup& routes);

}  // namespace tavrin
