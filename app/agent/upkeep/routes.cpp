/*
 * Turns the requests of this area into calls on the lessons, the growth state and the ratings, and
 * their results into JSON. A body that cannot be used reads as an empty object, so it acts like a
 * request that asks for nothing. A failed save answers 500, whereas a reflection or self-test that
 * fails still answers 200 with the reason in "error". The handlers share no state of their own;
 * what lasts is in the stores they call.
 */
#include "agent/upkeep/routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "agent/request/lessons.h"
#include "agent/upkeep/growth.h"
#include "agent/upkeep/ratings.h"
#include "http/frame.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kShownFailures = 20;
// A rating's note or a lesson is typed by the owner: room for a long one (cut where it is kept).
constexpr size_t kBodyLimit = size_t{1} << 20;

// A body that does not decode (or is over the cap) reads as an empty one.
Json bodyOf(Request& req) {
  auto body = decodeWithLimit(req, kBodyLimit);
  return body && body->is_object() ? std::move(*body) : Json::object();
}

void getGrowth(Request&, ResponseWriter& w) {
  std::vector<Lesson> lessons = loadLessons();
  // Reversed before the stable sort, so that of two lessons with the same `created` the one stored
  // later comes first.
  std::reverse(lessons.begin(), lessons.end());
  std::stable_sort(lessons.begin(), lessons.end(),
                   [](const Lesson& a, const Lesson& b) { return a.created > b.created; });
  Json lessonList = Json::array();
  for (const Lesson& l : lessons) lessonList.push_back(lessonToJSON(l));

  const std::vector<Failure> failures = loadFailures();
  Json failureList = Json::array();
  // With 25 failures this is 5, and those at 5 to 24 are shown, oldest first. The comparison keeps
  // the unsigned subtraction from wrapping when there are fewer than 20.
  size_t from = failures.size() > kShownFailures ? failures.size() - kShownFailures : 0;
  for (size_t i = from; i < failures.size(); ++i) failureList.push_back(failureToJSON(failures[i]));

  std::map<std::string, Json> out;
  // Counts all stored failures, so it can be higher than the number listed.
  out["failure_count"] = failures.size();
  out["failures"] = std::move(failureList);
  out["growth"] = growStateToJSON(loadGrow());
  out["lessons"] = std::move(lessonList);
  writeJSONResp(w, 200, mapToJSON(out));
}

void postGrowth(Request& req, ResponseWriter& w) {
  const Json body = bodyOf(req);
  std::string action, text, id;
  readString(body, "action", action);
  readString(body, "text", text);
  readString(body, "id", id);
  bool on = false;
  // Tells a missing "on" from a false one: a toggle without it changes nothing.
  const bool hasOn = readBool(body, "on", on);

  // The long actions end with the caller, and within 20 minutes.
  WithCancel scope = withTimeout(req.ctx, 20min);
  std::map<std::string, Json> out;
  out["ok"] = true;
  // Starts as a success and is set only by the actions that write, so an unknown action answers a
  // plain ok.
  Result<void> saved;
  if (action == "toggle") {
    if (hasOn) {
      if (auto s = saveGrow([&](GrowState& g) { g.auto_improve = on; }); !s)
        saved = fail(s.error());
    }
  } else if (action == "reflect") {
    auto added = reflect(scope.ctx);
    out["added"] = added ? *added : 0;
    if (!added) out["error"] = added.error().message();
  } else if (action == "selftest") {
    auto run = selfTest(scope.ctx);
    // A failed self-test still sends a run, with its fields empty, beside the error.
    out["run"] = testRunToJSON(run ? *run : TestRun{});
    if (!run) out["error"] = run.error().message();
  } else if (action == "add_lesson") {
    if (auto added = addLessons({text}, "you"); !added) saved = fail(added.error());
  } else if (action == "delete_lesson") {
    saved = deleteLesson(id);
  }
  scope.cancel();
  if (!saved) {
    writeJSONError(w, 500, saved.error().message());
    return;
  }
  writeJSONResp(w, 200, mapToJSON(out));
}

void getDataset(Request&, ResponseWriter& w) {
  // The whole text is built before the head goes out, which is what makes its length known for
  // Content-Length.
  const std::string data = exportDataset();
  Headers& h = w.header();
  h.set("Content-Type", "application/jsonl");
  h.set("Content-Disposition", "attachment; filename=\"tavrin-train.jsonl\"");
  h.set("Content-Length", std::to_string(data.size()));
  w.writeHeader(200);
  (void)w.write(data);
}

void rate(Request& req, ResponseWriter& w) {
  const Json body = bodyOf(req);
  std::string msgID, note;
  // A missing rating stays 0 and clears the mark; a missing msg_id rates nothing and still answers
  // ok.
  int rating = 0;
  readString(body, "msg_id", msgID);
  readInt(body, "rating", rating);
  readString(body, "note", note);
  auto r = rateMessage(req.pathValue("id"), msgID, rating, note);
  if (!r) {
    writeJSONError(w, r.error().is(ErrorCode::kNotFound) ? 404 : 500, r.error().message());
    return;
  }
  writeJSONResp(w, 200, Json{{"ok", true}});
}

}  // namespace

void growthRoutes(RouteGroup& routes) {
  routes.handle("GET /api/growth", getGrowth);
  routes.handle("POST /api/growth", postGrowth);
  routes.handle("GET /api/growth/dataset", getDataset);
  routes.handle("POST /api/chats/{id}/rate", rate);
}

}  // namespace tavrin
