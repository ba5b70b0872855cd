#include "agent/turn/turn_routes.h"

#include "agent/request/agent_pace.h"
#include "agent/turn/turn.h"
#include "agent/turn_registry.h"
#include "base/json.h"
#include "chat/secret_mask.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "http/frame.h"

namespace tavrin {
namespace {

// The body of approve and stop: a body that cannot be decoded reads as empty members.
Json lenientBody(Request& req) {
  auto body = decodeWithLimit(req, kSmallBodyLimit);
  return body && body->is_object() ? *body : Json::object();
}

// The status of a turn that could not start: the request's fault (an unknown chat, nothing to
// regenerate) is 400, a busy chat 409, and our own failure (the chat not saved, no thread) 500.
int startStatus(const Error& e) {
  if (e.is(ErrorCode::kConflict)) return 409;
  if (e.is(ErrorCode::kNotFound) || e.is(ErrorCode::kInvalidArgument)) return 400;
  return 500;
}

bool writeEvent(ResponseWriter& w, const Json& event) {
  std::string json = toJSON(event);
  std::string frame;
  frame.reserve(json.size() + 8);
  frame.append("data: ").append(json).append("\n\n");
  return w.write(frame) && w.flush();
}

void postChat(Request& req, ResponseWriter& w) {
  // The request and the turn.
  auto body = decode(req);
  if (!body) {
    writeJSONError(w, 400, body.error().message());
    return;
  }
  if (!body->is_object()) {
    writeJSONError(w, 400, "the request body must be a JSON object");
    return;
  }
  auto started = startTurn(chatRequestFromJSON(*body));
  if (!started) {
    writeJSONError(w, startStatus(started.error()), started.error().message());
    return;
  }
  std::shared_ptr<Turn> turn = started->turn;
  const Chat& chat = started->chat;

  // The stream and its first event. A client that stops reading is let go after a while,
  // as one that left: a blocked write would hold this thread for the rest of the turn and past it.
  w.setSendTimeout(agentPace().eventSendLimit);
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  Json first = turnEvent("turn");
  first["turn_id"] = turn->id;
  first["chat_id"] = chat.id;
  // The turn may have sealed a secret the title holds since the chat was saved (a store key
  // typed into the first message): the title goes out as a save now writes it.
  first["title"] = maskedTitle(chat);
  first["user_id"] = chat.messages.empty() ? std::string() : chat.messages.back().id;
  writeEvent(w, first);

  // Every event as it comes; a caller that went away leaves the turn running.
  // The chat list went out when the turn started (startTurn); the end of the turn changes only
  // the chat's time, so it is not sent again.
  while (true) {
    std::optional<Json> ev = turn->events().recv(req.ctx);
    if (req.ctx.done()) return;
    if (!ev) break;
    writeEvent(w, *ev);
  }
}

void postApprove(Request& req, ResponseWriter& w) {
  Json body = lenientBody(req);
  std::string turnID, callID, decision;
  readString(body, "TurnID", turnID);
  readString(body, "CallID", callID);
  readString(body, "Decision", decision);
  std::shared_ptr<Turn> turn = getTurn(turnID);
  if (turn && turn->approve(callID, decision)) {
    writeJSONResp(w, 200, Json{{"ok", true}});
    return;
  }
  writeJSONError(w, 404, "no pending approval");
}

void postStop(Request& req, ResponseWriter& w) {
  Json body = lenientBody(req);
  std::string turnID;
  readString(body, "TurnID", turnID);
  // Without a turn id nothing can be stopped, and "ok" would say it was.
  if (turnID.empty()) {
    writeJSONError(w, 400, "TurnID is required");
    return;
  }
  // A turn that ended already, or was never known, is stopped as far as the caller cares.
  if (std::shared_ptr<Turn> turn = getTurn(turnID)) turn->cancel();
  writeJSONResp(w, 200, Json{{"ok", true}});
}

}  // namespace

void turnRoutes(RouteGroup& routes) {
  routes.handle("POST /api/chat", postChat);
  routes.handle("POST /api/approve", postApprove);
  routes.handle("POST /api/stop", postStop);
}

}  // namespace tavrin
