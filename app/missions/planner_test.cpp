#include "missions/planner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/planner_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(Planner, Cycles) {
  const std::string noMoney = ledgerSummary();
  struct Case {
    const char* name;
    Mission start;  // goal, name and status filled in when empty
    bool brand;
    std::string reply;  // a scripted reply; empty: the model server is unreachable
    std::string status;
    int64_t fails, nextAt, cycle;
    std::vector<std::string> added;  // sig() of the tasks added
    std::string log;                 // the last log line; a trailing "*" matches a prefix
    std::vector<std::string> texts;
    std::string summary = "";
  };
  const std::vector<Case> cases = {
      {"complete without Zivudirad",
       {.cycle = 1, .summary = "old", .fails = 2},
       false,
       replyWith(plan("All done", {}, true)),
       "done",
       0,
       0,
       1,
       {},
       "Mission complete: \u2068All done\u2069",
       {std::string("🏁 Mission complete: ") + kGoal + "\nAll done"},
       "All done"},
      {"complete with Zivudirad and no brand waits a cycle pause",
       {.autopilot = true, .cycle = 1},
       false,
       replyWith(plan("All done", {}, true)),
       "running",
       0,
       kNow + 180,
       1,
       {},
       "",
       {},
       "All done"},
      {"an empty plan on Zivudirad with an unknown pace",
       {.autopilot = true, .pace = "Steady"},
       false,
       replyWith(plan("", {})),
       "running",
       0,
       kNow + 180,
       0,
       {},
       "",
       {}},
      {"a launched business takes the playbook when the model is unreachable; the failure counts "
       "and the cycle waits the pace's pause",
       {.autopilot = true, .fails = 2, .next_at = kNow - 5},
       true,
       "",
       "running",
       3,
       kNow + 180,
       1,
       {R"(core business_review {"project":"p"})", R"(marketer find_customers {"project":"p"})",
        R"(developer improve_site {"project":"p"})", R"(marketer ad_campaign {"project":"p"})"},
       "Cycle 1 planned from the growth playbook.",
       {},
       "Cycle 1: review, then grow (playbook)."},
      {"an empty plan of a launched business at cycle 4 takes row 1 and waits the pace's pause",
       {.autopilot = true, .cycle = 4, .fails = 2},
       true,
       replyWith(plan("nothing", {})),
       "running",
       0,
       kNow + 180,
       5,
       {R"(core business_review {"project":"p"})", R"(marketer find_customers {"project":"p"})",
        R"(developer improve_site {"project":"p"})", R"(marketer ad_campaign {"project":"p"})"},
       "Cycle 5 planned from the growth playbook.",
       {},
       "Cycle 5: review, then grow (playbook)."},
      {"the first cycle",
       {},
       false,
       // The phone gets the summary in plain text; the mission keeps it as written.
       replyWith(plan("**Research** first", {planned("Researcher", "none"), planned("", "")})),
       "running",
       0,
       0,
       1,
       {"researcher - -", "core - -"},
       "Cycle 1 planned: 2 tasks. \u2068**Research** first\u2069",
       {std::string("🚀 Started: ") + kGoal + "\nPlan: Research first"},
       "**Research** first"},
      {"a later cycle of a launched business",
       {.autopilot = true, .cycle = 1},
       true,
       replyWith(plan("S", {planned("marketer", "content_pack", "week 1"),
                            planned("marketer", "content_pack", "week 2"),
                            planned("marketer", "content_pack", "week 3")})),
       "running",
       0,
       kNow + 180,
       2,
       {R"(marketer content_pack {"focus":"week 1","project":"p"})",
        R"(core business_review {"project":"p"})"},
       "Cycle 2 planned: 3 tasks. \u2068S\u2069",
       {std::string("🔁 ") + kGoal + " — cycle 2\nS\n" + noMoney},
       "S"},
      {"a failed plan",
       {.cycle = 1, .fails = 1},
       false,
       R"({"frames":[{"content":"{"}]})",
       "planning",
       2,
       kNow + 120,
       1,
       {},
       "Planning failed: *",
       {}},
      {"the fourth failure in a row heals itself",
       {.cycle = 1, .fails = 3},
       false,
       R"({"status":503,"text":"busy"})",
       "planning",
       4,
       kNow + 900,
       1,
       {},
       "Hit 4 problems in a row — retrying in 15m0s (self-healing).",
       {"⚠ p hit a few errors in a row. I'll keep retrying on my own (next in 15m0s). Check the "
        "Missions panel if it keeps happening."}},
      {"an empty object completes a mission without Zivudirad",
       {.cycle = 1},
       false,
       R"({"frames":[{"content":"{}"}]})",
       "done",
       0,
       0,
       1,
       {},
       "Mission complete: \u2068\u2069",
       {std::string("🏁 Mission complete: ") + kGoal + "\n"}},
      {"null tasks",
       {.cycle = 1},
       false,
       replyWith(Json{{"summary", "x"}, {"tasks", nullptr}}),
       "done",
       0,
       0,
       1,
       {},
       "Mission complete: \u2068x\u2069",
       {std::string("🏁 Mission complete: ") + kGoal + "\nx"},
       "x"},
      {"member names in other cases",
       {},
       false,
       replyWith(Json{{"Summary", "Cased"},
                      {"TASKS", {{{"Title", "t"}, {"AGENT", "Sales"}, {"Instructions", "i"}}}}}),
       "running",
       0,
       0,
       1,
       {"sales - -"},
       "Cycle 1 planned: 1 tasks. \u2068Cased\u2069",
       {std::string("🚀 Started: ") + kGoal + "\nPlan: Cased"},
       "Cased"},
      {"nine tasks from an answer that ignores the limit",
       {},
       false,
       replyWith(plan("Many", std::vector<Json>(9, planned("core", "none")))),
       "running",
       0,
       0,
       1,
       std::vector<std::string>(6, "core - -"),
       "Cycle 1 planned: 6 tasks. \u2068Many\u2069",
       {std::string("🚀 Started: ") + kGoal + "\nPlan: Many"},
       "Many"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearTexts();
    brand(c.brand);
    if (c.reply.empty()) {
      engine(kUnreachable);
    } else {
      engine(fake_.baseURL());
      script({c.reply});
    }
    Mission m = store(c.start);
    const size_t tasksBefore = m.tasks.size(), logBefore = m.log.size();
    planCycle(m);
    Mission got = reload(m.id);
    EXPECT_EQ(got.status.text(), c.status);
    EXPECT_EQ(got.fails, c.fails);
    EXPECT_EQ(got.next_at, c.nextAt);
    EXPECT_EQ(got.cycle, c.cycle);
    std::vector<std::string> added;
    for (size_t i = tasksBefore; i < got.tasks.size(); ++i) {
      added.push_back(sig(got.tasks[i]));
      EXPECT_EQ(got.tasks[i].cycle, c.cycle);
      EXPECT_EQ(got.tasks[i].status.text(), "todo");
    }
    EXPECT_EQ(added, c.added);
    if (c.log.empty()) {
      EXPECT_EQ(got.log.size(), logBefore);
    } else {
      ASSERT_GT(got.log.size(), logBefore);
      if (c.log.ends_with("*")) {
        EXPECT_TRUE(got.log.back().text.starts_with(c.log.substr(0, c.log.size() - 1)))
            << got.log.back().text;
      } else {
        EXPECT_EQ(got.log.back().text, c.log);
      }
    }
    if (!c.summary.empty()) {
      EXPECT_EQ(got.summary, c.summary);
    }
    EXPECT_EQ(texts(), c.texts);
  }
}

// The mission log tells a failure as a post does: in an isolate, a service's answer put in words;
// the error's own text goes to the program's log.
TEST_F(Planner, FailuresAreCountedAndNamed) {
  struct Case {
    const char* name;
    std::string reply;  // empty: the model server is unreachable
    std::string error;  // the failure as logged; a trailing "*" matches a prefix
    std::string wire;   // in the program's log
  };
  const std::vector<Case> cases = {
      {"unreachable", "", "Planning failed: \u2068the brain isn't answering\u2069",
       "Couldn't connect"},
      {"503", R"({"status":503,"text":"loading model"})",
       "Planning failed: \u2068brain error 503: loading model\u2069", "503: loading model"},
      {"a JSON error answer",
       R"({"status":500,"json":{"error":{"code":500,"message":"Context size has been exceeded.",)"
       R"("type":"server_error"}}})",
       "Planning failed: \u2068Context size has been exceeded.\u2069",
       R"(brain error 500: {"error":{"code":500,")"},
      {"a broken object", R"({"frames":[{"content":"{"}]})", "Planning failed: \u2068*", ""},
      {"an error chunk", R"({"frames":[{"error":"out of memory"}]})",
       "Planning failed: \u2068out of memory\u2069", "out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply.empty()) {
      engine(kUnreachable);
    } else {
      engine(fake_.baseURL());
      script({c.reply});
    }
    Mission m = store({.cycle = 3, .fails = 0, .next_at = kNow - 1});
    planCycle(m);
    Mission got = reload(m.id);
    EXPECT_EQ(got.status.text(), "planning");
    EXPECT_EQ(got.fails, 1);
    EXPECT_EQ(got.next_at, kNow + 120);
    EXPECT_EQ(got.cycle, 3);
    ASSERT_FALSE(got.log.empty());
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(got.log.back().text.starts_with(c.error.substr(0, c.error.size() - 1)));
      EXPECT_GT(got.log.back().text.size(), c.error.size() - 1);
    } else {
      EXPECT_EQ(got.log.back().text, c.error);
    }
    EXPECT_EQ(got.log.back().text.find("{"), std::string::npos) << got.log.back().text;
    EXPECT_NE(readText(home_.path("test.log")).find(c.wire), std::string::npos) << c.wire;
  }
  EXPECT_TRUE(texts().empty());
}

TEST_F(Planner, StalledAnswerEndsAtTheTimeLimit) {
  MissionPace pace;
  pace.planLimit = 3s;  // long enough for the request to reach the server on a busy machine
  setMissionPaceForTest(pace);
  script({R"({"frames":[{"content":"{\"summary\":"},{"hang":true}]})"});
  Mission m = store({.cycle = 1});
  planCycle(m);
  Mission got = reload(m.id);
  EXPECT_EQ(got.status.text(), "planning");
  EXPECT_EQ(got.fails, 1);
  EXPECT_EQ(got.log.back().text, "Planning failed: \u2068context deadline exceeded\u2069");
  ASSERT_TRUE(waitUntil([&] { return firstChatRequest().clientGone; }));
}

