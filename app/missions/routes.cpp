#include "missions/routes.h"

#include <optional>

#include "agent/loop/approvals_inbox.h"
#include "agent/upkeep/activity.h"
#include "base/unicode_text.h"
#include "http/frame.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/mission.h"
#include "missions/steer.h"

namespace tavrin {
namespace {

// The body as JSON; one that cannot be decoded reads as an empty object. One over the small cap
// is answered 413 "too large" here, and nullopt tells the route to stop.
std::optional<Json> body(Request& req, ResponseWriter& w) {
  auto j = decodeWithLimit(req, kSmallBodyLimit);
  if (!j && j.error().is(ErrorCode::kTooLarge)) {
    writeJSONError(w, 413, "too large");
    return std::nullopt;
  }
  return j ? std::move(*j) : Json::object();
}

constexpr const char* kBadAmount =
    "amount must be a number of dollars between -1000000000 and 1000000000";

Json ledgerAnswer() {
  return Json{{"ledger", ledgerToJSON(loadLedger())}, {"money", ledgerSummary()}};
}

// A mission that is not there, or whose file does not load, is "not found"; a read or write that
// failed is reported as such.
void answerMissionError(ResponseWriter& w, const Error& e) {
  if (e.is(ErrorCode::kNotFound) || e.is(ErrorCode::kInvalidArgument)) {
    writeJSONError(w, 404, "not found");
  } else {
    writeJSONError(w, 500, e.message());
  }
}

void listAll(Request&, ResponseWriter& w) {
  Json missions = Json::array();
  for (Mission& m : listMissions()) missions.push_back(missionToJSON(std::move(m)));
  Json out = Json::object();
  out["missions"] = std::move(missions);
  out["approvals"] = approvalListToJSON(inboxList());
  out["ledger"] = ledgerToJSON(loadLedger());
  out["money"] = ledgerSummary();
  out["activity"] = currentActivity();
  writeJSONResp(w, 200, out);
}

void create(Request& req, ResponseWriter& w) {
  const auto read = body(req, w);
  if (!read) return;
  const Json& b = *read;
  std::string goal;
  std::string pace;
  bool autopilot = false;
  readString(b, "goal", goal);
  readString(b, "pace", pace);
  readBool(b, "autopilot", autopilot);
  if (trimSpace(goal).empty()) {
    writeJSONError(w, 400, "give the mission a goal");
    return;
  }
  auto m = createMission(goal, autopilot, pace);
  if (!m) {
    writeJSONError(w, 500, m.error().message());
    return;
  }
  writeJSONResp(w, 200, missionToJSON(*m));
}

void steer(Request& req, ResponseWriter& w) {
  const std::string id = req.pathValue("id");
  const auto read = body(req, w);
  if (!read) return;
  const Json& b = *read;
  MissionSteer s;
  readString(b, "action", s.action);
  readString(b, "pace", s.pace);
  if (bool on = false; readBool(b, "autopilot", on)) s.autopilot = on;

  auto m = steerStoredMission(id, s);
  if (!m) {
    answerMissionError(w, m.error());
  } else if (!*m) {
    writeJSONResp(w, 200, Json{{"ok", true}});
  } else {
    writeJSONResp(w, 200, missionToJSON(**m));
  }
}

void decide(Request& req, ResponseWriter& w) {
  const auto read = body(req, w);
  if (!read) return;
  std::string decision;
  readString(*read, "Decision", decision);
  writeJSONResp(w, 200, Json{{"ok", inboxResolve(req.pathValue("id"), decision)}});
}

void addEntry(Request& req, ResponseWriter& w) {
  const auto read = body(req, w);
  if (!read) return;
  const Json& b = *read;
  // Only real money goes into the books: an amount that is no number, or none a business could
  // have moved, is refused (a missing one is 0 and adds nothing).
  if (const Json* a = member(b, "amount"); a && !a->is_null()) {
    if (!a->is_number() || !isLedgerAmount(a->get<double>())) {
      writeJSONError(w, 400, kBadAmount);
      return;
    }
  }
  LedgerEntry e;
  readDouble(b, "amount", e.amount);
  readString(b, "category", e.category);
  readString(b, "note", e.note);
  readString(b, "mission", e.mission);
  if (e.amount != 0) {
    if (auto added = addLedger(std::move(e)); !added) {
      writeJSONError(w, 500, added.error().message());
      return;
    }
  }
  writeJSONResp(w, 200, ledgerAnswer());
}

void removeEntry(Request& req, ResponseWriter& w) {
  auto removed = removeLedger(req.pathValue("id"));
  if (!removed) {
    writeJSONError(w, 500, removed.error().message());
    return;
  }
  if (*removed) appendHistory("Owner removed a ledger entry.");
  Json out = ledgerAnswer();
  out["ok"] = *removed;
  writeJSONResp(w, 200, out);
}

}  // namespace

void missionRoutes(RouteGroup& routes) {
  routes.handle("GET /api/missions", listAll);
  routes.handle("POST /api/missions", create);
  routes.handle("POST /api/missions/{id}", steer);
  routes.handle("POST /api/approvals/{id}", decide);
  routes.handle("POST /api/ledger", addEntry);
  routes.handle("DELETE /api/ledger/{id}", removeEntry);
}

}  // namespace tavrin
