#include "missions/routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/user_first.h"
#include "base/log.h"
#include "missions/books/ledger.h"
#include "missions/mission.h"
#include "platform/store_io.h"
#include "tests/support/route_server.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class MissionRoutes : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetMissionStoreForTest();
    resetUserFirstForTest();
    resetInboxForTest();
    setLogFile(home_.path("test.log"));
  }
  void TearDown() override {
    setLogFile("");
    resetUserFirstForTest();
  }

  RawResponse post(const std::string& target, const std::string& body) {
    return server_.call("POST", target, body);
  }
  Json json(const RawResponse& r) { return parseJSON(r.body).value_or(Json()); }
  // A stored mission with the given status and tasks.
  Mission plant(const std::string& id, const std::string& status, std::vector<MTask> tasks = {},
                bool autopilot = false) {
    Mission m;
    m.id = id;
    m.goal = "Sell shirts";
    m.name = "sell-shirts";
    m.status = Word<MissionStatus>::parse(status);
    m.autopilot = autopilot;
    m.pace = "steady";
    m.fails = 3;
    m.next_at = 4'000'000'000;
    m.tasks = std::move(tasks);
    EXPECT_TRUE(saveMission(m));
    return m;
  }
  static MTask task(const std::string& id, const std::string& status) {
    return {.id = id,
            .cycle = 1,
            .title = id,
            .agent = "core",
            .status = Word<TaskStatus>::parse(status)};
  }
  std::string historyText() const { return readText(home_.path("company/HISTORY.md")); }

  RouteServer server_{[](RouteGroup& g) { missionRoutes(g); }};
};

TEST_F(MissionRoutes, BlankGoalUnknownMissionAndForeignOrigin) {
  RawResponse r = post("/api/missions", R"({"goal":"   "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"give the mission a goal\"}\n");
  r = post("/api/missions/nope", R"({"action":"pause"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");
  r = server_.call("GET", "/api/missions", "", "Origin: http://evil.example\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");

  // The listing of an empty data directory: lists, never null.
  r = server_.call("GET", "/api/missions");
  ASSERT_EQ(r.status, 200);
  Json j = json(r);
  EXPECT_EQ(j["missions"], Json::array());
  EXPECT_EQ(j["approvals"], Json::array());
  EXPECT_EQ(j["ledger"], Json::array());
  EXPECT_TRUE(j["money"].get<std::string>().starts_with("💰 No money recorded yet."));
  EXPECT_EQ(j["activity"], "");
}

