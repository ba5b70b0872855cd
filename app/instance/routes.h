// The routes of the hand-over between instances:
//  - GET /api/ping          (no guard) {"app":"tavrin","generation":"2.5","version":<ours>}.
//  - POST /api/open-window  (no guard, its own checks) opens the window in a task of its own and
//                           answers {"ok":true}; 403 "forbidden" unless the open-window marker is
//                           exactly there and the Host is the guard's (a page whose host name
//                           resolves to 127.0.0.1 could otherwise send the header).
//  - POST /api/quit         (local-only guard) from another program (no Origin, Sec-Fetch-Site or
//                           Referer) with a missing, empty or older X-Tavrin-Version: 409
//                           {"ok":false,"error":"a newer Tavrin is already running","version"}
//                           and handleOlderQuit in a task; otherwise 200 {"ok":true} and
//                           requestQuit 300 ms later.
// Thread-safe.
#pragma once

#include "http/router.h"

namespace tavrin {

void pingRoute(Router& router);
void windowAndQuitRoutes(Router& router);

}  // namespace tavrin