TEST_F(Planner, OnlyActiveMissionsArePlanned) {
  for (const char* status : {"paused", "stopped", "done"}) {
    SCOPED_TRACE(status);
    script({replyWith(plan("S", {planned("core", "none")}))});
    Mission m = store({.status = Word<MissionStatus>::parse(status),
                       .cycle = 2,
                       .fails = 9,
                       .next_at = kNow - 1});
    planCycle(m);
    Mission got = reload(m.id);
    EXPECT_EQ(got.status.text(), status);
    EXPECT_EQ(got.fails, 9);
    EXPECT_EQ(got.next_at, kNow - 1);
    EXPECT_TRUE(got.tasks.empty());
    EXPECT_TRUE(chatRequests().empty());
  }
}

// The owner's Pause reaches a mission that has just finished, and the panel then offers Resume:
// neither brings it back, so the model is not asked to plan a finished goal again.
TEST_F(Planner, AFinishedMissionStaysDoneThroughALatePauseAndResume) {
  script({replyWith(plan("S", {planned("core", "none")}))});
  Mission m = store({.status = MissionStatus::kDone, .cycle = 1, .fails = 2});
  for (const char* action : {"pause", "resume"}) {
    SCOPED_TRACE(action);
    auto steered = steerStoredMission(m.id, {.action = action});
    ASSERT_TRUE(steered);
    ASSERT_TRUE(steered->has_value());
    EXPECT_EQ((*steered)->status.text(), "done");
    EXPECT_EQ((*steered)->log.back().text, std::string("You: ") + action);
  }
  Mission got = reload(m.id);
  EXPECT_EQ(got.fails, 2);
  planCycle(got);
  got = reload(m.id);
  EXPECT_EQ(got.status.text(), "done");
  EXPECT_EQ(got.cycle, 1);
  EXPECT_TRUE(got.tasks.empty());
  EXPECT_TRUE(chatRequests().empty());
}

