/*
 * Turns the growth state into JSON and back and keeps it in growth.json. loadGrow and saveGrow go
 * through the shared locked read; saveGrow holds growthMu() from the read to the write, so two
 * changes cannot overwrite each other.
 */
#include "agent/request/growth_state.h"

#include <chrono>
#include <mutex>

#include "agent/request/growth_internal.h"
#include "base/clock.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {

std::string growthPath() { return pathIn({"growth.json"}); }

TestRun testRunFromJSON(const Json& j) {
  TestRun r;
  readInt(j, "time", r.time);
  readString(j, "model", r.model);
  readInt(j, "score", r.score);
  readInt(j, "total", r.total);
  readBoolMap(j, "detail", r.detail);
  return r;
}

}  // namespace

// Declared in growth_internal.h; the lessons and failures take their times from it too.
int64_t growthNow() { return unixNow(); }

Json testRunToJSON(const TestRun& r) {
  Json j = Json::object();
  j["time"] = r.time;
  j["model"] = r.model;
  j["score"] = r.score;
  j["total"] = r.total;
  j["detail"] = mapToJSON(r.detail);
  return j;
}

Json growStateToJSON(const GrowState& g) {
  Json j = Json::object();
  j["last_reflect"] = g.last_reflect;
  j["last_self_test"] = g.last_self_test;
  // An empty list is written as null, not as []. Reading accepts both, since only an array adds
  // entries.
  if (g.tests.empty()) {
    j["tests"] = nullptr;
  } else {
    Json tests = Json::array();
    for (const TestRun& r : g.tests) tests.push_back(testRunToJSON(r));
    j["tests"] = std::move(tests);
  }
  j["restarts"] = g.restarts.empty() ? Json(nullptr) : Json(g.restarts);
  j["auto_improve"] = g.auto_improve;
  j["reflections"] = g.reflections;
  return j;
}

GrowState growStateFromJSON(const Json& j) {
  GrowState g;
  if (!j.is_object()) return g;
  readInt(j, "last_reflect", g.last_reflect);
  readInt(j, "last_self_test", g.last_self_test);
  forEachObject(j, "tests", [&](const Json& t) { g.tests.push_back(testRunFromJSON(t)); });
  if (const Json* restarts = member(j, "restarts"); restarts && restarts->is_array()) {
    for (const Json& t : *restarts) {
      // Taken as a double and cut to whole seconds, so 12.7 is kept as 12. Entries that are not
      // numbers are skipped without losing the rest.
      if (t.is_number()) g.restarts.push_back(static_cast<int64_t>(t.get<double>()));
    }
  }
  readBool(j, "auto_improve", g.auto_improve);
  readInt(j, "reflections", g.reflections);
  return g;
}

GrowState loadGrow() {
  std::lock_guard lock(growthMu());
  GrowthFile file = readGrowthFileLocked(growthPath(), Json::object());
  return file.value ? growStateFromJSON(*file.value) : GrowState{};
}

Result<GrowState> saveGrow(const std::function<void(GrowState&)>& change) {
  std::lock_guard lock(growthMu());
  GrowthFile file = readGrowthFileLocked(growthPath(), Json::object());
  GrowState g = file.value ? growStateFromJSON(*file.value) : GrowState{};
  change(g);
  // Stops before the write: g was built from the defaults here, and writing it would replace the
  // state still in the file.
  if (!file.value) return fail(file.error.wrap("saving the growth state"));
  // Passing `broken` on makes the writer keep a copy of the undecodable file before replacing it.
  if (auto w = writeGrowthFileLocked(growthPath(), growStateToJSON(g), file.broken); !w) {
    return fail(w.error().wrap("saving the growth state"));
  }
  return g;
}

}  // namespace tavrin
