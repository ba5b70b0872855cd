/*
 * Checks missions through what they leave behind: JSON files, archives and notebooks in a
 * temporary workspace, hub events, owner messages and log lines. The fixture routes the last three
 * into places a test can read, and resets process-wide state between tests. A typical test fixes
 * the clock, saves or creates missions, then compares file text byte for byte or loads them again.
 * The last tests cover two threads updating one mission and writes that are made to fail.
 */
#include "missions/mission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/agent_hooks.h"
#include "agent/loop/approvals_inbox.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "base/clock.h"
#include "base/log.h"
#include "http/event_hub.h"
#include "missions/status_report.h"
#include "platform/store_io.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Holds the capture points for messages, events and the log. The store, inbox and hooks are
// process-wide, so whatever a test leaves in them would reach the next one without these resets.
class MissionStore : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetMissionStoreForTest();
    resetUserFirstForTest();
    resetInboxForTest();
    // The hook captures `this`, so TearDown has to replace it before the fixture is destroyed. The
    // lock allows for messages that arrive from another thread.
    setAgentHooks({.ownerText = [this](std::string t) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(t));
    }});
    // Subscribed before the test body runs, so the first save's event is already seen.
    events_ = eventHub().subscribe();
    setLogFile(home_.path("test.log"));
  }
  void TearDown() override {
    setAgentHooks({});
    eventHub().unsubscribe(events_);
    setLogFile("");
    resetUserFirstForTest();
  }

  // The data of the events of `kind` broadcast since the last call.
  std::vector<Json> events(std::string_view kind) {
    std::vector<Json> out;
    // Empties the whole queue, including events of other kinds, which are dropped. A test that
    // needs two kinds can't ask for them one after the other.
    while (auto ev = events_->tryRecv()) {
      auto j = parseJSON((*ev)->json());
      if (j && (*j)["kind"] == kind) out.push_back((*j)["data"]);
    }
    return out;
  }
  std::string logText() const { return readText(home_.path("test.log")); }
  std::string missionFile(const std::string& name) const {
    return readText(home_.path("missions/" + name));
  }
  // Returns a copy made under the lock, so a comparison never reads the vector while the hook
  // appends to it.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  // Guards texts_, which the owner-text hook fills.
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::shared_ptr<EventHub::Queue> events_;
};

MTask task(int i, std::string status) {
  return {.id = "t" + std::to_string(i),
          .cycle = 1,
          .title = "task " + std::to_string(i),
          .agent = "core",
          .instructions = "do it",
          .status = Word<TaskStatus>::parse(std::move(status))};
}

// Counts line ends, so text after the last newline would not count. Archive records each end in a
// newline, which makes this the number of records.
size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Pins the stored format: member order, two-space indent and which members may be missing. A
// change here changes what existing files look like after their next save.
TEST_F(MissionStore, FileIsWrittenByteForByte) {
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  Mission m{.id = "0123456789abcdef",
            .goal = "sell shirts",
            .name = "sell-shirts",
            .status = MissionStatus::kRunning,
            .autopilot = true,
            .pace = "steady",
            .created = 1'899'999'000,
            .cycle = 2};
  // The first task leaves its optional members unset and the second sets them all, so the expected
  // text shows both forms: t1 ends at "status", while t2 goes on to "args".
  m.tasks.push_back(task(1, "todo"));
  m.tasks.push_back({.id = "t2",
                     .cycle = 2,
                     .title = "Grow",
                     .agent = "sales",
                     .instructions = "Add products.",
                     .status = TaskStatus::kDone,
                     .chat_id = "c1",
                     .result = "ok",
                     .started = 5,
                     .finished = 6,
                     .attempts = 1,
                     .tool = "grow_catalog",
                     .args = R"({"count":3})"});
  m.log.push_back({1, "Mission created."});
  m.summary = "Cycle 2";
  // `updated` is not set above, so the 1900000000 in the file comes from the test clock at the
  // save. `fails` is written even at 0, whereas next_at, chat and ideas are absent until set.
  ASSERT_TRUE(saveMission(m));
  EXPECT_EQ(missionFile("0123456789abcdef.json"), R"({
  "id": "0123456789abcdef",
  "goal": "sell shirts",
  "name": "sell-shirts",
  "status": "running",
  "autopilot": true,
  "pace": "steady",
  "created": 1899999000,
  "updated": 1900000000,
  "cycle": 2,
  "tasks": [
    {
      "id": "t1",
      "cycle": 1,
      "title": "task 1",
      "agent": "core",
      "instructions": "do it",
      "status": "todo"
    },
    {
      "id": "t2",
      "cycle": 2,
      "title": "Grow",
      "agent": "sales",
      "instructions": "Add products.",
      "status": "done",
      "chat_id": "c1",
      "result": "ok",
      "started": 5,
      "finished": 6,
      "attempts": 1,
      "tool": "grow_catalog",
      "args": "{\"count\":3}"
    }
  ],
  "log": [
    {
      "time": 1,
      "text": "Mission created."
    }
  ],
  "summary": "Cycle 2",
  "fails": 0
})");
  auto sent = events("mission");
  // One save sends one event, and its data is the whole mission, not just its id.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], missionToJSON(m));

  // The optional members come last, in their order, once set.
  auto updated = updateMission(m.id, [](Mission& x) {
    x.next_at = 7;
    x.chat = "chat1";
    x.ideas.push_back({8, "more hats"});
  });
  ASSERT_TRUE(updated);
  EXPECT_TRUE(missionFile("0123456789abcdef.json").ends_with(R"("fails": 0,
  "next_at": 7,
  "chat": "chat1",
  "ideas": [
    {
      "time": 8,
      "text": "more hats"
    }
  ]
})"));
  auto loaded = loadMission(m.id);
  ASSERT_TRUE(loaded);
  // Compares through JSON, so a member lost in either writing or reading shows up as a difference.
  EXPECT_EQ(missionToJSON(*loaded), missionToJSON(*updated));
}