TEST_F(Planner, OwnerChangesDuringTheCall) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> change;
    std::string status;  // empty: the mission is gone
  };
  const std::vector<Case> cases = {
      {"pause from the panel",
       [](const std::string& id) { ASSERT_TRUE(steerStoredMission(id, {.action = "pause"})); },
       "paused"},
      {"stop from the panel",
       [](const std::string& id) { ASSERT_TRUE(steerStoredMission(id, {.action = "stop"})); },
       "stopped"},
      {"delete from the panel",
       [](const std::string& id) { ASSERT_TRUE(steerStoredMission(id, {.action = "delete"})); },
       ""},
      {"pause without preempting the call",
       [](const std::string& id) {
         ASSERT_TRUE(updateMission(id, [](Mission& m) { m.status = MissionStatus::kPaused; }));
       },
       "paused"},
  };
  std::mutex mu;
  std::function<void()> during;
  route([&](const Json& body, uint64_t seq) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = during;
    }
    if (f) f();
    return content(plan("S", {planned("core", "none")}), body, seq);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mission m = store({.autopilot = true, .cycle = 1, .fails = 2});
    {
      std::lock_guard lock(mu);
      during = [&c, id = m.id] { c.change(id); };
    }
    planCycle(m);
    auto got = loadMission(m.id);
    if (c.status.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status.text(), c.status);
    EXPECT_TRUE(got->tasks.empty());
    EXPECT_EQ(got->cycle, 1);
    EXPECT_EQ(got->fails, 2);
  }
  EXPECT_TRUE(texts().empty());
}