TEST_F(MissionRoutes, CreateResumeAutopilotReplanDelete) {
  RawResponse r = post("/api/missions",
                       R"({"goal":"Start a T-shirt business for Roblox fans and grow it",)"
                       R"("pace":"gentle"})");
  ASSERT_EQ(r.status, 200);
  Json made = json(r);
  EXPECT_EQ(made["name"], "start-a-t-shirt-business-for-rob");
  EXPECT_EQ(made["pace"], "gentle");
  EXPECT_EQ(made["autopilot"], false);
  EXPECT_TRUE(fs::exists(at("Projects/start-a-t-shirt-business-for-rob/NOTEBOOK.md")));
  EXPECT_TRUE(fs::exists(home_.path("missions/" + made["id"].get<std::string>() + ".json")));

  // Resume of a paused mission with every task done: planning, failures and wait cleared.
  plant("p1", "paused", {task("a", "done"), task("b", "done")});
  r = post("/api/missions/p1", R"({"action":"resume"})");
  ASSERT_EQ(r.status, 200);
  Json resumed = json(r);
  EXPECT_EQ(resumed["status"], "planning");
  EXPECT_EQ(resumed["fails"], 0);
  EXPECT_FALSE(resumed.contains("next_at"));
  EXPECT_EQ(resumed["log"].back()["text"], "You: resume");
  EXPECT_EQ(loadMission("p1")->status.text(), "planning");
  EXPECT_TRUE(missionWake().tryRecv().has_value());

  // Zivudirad turned on for a done mission: planning, no log line.
  plant("d1", "done");
  r = post("/api/missions/d1", R"({"autopilot":true})");
  Json on = json(r);
  EXPECT_EQ(on["status"], "planning");
  EXPECT_EQ(on["autopilot"], true);
  EXPECT_EQ(on["log"], Json::array());

  // Re-plan: every todo skipped, the rest kept.
  plant("r1", "running", {task("a", "done"), task("b", "todo"), task("c", "todo")});
  r = post("/api/missions/r1", R"({"action":"replan","pace":"turbo"})");
  Mission replanned = *loadMission("r1");
  EXPECT_EQ(replanned.status.text(), "planning");
  EXPECT_EQ(replanned.next_at, 0);
  EXPECT_EQ(replanned.pace, "turbo");
  std::vector<std::string> statuses;
  for (const MTask& t : replanned.tasks) statuses.push_back(std::string(t.status.text()));
  EXPECT_EQ(statuses, (std::vector<std::string>{"done", "skipped", "skipped"}));

  // Delete: the file goes, the project folder stays, the worker is not woken.
  while (missionWake().tryRecv()) {
  }
  r = post("/api/missions/" + made["id"].get<std::string>(), R"({"action":"delete"})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(missionWake().tryRecv().has_value());
  Json listing = json(server_.call("GET", "/api/missions"));
  ASSERT_EQ(listing["missions"].size(), 3u);
  for (const Json& m : listing["missions"]) EXPECT_NE(m["id"], made["id"]);
  EXPECT_TRUE(fs::exists(at("Projects/start-a-t-shirt-business-for-rob/NOTEBOOK.md")));
}

// Each body against a running mission: its status, autopilot and last log line afterwards.
TEST_F(MissionRoutes, BodiesThatDoNotDecodeOrAreMistypedChangeNothingOfTheirOwn) {
  struct Row {
    std::string body;
    std::string status;
    bool autopilot;
    std::string lastLog;
  };
  const Row rows[] = {
      {"{", "running", false, ""},
      {"[]", "running", false, ""},
      {"null", "running", false, ""},
      {"", "running", false, ""},
      {R"({"autopilot":"yes"})", "running", false, ""},
      {R"({"action":5})", "running", false, ""},
      {R"({"action":5,"autopilot":true})", "running", true, ""},
      {R"({"action":"explode"})", "running", false, "You: explode"},
      {R"({"ACTION":"Pause"})", "running", false, "You: Pause"},
      {R"({"Action":"pause"})", "paused", false, "You: pause"},
      {R"({"action":"stop"})", "stopped", false, "You: stop"},
  };
  for (const Row& row : rows) {
    plant("m1", "running", {task("a", "todo")});
    RawResponse r = post("/api/missions/m1", row.body);
    EXPECT_EQ(r.status, 200) << row.body;
    Mission m = *loadMission("m1");
    EXPECT_EQ(m.status.text(), row.status) << row.body;
    EXPECT_EQ(m.autopilot, row.autopilot) << row.body;
    EXPECT_EQ(m.log.empty() ? "" : m.log.back().text, row.lastLog) << row.body;
  }
  for (const char* b : {"{", "[]", "null", ""}) {
    EXPECT_EQ(post("/api/missions", b).status, 400) << b;
  }
  EXPECT_EQ(listMissions().size(), 1u);
}

// The mission work running now is preempted by a pause that pauses a mission, not by one that
// finds its mission done (that work is another mission's).
TEST_F(MissionRoutes, OnlyAPauseThatPausesPreemptsTheRunningWork) {
  struct Row {
    std::string status, after;
    bool preempted;
  };
  const Row rows[] = {{"running", "paused", true}, {"done", "done", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    plant("m1", row.status, {task("a", row.status == "done" ? "done" : "todo")});
    BgJob job = bgContext(Context());
    RawResponse r = post("/api/missions/m1", R"({"action":"pause"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["status"], row.after);
    EXPECT_EQ(job.ctx.done(), row.preempted);
    EXPECT_EQ(job.release(), row.preempted);
  }
}

TEST_F(MissionRoutes, OversizedBodiesAreTooLarge) {
  plant("m1", "running");
  const std::string big = R"({"goal":")" + std::string(100 << 10, 'g') + R"("})";
  for (const char* target : {"/api/missions", "/api/missions/m1", "/api/approvals/x", "/api/ledger"}) {
    RawResponse r = post(target, big);
    EXPECT_EQ(r.status, 413) << target;
    EXPECT_EQ(r.body, "{\"error\":\"too large\"}\n") << target;
  }
  EXPECT_EQ(listMissions().size(), 1u);
  EXPECT_TRUE(loadLedger().empty());
}

TEST_F(MissionRoutes, PathIdsCannotClimbOutOfTheFolder) {
  writeText(home_.path("x.json"), "{}");
  for (const char* id : {"..%2Fx", "%2E%2E"}) {
    RawResponse r = post(std::string("/api/missions/") + id, R"({"action":"delete"})");
    EXPECT_NE(r.status, 200) << id;
  }
  EXPECT_TRUE(fs::exists(home_.path("x.json")));
}

TEST_F(MissionRoutes, LedgerAddsRemovesAndKeepsAnUnreadableFile) {
  RawResponse r = post("/api/ledger", R"({"amount":-10,"category":"printing","note":"blanks"})");
  ASSERT_EQ(r.status, 200);
  Json j = json(r);
  EXPECT_TRUE(j["money"].get<std::string>().starts_with("💰 Profit\nToday: -$10.00 (in $0.00, out "
                                                        "$10.00)\n7 days: -$10.00\nAll time: "
                                                        "-$10.00"));
  ASSERT_EQ(j["ledger"].size(), 1u);
  const std::string id = j["ledger"][0]["id"];
  EXPECT_EQ(j["ledger"][0]["note"], "blanks");

  // A zero or missing amount adds nothing and still answers.
  for (const char* b : {R"({"amount":0})", R"({"amount":null})", R"({"note":"x"})", "{", ""}) {
    r = post("/api/ledger", b);
    EXPECT_EQ(r.status, 200) << b;
    Json same = json(r);
    EXPECT_EQ(same["ledger"].size(), 1u) << b;
    EXPECT_TRUE(same.contains("money")) << b;
  }
  // Only real money: an amount that is no number, or none a business could have moved, is
  // refused by name, and the books stay as they were.
  for (const char* b : {R"({"amount":1e308})", R"({"amount":-1e308})", R"({"amount":1000000001})",
                        R"({"amount":"25"})", R"({"Amount":true})", R"({"amount":[5]})",
                        R"({"amount":{"usd":5}})"}) {
    r = post("/api/ledger", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(json(r)["error"],
              "amount must be a number of dollars between -1000000000 and 1000000000")
        << b;
  }
  EXPECT_EQ(loadLedger().size(), 1u);
  EXPECT_EQ(ledgerSummary().find("inf"), std::string::npos);
  // The bound itself is money.
  r = post("/api/ledger", R"({"amount":-1000000000,"note":"edge"})");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(loadLedger().size(), 2u);
  ASSERT_TRUE(removeLedger(loadLedger()[1].id));

  r = server_.call("DELETE", "/api/ledger/" + id);
  EXPECT_EQ(json(r)["ok"], true);
  EXPECT_EQ(json(r)["ledger"], Json::array());
  r = server_.call("DELETE", "/api/ledger/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["ok"], false);
  const std::string history = historyText();
  EXPECT_EQ(history.find("Owner removed a ledger entry."),
            history.rfind("Owner removed a ledger entry."));
  EXPECT_NE(history.find("Owner removed a ledger entry."), std::string::npos);

  // A ledger that exists but cannot be read: 500, and the file stays as it was.
  const std::string path = home_.path("ledger.json");
  fs::remove(path);
  fs::create_directory(path);
  r = post("/api/ledger", R"({"amount":5,"note":"sale"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json(r).contains("error"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(server_.call("DELETE", "/api/ledger/" + id).status, 500);
}

TEST_F(MissionRoutes, DecisionForACallNobodyWaitsOnIsNotTaken) {
  RawResponse r = post("/api/approvals/call-1", R"({"decision":"once"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":false}\n");
}

}  // namespace
}  // namespace tavrin