TEST_F(MissionStore, HandWrittenFilesLoadListOrStayUntouched) {
  struct Case {
    std::string file;
    std::string text;
    bool listed;
  };
  // The `updated` values 5, 4 and 3 fix the expected order. cycle.json has no id and takes it from
  // its file name, and its cycle is a string. The last four don't count as missions: cut-off JSON,
  // a name with nothing before the extension, and two other extensions.
  const std::vector<Case> cases = {
      {"nolists.json", R"({"id":"nolists","goal":"g","status":"running","updated":5})", true},
      {"nulls.json", R"({"id":"nulls","tasks":null,"log":null,"updated":4})", true},
      {"cycle.json", R"({"goal":"kept","cycle":"3","updated":3,"tasks":[{"id":"t"}]})", true},
      {"cut.json", R"({"id":"cut","goal":"trunc)", false},
      {".json", R"({"id":"hidden"})", false},
      {"x-archive.jsonl", R"({"id":"x"})", false},
      {"notes.txt", R"({"id":"notes"})", false},
  };
  for (const Case& c : cases) writeText(home_.path("missions/" + c.file), c.text);

  std::vector<std::string> ids;
  for (const Mission& m : listMissions()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"nolists", "nulls", "cycle"}));  // newest first
  (void)listMissions();

  auto cycle = loadMission("cycle");
  ASSERT_TRUE(cycle);
  // A member of the wrong type falls back to its default, here 0 for "3", without costing the
  // mission its goal or tasks.
  EXPECT_EQ(cycle->cycle, 0);
  EXPECT_EQ(cycle->goal, "kept");
  EXPECT_EQ(cycle->tasks.size(), 1u);

  // Written back, the lists are lists.
  for (const char* id : {"nolists", "nulls"}) {
    // An update that changes nothing still rewrites the file, which is enough to turn a missing or
    // null list into [].
    ASSERT_TRUE(updateMission(id, [](Mission&) {}));
    const std::string text = missionFile(std::string(id) + ".json");
    EXPECT_NE(text.find("\"tasks\": [],\n  \"log\": [],"), std::string::npos) << text;
  }

  // The truncated file is never written over, neither by an update nor by a whole save.
  auto update = updateMission("cut", [](Mission& m) { m.goal = "x"; });
  EXPECT_FALSE(update);
  // A complete replacement is refused too: the damaged text may be all that is left of the
  // mission, so it has to survive for someone to repair by hand.
  Mission over{.id = "cut", .goal = "replacement"};
  EXPECT_FALSE(saveMission(over));
  EXPECT_EQ(missionFile("cut.json"), R"({"id":"cut","goal":"trunc)");
  // Logged once however often it is listed.
  const std::string log = logText();
  size_t lines = 0;
  // Starting again at `at + 1` steps past the match just found. By now two listings, an update and
  // a save have met the broken file, yet one line is expected.
  for (size_t at = log.find("cut.json does not load"); at != std::string::npos;
       at = log.find("cut.json does not load", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

// A file of another version may hold states this one does not know: they load, are neither
// open nor finished here, and are written back as they were.
TEST_F(MissionStore, UnknownStatusWordsAreWrittenBackUnchanged) {
  writeText(home_.path("missions/later.json"),
            R"({"id":"later","status":"archived","autopilot":true,"updated":5,)"
            R"("tasks":[{"id":"a","status":"blocked","tool":"post"},{"id":"b","status":"todo"}]})");
  auto m = loadMission("later");
  ASSERT_TRUE(m);
  // value() is empty for a word with no enumerator, so comparisons with known states are false,
  // while the word itself is kept for writing.
  EXPECT_EQ(m->status.value(), std::nullopt);
  EXPECT_EQ(m->tasks[0].status.value(), std::nullopt);
  EXPECT_TRUE(m->tasks[1].status == TaskStatus::kTodo);
  // Autopilot is on, but "archived" is not an active state. Likewise the "blocked" task below does
  // not count as an open move for its tool.
  EXPECT_FALSE(hasActiveAutopilot());
  EXPECT_FALSE(hasOpenMove(*m, "post"));
  // Changes an unrelated member, because the update writes the whole file again and could lose the
  // unknown words there.
  ASSERT_TRUE(updateMission("later", [](Mission& s) { s.summary = "kept"; }));
  const std::string text = missionFile("later.json");
  EXPECT_NE(text.find("\"status\": \"archived\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"status\": \"blocked\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"summary\": \"kept\""), std::string::npos) << text;
}

// Shows the limits: 80 tasks are left alone, while at 81 the newest 60 stay and finished ones
// among the older 21 move to the archive.
TEST_F(MissionStore, SaveArchivesOldFinishedTasksAndKeepsTheNewestLog) {
  struct Case {
    const char* name;
    int tasks;
    int doneFirst;
    int todoAt;  // an old task left open; -1: none
    bool archiveIsFolder;
    size_t archived;
    size_t left;
  };
  const Case cases[] = {
      {"81 tasks, 21 done first", 81, 21, -1, false, 21, 60},
      {"80 tasks", 80, 21, -1, false, 0, 80},
      {"an old todo stays", 81, 21, 3, false, 20, 61},
      {"archive is a folder", 81, 21, -1, true, 0, 81},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per row gives each its own mission file and archive.
    Mission m{.id = "m" + std::to_string(n++), .goal = "g", .status = MissionStatus::kRunning};
    for (int i = 0; i < c.tasks; ++i) {
      m.tasks.push_back(task(i, i < c.doneFirst ? (i == c.todoAt ? "todo" : "done") : "todo"));
    }
    const std::string archive = home_.path("missions/" + m.id + "-archive.jsonl");
    // A folder at the archive's path makes the append fail while the mission's own file can still
    // be written.
    if (c.archiveIsFolder) fs::create_directories(archive);
    ASSERT_TRUE(saveMission(m));
    auto loaded = loadMission(m.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->tasks.size(), c.left);
    if (c.archiveIsFolder) continue;
    EXPECT_EQ(lineCount(readText(archive)), c.archived);
    if (c.archived == 0) continue;
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms(0644));
    // Archive records are compact JSON, one to a line, oldest first, unlike the indented mission
    // file.
    EXPECT_TRUE(readText(archive).starts_with(
        R"({"id":"t0","cycle":1,"title":"task 0","agent":"core","instructions":"do it","status":"done"})"
        "\n"));
    // What stays keeps its order.
    EXPECT_EQ(loaded->tasks.back().id, "t" + std::to_string(c.tasks - 1));
    // The open task moves to the front, as everything older than it, t0 to t2, has been archived.
    if (c.todoAt >= 0) {
      EXPECT_EQ(loaded->tasks.front().id, "t" + std::to_string(c.todoAt));
    }
  }

  Mission logged{.id = "logged", .goal = "g"};
  for (int i = 0; i < 305; ++i) logged.log.push_back({i, "line " + std::to_string(i)});
  ASSERT_TRUE(saveMission(logged));
  auto loaded = loadMission("logged");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->log.size(), 300u);
  EXPECT_EQ(loaded->log.front().text, "line 5");
  EXPECT_EQ(loaded->log.back().text, "line 304");
}