TEST_F(Planner, PlannedTasksBecomeTasks) {
  const std::string title500(500, 't');
  struct Case {
    const char* name;
    bool launched;
    std::vector<MTask> existing;
    std::vector<Json> tasks;
    std::vector<std::string> added;
  };
  MTask openPack{.id = "o", .status = TaskStatus::kTodo, .tool = "content_pack"};
  MTask donePack{.id = "d", .status = TaskStatus::kDone, .tool = "content_pack"};
  const std::vector<Case> cases = {
      {"agents",
       false,
       {},
       {planned("Marketer", "none"), planned("ceo", "none"), planned("CEO", "none"),
        planned("", "none"), planned("OPERATIONS", "")},
       {"marketer - -", "core - -", "core - -", "core - -", "operations - -"}},
      {"a tool without a launched business is ignored",
       false,
       {},
       {planned("designer", "grow_catalog", "more", 4)},
       {"designer - -"}},
      {"grow_catalog counts",
       true,
       {},
       {planned("designer", "grow_catalog", "tees", 0)},
       {R"(designer grow_catalog {"count":3,"direction":"tees","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"count 4 is kept",
       true,
       {},
       {planned("designer", "grow_catalog", "tees", 4)},
       {R"(designer grow_catalog {"count":4,"direction":"tees","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"count -1",
       true,
       {},
       {planned("designer", "grow_catalog", "x", -1)},
       {R"(designer grow_catalog {"count":3,"direction":"x","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"count 7",
       true,
       {},
       {planned("designer", "grow_catalog", "x", 7)},
       {R"(designer grow_catalog {"count":3,"direction":"x","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"count missing",
       true,
       {},
       {planned("designer", "grow_catalog", "x")},
       {R"(designer grow_catalog {"count":3,"direction":"x","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"counts 1 and 6",
       true,
       {},
       {planned("designer", "grow_catalog", "x", 1)},
       {R"(designer grow_catalog {"count":1,"direction":"x","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"focus",
       true,
       {},
       {planned("developer", "improve_site", "faq"), planned("core", "business_review")},
       {R"(developer improve_site {"focus":"faq","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"a second and third content_pack are dropped",
       true,
       {},
       {planned("marketer", "content_pack", "a"), planned("marketer", "content_pack", "b"),
        planned("marketer", "content_pack", "c"), planned("core", "business_review")},
       {R"(marketer content_pack {"focus":"a","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"an open move drops the planned one",
       true,
       {openPack},
       {planned("marketer", "content_pack", "a")},
       {R"(core business_review {"project":"p"})"}},
      {"a finished move does not",
       true,
       {donePack},
       {planned("marketer", "content_pack", "a"), planned("core", "business_review")},
       {R"(marketer content_pack {"focus":"a","project":"p"})",
        R"(core business_review {"project":"p"})"}},
      {"a tool outside the growth moves leaves an agent task",
       true,
       {},
       {planned("developer", "launch_rocket"), planned("core", "start_mission"),
        planned("sales", "send_text"), planned("sales", "send_text"), planned("core", "none"),
        planned("core", "")},
       {"developer - -", "core - -", "sales - -", "sales - -", "core - -", "core - -",
        R"(core business_review {"project":"p"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mission m{.id = "m", .name = "p", .cycle = 3, .tasks = c.existing};
    addPlannedTasks(m, decodePlan(plan("S", c.tasks)), c.launched);
    std::vector<std::string> added;
    for (size_t i = c.existing.size(); i < m.tasks.size(); ++i) {
      const MTask& t = m.tasks[i];
      added.push_back(sig(t));
      EXPECT_EQ(t.cycle, 3);
      EXPECT_EQ(t.status.text(), "todo");
      EXPECT_EQ(t.id.size(), 16u);
      if (!t.tool.empty()) {
        EXPECT_EQ(t.instructions, "Call " + t.tool + " with " + t.args +
                                      " now, then report the result in 2 lines.");
      }
    }
    EXPECT_EQ(added, c.added);
  }

  Mission m{.id = "m", .name = "p", .cycle = 1};
  addPlannedTasks(m,
                  decodePlan(plan("S", {{{"title", title500},
                                         {"agent", "core"},
                                         {"instructions", "keep me"},
                                         {"tool", "none"}}})),
                  false);
  ASSERT_EQ(m.tasks.size(), 1u);
  EXPECT_EQ(m.tasks[0].title, std::string(120, 't') + "\n…[truncated 380 chars]");
  EXPECT_EQ(m.tasks[0].instructions, "keep me");
  EXPECT_EQ(m.tasks[0].title.substr(0, 5), "ttttt");
}

TEST_F(Planner, SchemasAreExact) {
  EXPECT_EQ(
      toJSON(planSchema()),
      R"({"type":"object","properties":{"summary":{"type":"string"},"goal_complete":{"type":"boolean"},)"
      R"("tasks":{"type":"array","minItems":0,"maxItems":6,"items":{"type":"object","properties":{)"
      R"("title":{"type":"string"},"agent":{"type":"string","enum":["developer","researcher",)"
      R"("designer","marketer","sales","operations","core"]},"instructions":{"type":"string"},)"
      R"("tool":{"type":"string","enum":["none","grow_catalog","content_pack","pricing_plan",)"
      R"("publish_site","find_customers","ad_campaign","investor_pitch","improve_site",)"
      R"("business_review"]},"count":{"type":"integer"}},"required":["title","agent",)"
      R"("instructions"]}}},"required":["summary","goal_complete","tasks"]})");
  EXPECT_EQ(toJSON(learningsSchema()),
            R"({"type":"object","properties":{"working":{"type":"array","items":{"type":"string"},)"
            R"("maxItems":3},"stop_doing":{"type":"array","items":{"type":"string"},"maxItems":3},)"
            R"("try_next":{"type":"array","items":{"type":"string"},"maxItems":3}},)"
            R"("required":["working","stop_doing","try_next"]})");
  const std::string& text = plannerInstructions();
  EXPECT_TRUE(text.starts_with(
      "You are Tavrin Core, the lead of an autonomous team of AI agents running on the user's PC. "
      "You plan the next cycle of work for a mission."));
  EXPECT_TRUE(text.ends_with("Never claim sales that weren't recorded."));
  for (const char* rule :
       {"plan 3-6 concrete tasks that each finish in one working session and produce a file or a "
        "verified result",
        "anything that spends money, publishes, creates accounts or contacts real people must be "
        "prepared and then require the user's approval",
        "builds sites/stores/code into the project folder", "web research, facts with sources",
        "brand, logos as SVG, mockups", "content, campaigns — drafts only until approved",
        "genuine prospects, personalized outreach drafts — no spam",
        "pricing math, suppliers, processes, money ledger", "review, reports", "has brand.json",
        "count=new products, 0 = just render missing designs", "do one every cycle", "tool=none"}) {
    EXPECT_NE(text.find(rule), std::string::npos) << rule;
  }
}

TEST_F(Planner, DecodesLoosely) {
  Plan p = decodePlan(*parseJSON(
      R"({"SUMMARY":"s","Goal_Complete":true,"tasks":[1,{"title":5,"agent":"a","count":"4"},)"
      R"({"count":2.0,"tool":"grow_catalog"}]})"));
  EXPECT_EQ(p.summary, "s");
  EXPECT_TRUE(p.goal_complete);
  ASSERT_EQ(p.tasks.size(), 2u);
  EXPECT_EQ(p.tasks[0].title, "");
  EXPECT_EQ(p.tasks[0].agent, "a");
  EXPECT_EQ(p.tasks[0].count, 0);
  EXPECT_EQ(p.tasks[1].count, 2);
  EXPECT_EQ(p.tasks[1].tool, "grow_catalog");
  Learnings l = decodeLearnings(
      *parseJSON(R"({"Working":["a","b","c","d"],"stop_doing":"x","TRY_NEXT":[1,"t"]})"));
  EXPECT_EQ(l.working, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(l.stop_doing.empty());
  EXPECT_EQ(l.try_next, std::vector<std::string>{"t"});
}

TEST_F(Planner, NotebookTail) {
  Mission m{.name = "p"};
  EXPECT_EQ(notebook(m, 3500), "# p\n\n## Notes\n");
  std::string big(100 * 1024 - 4, 'a');
  big += "tail";
  writeText(at("Projects/p/NOTEBOOK.md"), big);
  EXPECT_EQ(notebook(m, 3500), "…" + big.substr(big.size() - 3500));
  fs::remove(at("Projects/p/NOTEBOOK.md"));
  EXPECT_EQ(notebook(m, 3500), "");  // missing
  fs::create_directory(at("Projects/p/NOTEBOOK.md"));
  EXPECT_EQ(notebook(m, 3500), "");  // unreadable
  EXPECT_EQ(notebook(Mission{.name = "../p"}, 3500), "");
}

TEST_F(Planner, RecentResultsNewestFirst) {
  Mission m;
  EXPECT_EQ(recentResults(m, 10), "(nothing done yet)");
  m.tasks = {
      {.title = "one", .agent = "core", .status = TaskStatus::kDone, .result = "first\nline"},
      {.title = "two", .agent = "sales", .status = TaskStatus::kTodo, .result = "open"},
      {.title = "three", .agent = "designer", .status = TaskStatus::kFailed, .result = "oops"},
      {.title = "four",
       .agent = "core",
       .status = TaskStatus::kDone,
       .result = std::string(450, 'r')},
      {.title = "five", .agent = "core", .status = TaskStatus::kSkipped, .result = "no"}};
  EXPECT_EQ(recentResults(m, 10),
            "- [done · core · four] " + std::string(400, 'r') + "\n…[truncated 50 chars]\n" +
                "- [failed · designer · three] oops\n- [done · core · one] first line\n");
  EXPECT_EQ(recentResults(m, 1),
            "- [done · core · four] " + std::string(400, 'r') + "\n…[truncated 50 chars]\n");
}

TEST_F(Planner, OwnerIdeasBlockShowsTheNewestFive) {
  Mission m;
  EXPECT_EQ(ownerIdeasBlock(m), "");
  for (int i = 0; i < 7; ++i)
    m.ideas.push_back({.time = kNow + i * 60, .text = fmt::format("idea {}", i)});
  EXPECT_EQ(ownerIdeasBlock(m),
            "\nOWNER'S IDEAS & INSTRUCTIONS (top priority — build the next cycle around the newest "
            "ones unless already done):\n"
            "- [Dec 13 18:32] idea 2\n- [Dec 13 18:33] idea 3\n- [Dec 13 18:34] idea 4\n"
            "- [Dec 13 18:35] idea 5\n- [Dec 13 18:36] idea 6\n");
}

}  // namespace
}  // namespace tavrin
