// The local API routes of a conversation turn, each behind the local-only guard:
//  - POST /api/chat     starts a turn and answers its events as a server-sent event stream: first
//                       {"type":"turn", turn_id, chat_id, title, user_id}, then every turn event
//                       as one `data:` line, flushed at once (the chat list was broadcast once,
//                       when the turn started). A caller that goes away leaves the turn running;
//                       one that reads nothing for agentPace().eventSendLimit (30 s) counts as
//                       gone.
//                       400 {"error"} before the stream for a bad body, an unknown chat or
//                       nothing to regenerate; 409 "chat is busy"; 500 when the chat cannot be
//                       saved or the turn's thread cannot start.
//  - POST /api/approve  {TurnID, CallID, Decision}: 200 {"ok":true}, or 404 "no pending approval".
//  - POST /api/stop     {TurnID}: cancels the turn; 200 {"ok":true}, also when no such turn runs;
//                       400 "TurnID is required" when the body names no turn.
#pragma once

#include "http/route_group.h"

namespace tavrin {

void turnRoutes(RouteGroup& routes);

}  // namespace tavrin