// Letters are lowered and each run of other characters becomes one "-": in "Café Crème" the é and
// the space give a single dash. The result is cut to 32 characters and trimmed at both ends, and
// "mission" stands in when nothing is left.
TEST_F(MissionStore, SlugifyRows) {
  const std::pair<std::string, std::string> rows[] = {
      {"Start a T-shirt business for Roblox fans and grow it", "start-a-t-shirt-business-for-rob"},
      {"Café Crème", "caf-cr-me"},
      {"", "mission"},
      {"!!!", "mission"},
      {"  --Hello,  World!--  ", "hello-world"},
      {std::string(31, 'a') + " b", std::string(31, 'a')},  // the cut leaves a "-": trimmed
      {std::string(10'000, 'x'), std::string(32, 'x')},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(slugify(in), out) << in.substr(0, 60);
}

TEST_F(MissionStore, CreateMissionMakesItsFolderNotebookAndLog) {
  // The notebook's start time is local time, so the zone must be fixed along with the clock for
  // "6:16 PM" to hold on any machine.
  ScopedTZ tz("UTC");
  TestClock clock(1'797'185'760);  // 2026-12-13 18:16 UTC
  ScopedTestClock use(clock);
  auto first = createMission("  Sell shirts \n", false, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->goal, "Sell shirts");
  EXPECT_EQ(first->name, "sell-shirts");
  EXPECT_EQ(first->status.text(), "planning");
  EXPECT_EQ(first->pace, "steady");
  EXPECT_EQ(first->created, 1'797'185'760);
  ASSERT_EQ(first->log.size(), 1u);
  EXPECT_EQ(first->log[0].text, "Mission created. Project folder: Projects/sell-shirts");
  EXPECT_EQ(readText(at("Projects/sell-shirts/NOTEBOOK.md")),
            "# Sell shirts\n\nGoal: Sell shirts\nStarted: Dec 13, 2026 6:16 PM\n\nThis notebook is "
            "Tavrin's working memory for the mission: findings, decisions, numbers, links, next "
            "ideas.\n\n## Notes\n");
  // tryRecv also takes the signal out, so it can't be mistaken for one sent by a later creation.
  EXPECT_TRUE(missionWake().tryRecv().has_value());
  EXPECT_EQ(events("mission").size(), 1u);

  // The same goal again: the slug, "-" and four characters of the new id; "turbo" is kept.
  auto second = createMission("Sell shirts", true, "turbo");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "sell-shirts-" + second->id.substr(0, 4));
  EXPECT_EQ(second->pace, "turbo");
  EXPECT_TRUE(fs::is_directory(at("Projects/" + second->name)));
  EXPECT_EQ(listMissions().size(), 2u);

  // A Projects folder that cannot be made: the mission is still made.
  fs::remove_all(at("Projects"));
  writeText(at("Projects"), "a file");
  auto third = createMission("Sell hats", false, "gentle");
  ASSERT_TRUE(third);
  EXPECT_TRUE(loadMission(third->id));
}

TEST_F(MissionStore, CreateMissionInRefusesNamesOutsideProjects) {
  const std::string projects = projectsRoot();
  // The last name needs its length of 3, or the string would end at the NUL and become the valid
  // name "a". The empty name matters as well: joined to Projects it would mean that folder itself.
  for (const std::string& bad : {std::string("../evil"), std::string("a/b"), std::string("."),
                                 std::string(".."), std::string(), std::string("a\0b", 3)}) {
    auto made = createMissionIn("sell", bad, true, "", "", {task(1, "todo")});
    ASSERT_FALSE(made) << bad;
    EXPECT_TRUE(made.error().is(ErrorCode::kInvalidArgument));
  }
  // A refusal has to come before any effect. Even the missions folder is absent, which proves that
  // no save was tried.
  EXPECT_FALSE(fs::exists(at("evil")));
  EXPECT_TRUE(fs::is_empty(projects));
  EXPECT_FALSE(fs::exists(home_.path("missions")));
  EXPECT_TRUE(events("missions").empty());
  EXPECT_TRUE(texts().empty());
}

TEST_F(MissionStore, CreateMissionInLaunchesTheBusiness) {
  ScopedTZ tz("UTC");
  TestClock clock(1'797'185'760);
  ScopedTestClock use(clock);
  // Stands for a business that already has notes. The name has a capital and a space, and must be
  // used as it is, not turned into a slug.
  writeText(at("Projects/Brand Co/NOTEBOOK.md"), "mine");
  auto launched = createMissionIn(" Run Brand Co ", "Brand Co", true, "nonstop", "chat1",
                                  {task(1, "todo"), task(2, "todo"), task(3, "todo")});
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->name, "Brand Co");
  EXPECT_EQ(launched->goal, "Run Brand Co");
  EXPECT_EQ(launched->status.text(), "running");
  EXPECT_EQ(launched->cycle, 1);
  EXPECT_EQ(launched->chat, "chat1");
  EXPECT_EQ(launched->summary, "Launch cycle: pricing, content, more products, go live.");
  EXPECT_EQ(launched->log.back().text, "Zivudirad mission created for Projects/Brand Co");
  EXPECT_EQ(readText(at("Projects/Brand Co/NOTEBOOK.md")), "mine");
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "🚀 Zivudirad started for Brand Co\nFirst moves: 3 tasks (pricing, launch "
                         "content, new products, publishing — I'll ask before going live)."}));
  EXPECT_EQ(events("missions"), (std::vector<Json>{Json(true)}));
  EXPECT_TRUE(missionWake().tryRecv().has_value());

  // Without tasks the mission waits in planning at cycle 0, and a new folder gets the business
  // notebook, titled by project name rather than goal.
  auto plain = createMissionIn("Grow", "fresh", false, "", "", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status.text(), "planning");
  EXPECT_EQ(plain->cycle, 0);
  EXPECT_EQ(plain->pace, "steady");
  EXPECT_EQ(readText(at("Projects/fresh/NOTEBOOK.md")),
            "# fresh\n\nGoal: Grow\nStarted: Dec 13, 2026 6:16 PM\n\nTavrin's working memory for "
            "this business: findings, decisions, numbers, links, next ideas.\n\n## Notes\n");
  // Still the one message from the first launch: without first moves there is nothing to tell the
  // owner.
  EXPECT_EQ(texts().size(), 1u);
}

TEST_F(MissionStore, SetAllMissionsPausesAndResumes) {
  Mission running{.id = "running", .status = MissionStatus::kRunning};
  running.tasks.push_back(task(1, "todo"));
  Mission planning{.id = "planning", .status = MissionStatus::kPlanning};
  Mission done{.id = "done", .status = MissionStatus::kDone};
  for (Mission* m : {&running, &planning, &done}) ASSERT_TRUE(saveMission(*m));
  // The whole text is kept for comparison, so even an added log entry in the finished mission
  // would be noticed.
  const std::string doneFile = missionFile("done.json");

  EXPECT_EQ(setAllMissions("paused"), 2);
  EXPECT_EQ(loadMission("running")->status.text(), "paused");
  EXPECT_EQ(loadMission("planning")->status.text(), "paused");
  EXPECT_EQ(missionFile("done.json"), doneFile);
  EXPECT_EQ(loadMission("planning")->log.back().text, "Status → paused");

  // An unknown word leaves both missions paused, so the resume that follows still finds two to
  // change.
  EXPECT_EQ(setAllMissions("stopped"), 0);
  EXPECT_EQ(setAllMissions("running"), 2);
  EXPECT_EQ(loadMission("running")->status.text(), "running");
  auto resumed = loadMission("planning");
  EXPECT_EQ(resumed->status.text(), "planning");
  EXPECT_EQ(resumed->log.back().text, "Status → planning");
  EXPECT_EQ(missionFile("done.json"), doneFile);
  EXPECT_TRUE(missionWake().tryRecv().has_value());
}

// Six missions are saved and four are expected, from goal 6 down to goal 3. The report joins them
// with newlines and has none at the end.
TEST_F(MissionStore, StatusReportListsTheFourNewest) {
  TestClock clock(1'900'000'000);
  ScopedTestClock use(clock);
  for (int i = 1; i <= 6; ++i) {
    Mission m{.id = "m" + std::to_string(i),
              .goal = "goal " + std::to_string(i),
              .status = MissionStatus::kRunning,
              .cycle = i};
    // Ten characters over the limit of 60: the report keeps 60 and says that 10 were cut.
    if (i == 5) m.goal = std::string(70, 'g');
    ASSERT_TRUE(saveMission(m));
    // Gives each save its own second, as equal `updated` times would leave the order open.
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(statusReport(),
            "🎯 goal 6 — running (cycle 6, 0/0 tasks)\n"
            "🎯 " +
                std::string(60, 'g') +
                "\n…[truncated 10 chars] — running (cycle 5, 0/0 tasks)\n"
                "🎯 goal 4 — running (cycle 4, 0/0 tasks)\n"
                "🎯 goal 3 — running (cycle 3, 0/0 tasks)");
}

// Only the last path element of an id names the file: "../x" becomes x.json and "a/b" becomes
// b.json. Saving, loading and removing must agree on this, or a mission could be written and then
// not be found.
TEST_F(MissionStore, IdsWithPathSeparatorsStayInTheFolder) {
  Mission m{.id = "../x", .goal = "escape"};
  ASSERT_TRUE(saveMission(m));
  EXPECT_EQ(missionPath("../x"), home_.path("missions/x.json"));
  EXPECT_EQ(missionPath("a/b"), home_.path("missions/b.json"));
  EXPECT_TRUE(fs::exists(home_.path("missions/x.json")));
  // These are the two places the file could have landed had the ".." been followed.
  EXPECT_FALSE(fs::exists(home_.path("x.json")));
  EXPECT_FALSE(fs::exists(home_.root() / "x.json"));
  auto loaded = loadMission("../x");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, "x");
  EXPECT_EQ(loaded->goal, "escape");
  EXPECT_TRUE(removeMission("../x"));
  EXPECT_FALSE(fs::exists(home_.path("missions/x.json")));
  // The second removal finds nothing and reports not found, which also shows that both ids meant
  // the same file.
  EXPECT_TRUE(removeMission("x").error().is(ErrorCode::kNotFound));
}

// A waiting task counts as open, a done one does not, and a tool that no task names has no open
// move.
TEST_F(MissionStore, HasOpenMoveSeesOpenTasksOfThatTool) {
  Mission m;
  m.tasks = {task(1, "done"), task(2, "waiting")};
  m.tasks[0].tool = "grow_catalog";
  m.tasks[1].tool = "publish_site";
  EXPECT_FALSE(hasOpenMove(m, "grow_catalog"));
  EXPECT_TRUE(hasOpenMove(m, "publish_site"));
  EXPECT_FALSE(hasOpenMove(m, "content_pack"));
}

TEST_F(MissionStore, ConcurrentUpdatesKeepEveryChange) {
  // Every save syncs the file and its folder: on a memory file system when there is one, the
  // thousand saves take no time.
  std::optional<TempHome> inMemory;
  // TMPDIR is switched just while the temporary home is created, and before the threads start,
  // since changing the environment while another thread reads it is a data race.
  if (fs::is_directory("/dev/shm")) {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", "/dev/shm", 1);
    inMemory.emplace();
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Saved after the switch of home, so that the threads find it where they look.
  Mission m{.id = "busy", .goal = "g", .status = MissionStatus::kRunning};
  ASSERT_TRUE(saveMission(m));
  constexpr int kChanges = 500;
  // Each thread changes a different member of the same mission. If an update could load while
  // another is between its load and its save, the later save would put back an old value and a
  // count would end below 500.
  std::jthread cycles([] {
    for (int i = 0; i < kChanges; ++i)
      ASSERT_TRUE(updateMission("busy", [](Mission& x) { ++x.cycle; }));
  });
  std::jthread fails([] {
    for (int i = 0; i < kChanges; ++i)
      ASSERT_TRUE(updateMission("busy", [](Mission& x) { ++x.fails; }));
  });
  // Both must be finished before the load, or the counts could be read halfway.
  cycles.join();
  fails.join();
  auto loaded = loadMission("busy");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cycle, kChanges);
  EXPECT_EQ(loaded->fails, kChanges);
}

TEST_F(MissionStore, ConcurrentSaveThatFailsIsReportedWithoutAnEvent) {
  Mission m{.id = "ro", .goal = "g", .status = MissionStatus::kRunning};
  ASSERT_TRUE(saveMission(m));
  // Read after the first save, as the reference for an unchanged file. The event of that save is
  // then drained, so the later check sees only what the failed attempts sent.
  const std::string before = missionFile("ro.json");
  (void)events("mission");
  {
    // The tests run as root, where a folder's mode stops no write: the write fails as it would
    // in a read-only folder.
    WriteFaultForTest readOnly(WriteStep::kWrite, missionPath("ro"), EROFS);
    m.status = MissionStatus::kPaused;
    auto saved = saveMission(m);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message().find("read-only file system"), std::string::npos);
    auto updated = updateMission("ro", [](Mission& x) { x.status = MissionStatus::kStopped; });
    ASSERT_FALSE(updated);
  }
  // An event would tell listeners of a state that was never stored: `m` says paused in memory,
  // while the file still says running.
  EXPECT_TRUE(events("mission").empty());
  EXPECT_EQ(missionFile("ro.json"), before);
  EXPECT_NE(logText().find("[missions] save failed: "), std::string::npos);
}

}  // namespace
}  // namespace tavrin
