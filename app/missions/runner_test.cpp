#include "missions/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent_hooks.h"
#include "agent/loop/approvals_inbox.h"
#include "agent/loop/execute_tool.h"
#include "agent/request/lessons.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn_registry.h"
#include "agent/upkeep/llm_json.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "missions/books/mission_pace.h"
#include "missions/posts.h"
#include "missions/routes.h"
#include "missions/steer.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/unresolvable_host.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mission tests' stand-ins for two growth moves: `content_pack` (risk "memory") and
// `publish_site` (risk "net"), and for `start_mission`, a tool that is no growth move. What they
// do is set per test.
class TaskRunner : public WorkspaceTest {
 protected:
  // The base fixture goes first because the steps after it use its home_. The stores and the
  // runner's memory of who was asked are reset, so a title asked about in one test does not
  // silence the post of the next.
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetTurnStateForTest();
    // The stand-ins stay on this machine, so the net one may run (after the owner's OK).
    updateSettings([](Settings& s) { s.internet_tools = true; });
    resetMissionStoreForTest();
    resetPostsForTest();
    resetRunnerForTest();
    setLogFile(home_.path("test.log"));
    // Approval tasks send texts from their own threads, so the hook takes mu_ before it stores
    // one.
    setAgentHooks({.ownerText = [this](std::string t) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(t));
    }});
    // The group a row sits in matters here: the runner calls the two growth tools as moves, while
    // start_mission, filed under business, is in the table yet must not be called.
    ToolRows rows;
    rows.growth.push_back(standIn("content_pack", "memory"));
    rows.growth.push_back(standIn("publish_site", "net"));
    rows.business.push_back(standIn("start_mission", "memory"));
    assembleTools(std::move(rows));
  }
  void TearDown() override {
    // A test that stopped early leaves its approvals waiting: decline them.
    for (const auto& a : inboxList()) (void)inboxResolve(a.call_id, "deny");
    waitApprovalTasksForTest();
    ::unsetenv("TAVRIN_ENGINE_URL");
    setTurnBodyForTest(nullptr);
    setAgentHooks({});
    setMissionPaceForTest(MissionPace());
    assembleTools();
    resetUserFirstForTest();
    resetPostsForTest();
    setLogFile("");
  }

  ToolDef standIn(const std::string& name, const std::string& risk) {
    return ToolDef{.name = name,
                   .desc = "stand-in",
                   .params = Json::object(),
                   .risk = risk,
                   .run = [this, name](const Context& ctx, const Args& args) {
                     runs_.fetch_add(1);
                     std::function<ToolOutcome(const Context&, const Args&)> fn;
                     {
                       // The behaviour is copied under the lock and called after it is released.
                       // Some behaviours block until they are cancelled, and holding mu_ meanwhile
                       // would stop the text hook, texts() and behave().
                       std::lock_guard lock(mu_);
                       fn = behaviour_;
                       args_.push_back(name + " " + toJSON(args.json()));
                     }
                     return fn ? fn(ctx, args) : ToolOutcome{.text = "ok", .ok = true};
                   }};
  }
  void behave(std::function<ToolOutcome(const Context&, const Args&)> fn) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(fn);
  }

  // Uses EXPECT rather than ASSERT, as the other helpers that return a value do: a failed ASSERT
  // returns without a value and does not compile in them.
  std::string newChat() {
    Chat c{.id = newID(), .title = "shop", .created = 1};
    EXPECT_TRUE(saveChat(c));
    return c.id;
  }
  // A running mission reporting to a chat of its own, with the tasks given.
  Mission plant(std::vector<MTask> tasks) {
    Mission m;
    m.id = newID();
    m.goal = "Sell candles";
    m.name = "p";
    m.status = MissionStatus::kRunning;
    m.pace = "steady";
    // Starts at 2 so that the outcomes can be told apart: 2 means the run left the count alone, 0
    // that a success reset it, 3 that a failure was added. Two failures from here reach 4, where
    // the self-healing pause is logged.
    m.fails = 2;
    m.chat = newChat();
    m.tasks = std::move(tasks);
    EXPECT_TRUE(saveMission(m));
    return m;
  }
  // The arguments are stored as raw text, so a test can plant text that does not decode or is no
  // object. The agent "marketer" is the name the log lines about moves begin with.
  static MTask move(const std::string& id, const std::string& title, const std::string& tool,
                    const std::string& args = "{\"topic\":\"wax\"}") {
    return {.id = id,
            .cycle = 1,
            .title = title,
            .agent = "marketer",
            .status = TaskStatus::kTodo,
            .tool = tool,
            .args = args};
  }
  // Has no tool, which makes the runner hold a turn for it. Title and instructions together form
  // the first message: "Task: <title>", a blank line, then "Write it down."
  static MTask agentTask(const std::string& id, const std::string& title) {
    return {.id = id,
            .cycle = 1,
            .title = title,
            .agent = "core",
            .instructions = "Write it down.",
            .status = TaskStatus::kTodo};
  }
  // When the load fails, the test is marked as failed and gets an empty mission. A following
  // task(cur, 0) then throws from at() instead of reading past the end of the tasks.
  Mission reload(const std::string& id) {
    auto m = loadMission(id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Mission{};
  }
  static const MTask& task(const Mission& m, size_t i) { return m.tasks.at(i); }
  // Gives an empty list when the chat cannot be loaded, so it can be polled inside waitUntil.
  std::vector<std::string> posts(const Mission& m) {
    std::vector<std::string> out;
    auto c = loadChat(m.chat);
    if (!c) return out;
    for (const auto& msg : c->messages) out.push_back(msg.content);
    return out;
  }
  // Compares whole entries, so the isolate marks and the punctuation must match too.
  static bool logHas(const Mission& m, const std::string& text) {
    for (const auto& l : m.log) {
      if (l.text == text) return true;
    }
    return false;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Counts the failure records filed under "mission-task"; the comparison adds 1 or 0 per record.
  static size_t missionFailures() {
    size_t n = 0;
    for (const auto& f : loadFailures()) n += f.tool == "mission-task";
    return n;
  }

  // Guards texts_, args_ and behaviour_, which approval tasks, worker threads and the test share.
  // runs_ is atomic and is read without it.
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::string> args_;
  std::function<ToolOutcome(const Context&, const Args&)> behaviour_;
  std::atomic<int> runs_{0};
};

constexpr const char* kHead = "🤖 **Zivudirad** · ";
// The marks that set the model's words apart in a post (first strong isolate, pop isolate).
const std::string kFSI = "\u2068", kPDI = "\u2069";

// The whole post that asks for consent. It is compared for equality, so a change of wording in the
// runner has to be made here as well.
std::string askPost(const std::string& title) {
  return std::string(kHead) + "🔐 **Needs your OK:** " + kFSI + title + kPDI +
         " — approve it in Missions (or reply \"approve\" by text). I'm continuing with other work "
         "meanwhile.";
}

// Follows two consent moves from request to answer. The first is allowed over the HTTP route and
// runs, the second is denied and does not, and neither changes `fails` or `next_at`.
TEST_F(TaskRunner, ApprovalOnceDenyAndAskedOnlyOnce) {
  behave([](const Context&, const Args&) {
    return ToolOutcome{.text = "Published.\n📎 Projects/p/index.html", .ok = true};
  });
  // The titles differ only in case and outer spaces, which askedRecently treats as one title: both
  // moves file a request, but a single post asks the owner.
  const Mission m =
      plant({move("a", "Publish", "publish_site"), move("b", " publish ", "publish_site")});
  RouteServer server([](RouteGroup& g) { missionRoutes(g); });

  // Returns while the request is still open. The task is "waiting" with its attempt counted, and
  // `next_at` stays 0, so the mission is not held up by the open question.
  runNextTask(m);
  Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "waiting");
  EXPECT_EQ(task(cur, 0).attempts, 1);
  EXPECT_EQ(cur.fails, 2);
  EXPECT_EQ(cur.next_at, 0);
  EXPECT_EQ(task(cur, 1).status.text(), "todo");
  // The worker goes on: the second move with the same title asks again but posts nothing.
  runNextTask(cur);
  EXPECT_EQ(task(reload(m.id), 1).status.text(), "waiting");
  std::vector<std::string> p = posts(m);
  EXPECT_EQ(std::count(p.begin(), p.end(), askPost("Publish")), 1) << testing::PrintToString(p);
  EXPECT_EQ(p.size(), 1u);

  // An ASSERT, because the code below indexes both entries.
  ASSERT_TRUE(waitUntil([] { return inboxList().size() == 2; }));
  // The two approval tasks file their requests in either order.
  std::vector<PendingApproval> inbox = inboxList();
  // Sorted by title in descending order to get a fixed order. After the shared "p — " the titles
  // go on with "P" and with a space, and "P" is the greater, so inbox[0] is "Publish" and inbox[1]
  // is " publish ".
  std::sort(inbox.begin(), inbox.end(),
            [](const PendingApproval& a, const PendingApproval& b) { return a.title > b.title; });
  EXPECT_EQ(runs_.load(), 0);
  for (const auto& a : inbox) {
    EXPECT_EQ(a.source, "mission");
    EXPECT_EQ(a.tool, "publish_site");
    EXPECT_EQ(a.chat_id, "");
    EXPECT_EQ(a.risk, "net");
    EXPECT_TRUE(a.call_id.starts_with("call_")) << a.call_id;
  }
  EXPECT_EQ(inbox[0].title + "|" + inbox[1].title, "p — Publish|p —  publish ");

  RawResponse r =
      server.call("POST", "/api/approvals/" + inbox[0].call_id, R"({"Decision":"once"})");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(waitUntil([&] { return task(reload(m.id), 0).status == TaskStatus::kDone; }));
  cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).result, "Published.\n📎 Projects/p/index.html");
  EXPECT_NE(task(cur, 0).finished, 0);
  EXPECT_TRUE(logHas(cur, kFSI + "Publish" + kPDI + ": done"));
  // Still 2 although the move succeeded: awaitApproval leaves the count alone, whereas a move that
  // runs without consent sets it to 0.
  EXPECT_EQ(cur.fails, 2);
  EXPECT_EQ(cur.next_at, 0);
  EXPECT_EQ(runs_.load(), 1);
  // The owner is told (beside the texts about the waiting requests).
  EXPECT_TRUE(waitUntil([&] {
    // The text carries "Published." without the 📎 line that follows it, while the stored result
    // checked above keeps both lines.
    auto t = texts();
    return std::count(t.begin(), t.end(), "✅ p — Publish\nPublished.") == 1;
  })) << testing::PrintToString(texts());
  ASSERT_TRUE(waitUntil([&] { return posts(m).size() == 2; }));
  // Only the beginning is compared; what the post shows after "Published." is left open.
  EXPECT_TRUE(posts(m)[1].starts_with(std::string(kHead) + "✅ **" + kFSI + "Publish" + kPDI +
                                      "**\n\nPublished."))
      << posts(m)[1];

  r = server.call("POST", "/api/approvals/" + inbox[1].call_id, R"({"Decision":"deny"})");
  EXPECT_EQ(r.status, 200);
  // A declined move ends as done, not as failed, so it is not tried again. The run count stays at
  // 1 from the approved move.
  ASSERT_TRUE(waitUntil([&] { return task(reload(m.id), 1).status == TaskStatus::kDone; }));
  cur = reload(m.id);
  EXPECT_EQ(task(cur, 1).result, "Declined by the owner — skipped.");
  EXPECT_EQ(runs_.load(), 1);
  ASSERT_TRUE(waitUntil([&] { return posts(m).size() == 3; }));
  EXPECT_EQ(posts(m)[2],
            std::string(kHead) + "Skipped **" + kFSI + " publish " + kPDI + "** (you declined).");
  waitApprovalTasksForTest();
  EXPECT_TRUE(inboxList().empty());
}

// Nobody answers, and after 100 ms the wait ends like a denial: same result text, tool not called,
// inbox empty.
TEST_F(TaskRunner, ApprovalTimeOutDeclines) {
  // The pace has to be set before runNextTask starts the wait. TearDown puts the default pace
  // back.
  MissionPace pace;
  pace.approvalLimit = 100ms;
  setMissionPaceForTest(pace);
  const Mission m = plant({move("a", "Publish", "publish_site")});
  runNextTask(m);
  waitApprovalTasksForTest();
  const Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "done");
  EXPECT_EQ(task(cur, 0).result, "Declined by the owner — skipped.");
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_TRUE(inboxList().empty());
}

TEST_F(TaskRunner, NetMoveWithInternetToolsOffIsSkipped) {
  updateSettings([](Settings& s) { s.internet_tools = false; });
  const Mission m = plant({move("a", "Publish", "publish_site"), move("b", "Pack", "content_pack")});
  runNextTask(m);
  Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "skipped");
  EXPECT_EQ(task(cur, 0).result, "internet tools are off");
  EXPECT_TRUE(task(cur, 0).chat_id.empty());  // no chat turn either
  EXPECT_TRUE(logHas(cur, "Skipped: " + kFSI + "Publish" + kPDI + " (internet tools are off)"));
  EXPECT_EQ(cur.fails, 2);
  EXPECT_GT(cur.next_at, 0);
  EXPECT_EQ(task(cur, 1).status.text(), "todo");
  EXPECT_TRUE(inboxList().empty());
  EXPECT_TRUE(posts(m).empty());
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_EQ(missionFailures(), 0u);
}

// The setting is checked again after the answer, because it can change while the request waits.
// The approved move then ends as failed at once, without the retry that an ordinary first failure
// gets.
TEST_F(TaskRunner, ApprovalGivenAfterInternetToolsWentOffDoesNotRunTheMove) {
  const Mission m = plant({move("a", "Publish", "publish_site")});
  runNextTask(m);
  ASSERT_TRUE(waitUntil([] { return inboxList().size() == 1; }));
  updateSettings([](Settings& s) { s.internet_tools = false; });
  EXPECT_TRUE(inboxResolve(inboxList()[0].call_id, "once"));
  waitApprovalTasksForTest();
  const Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "failed");
  EXPECT_EQ(task(cur, 0).result, "error: internet tools are off");
  EXPECT_EQ(runs_.load(), 0);
}

// Deleting a mission through steerStoredMission must end its own open requests and leave those of
// other missions waiting.
TEST_F(TaskRunner, DeletingTheMissionDeclinesItsWaitingApprovals) {
  const Mission gone = plant({move("a", "Publish", "publish_site")});
  Mission kept = plant({move("b", "Publish", "publish_site")});
  // Both missions are planted with the name "p". This one becomes "q" so that the inbox titles
  // differ, and it is loaded again so that the copy given to runNextTask has the new name.
  ASSERT_TRUE(updateMission(kept.id, [](Mission& m) { m.name = "q"; }));
  kept = reload(kept.id);
  runNextTask(gone);
  runNextTask(kept);
  ASSERT_TRUE(waitUntil([] { return inboxList().size() == 2; }));
  // The two approval tasks may file in either order, so the title decides which request belongs to
  // the deleted mission.
  const std::string goneCall =
      inboxList()[0].title == "p — Publish" ? inboxList()[0].call_id : inboxList()[1].call_id;

  ASSERT_TRUE(steerStoredMission(gone.id, {.action = "delete"}));
  ASSERT_TRUE(waitUntil([] { return inboxList().size() == 1; }));
  EXPECT_EQ(inboxList()[0].title, "q — Publish");
  // An approve that comes late finds nobody waiting.
  EXPECT_FALSE(inboxResolve(goneCall, "once"));
  EXPECT_FALSE(fs::exists(missionPath(gone.id)));
  // The other mission's approval still runs its move.
  EXPECT_TRUE(inboxResolve(inboxList()[0].call_id, "once"));
  waitApprovalTasksForTest();
  // The single run is that of the kept mission; the declined move never reached its tool.
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(task(reload(kept.id), 0).status.text(), "done");
}

// removeMission takes the stored mission away but leaves the request open, unlike the "delete"
// action. The approved tool still runs, and finishing the task must not create the mission file
// anew.
TEST_F(TaskRunner, ApprovalAfterTheMissionWasDeletedRunsTheToolAndSavesNothing) {
  const Mission m = plant({move("a", "Publish", "publish_site")});
  runNextTask(m);
  ASSERT_TRUE(waitUntil([] { return inboxList().size() == 1; }));
  ASSERT_TRUE(removeMission(m.id));
  EXPECT_TRUE(inboxResolve(inboxList()[0].call_id, "always"));
  waitApprovalTasksForTest();
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_FALSE(fs::exists(missionPath(m.id)));
}

// A move stopped for the owner's turn gets its attempt back, so the count returns from 1 to 0. The
// "error: stopped" of the tool is dropped: no result is stored and no failure is recorded or
// counted.
TEST_F(TaskRunner, PreemptedMoveGoesBackWithItsAttempt) {
  std::atomic<bool> started{false};
  behave([&](const Context& ctx, const Args&) {
    started = true;
    // Returns as soon as the context is cancelled; the 60 s are a ceiling that a working
    // preemption does not reach.
    ctx.waitUntil(std::chrono::steady_clock::now() + 60s);
    return ToolOutcome{.text = "error: stopped", .ok = false};
  });
  const Mission m = plant({move("a", "Pack", "content_pack")});
  std::thread worker([&] { runNextTask(m); });
  // The owner's turn may begin only once the move is running, or there would be no move to
  // interrupt.
  ASSERT_TRUE(waitUntil([&] { return started.load(); }));
  onUserTurn(true);
  worker.join();
  onUserTurn(false);
  const Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "todo");
  EXPECT_EQ(task(cur, 0).attempts, 0);
  EXPECT_EQ(task(cur, 0).result, "");
  EXPECT_EQ(cur.fails, 2);
  EXPECT_EQ(cur.next_at, 0);
  EXPECT_TRUE(
      logHas(cur, "Paused for you: " + kFSI + "Pack" + kPDI + " (resumes after your chat)"));
  EXPECT_EQ(missionFailures(), 0u);
}

TEST_F(TaskRunner, PreemptedAgentTaskContinuesInItsChat) {
  std::mutex seenMu;
  std::vector<std::string> seen;  // "<chat id>|<text>|<role>|<extra starts>"
  // Atomic because the turn body reads it while the test changes it between the two runs.
  std::atomic<bool> hang{true};
  setTurnBodyForTest([&](Turn& turn, Chat& chat, const std::string&) {
    {
      std::lock_guard lock(seenMu);
      seen.push_back(chat.id + "|" + chat.messages.back().content + "|" + turn.role + "|" +
                     turn.source);
    }
    if (hang) {
      turn.ctx.waitUntil(std::chrono::steady_clock::now() + 60s);
      return;
    }
    Json ev = turnEvent("content");
    // The outer spaces check that the result is trimmed: " Done again. " is stored as "Done
    // again."
    ev["delta"] = " Done again. ";
    turn.send(ev);
  });
  const Mission m = plant({agentTask("a", "Write the plan")});
  std::thread worker([&] { runNextTask(m); });
  // Waits until the mission's turn is registered, so that the owner's turn has one to cancel.
  ASSERT_TRUE(waitUntil([] { return missionTurn() != nullptr; }));
  onUserTurn(true);
  worker.join();
  // The owner's turn must be over before the second run, which would otherwise start while it is
  // still on.
  onUserTurn(false);
  EXPECT_EQ(missionTurn(), nullptr);
  Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "todo");
  EXPECT_EQ(task(cur, 0).attempts, 1);
  EXPECT_EQ(cur.fails, 2);
  EXPECT_EQ(cur.next_at, 0);
  EXPECT_TRUE(logHas(cur, "Paused task for you: " + kFSI + "Write the plan" + kPDI));
  const std::string chatID = task(cur, 0).chat_id;
  ASSERT_FALSE(chatID.empty());
  auto chat = loadChat(chatID);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->title, "🎯 p: Write the plan");

  hang = false;
  runNextTask(cur);
  cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "done");
  EXPECT_EQ(task(cur, 0).attempts, 2);
  EXPECT_EQ(task(cur, 0).result, "Done again.");
  EXPECT_EQ(task(cur, 0).chat_id, chatID);
  EXPECT_EQ(cur.fails, 0);
  EXPECT_GT(cur.next_at, 0);
  std::lock_guard lock(seenMu);
  // One entry per run, both in the same chat. The second message leaves out the instructions,
  // since the chat already holds them from the first.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], chatID + "|Task: Write the plan\n\nWrite it down.|core|mission");
  EXPECT_EQ(seen[1], chatID +
                         "|Continue the task where you left off (you were interrupted). Task: "
                         "Write the plan|core|mission");
}

// The same through the conversation loop, on a model reply that hangs until the turn is cancelled.
TEST_F(TaskRunner, PreemptedAgentTaskOnAHangingModelReply) {
  FakeEngine fake;
  ASSERT_TRUE(fake.start());
  ::setenv("TAVRIN_ENGINE_URL", fake.baseURL().c_str(), 1);
  // The first request lacks the "Continue the task" phrase, so it does not match the first reply
  // and gets the one that hangs after "Start". The second run sends the phrase and gets the
  // finished answer.
  auto script = parseEngineScript(*parseJSON(R"js({"replies": [
      {"match": {"body_contains": "Continue the task where you left off"},
       "frames": [{"content": "Finished the plan."}, {"finish": "stop"}]},
      {"frames": [{"content": "Start"}, {"hang": true}]}]})js"));
  ASSERT_TRUE(script) << script.error().message();
  fake.setScript(*script);
  const Mission m = plant({agentTask("a", "Write the plan")});
  std::thread worker([&] { runNextTask(m); });
  // Waits for the request to the chat endpoint, not for just any request, so that the cancel
  // arrives while the model is being asked.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : fake.requests()) {
      if (r.path.ends_with("/chat/completions")) return true;
    }
    return false;
  }));
  onUserTurn(true);
  worker.join();
  onUserTurn(false);
  Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "todo");
  EXPECT_EQ(task(cur, 0).attempts, 1);
  EXPECT_EQ(cur.fails, 2);
  const std::string chatID = task(cur, 0).chat_id;
  ASSERT_FALSE(chatID.empty());

  runNextTask(cur);
  ::unsetenv("TAVRIN_ENGINE_URL");
  cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "done");
  EXPECT_EQ(task(cur, 0).result, "Finished the plan.");
  EXPECT_EQ(task(cur, 0).chat_id, chatID);
  auto chat = loadChat(chatID);
  ASSERT_TRUE(chat);
  ASSERT_GE(chat->messages.size(), 2u);
  // The chat still opens with the original task message, and the continue message was added after
  // it rather than in its place.
  EXPECT_EQ(chat->messages.front().content, "Task: Write the plan\n\nWrite it down.");
  bool continued = false;
  for (const auto& msg : chat->messages) {
    continued |=
        msg.content ==
        "Continue the task where you left off (you were interrupted). Task: Write the plan";
  }
  EXPECT_TRUE(continued);
}

TEST_F(TaskRunner, OutcomeOfAFailingMoveRetriesOnceThenMovesOn) {
  behave([](const Context&, const Args& args) {
    return ToolOutcome{.error = Error::io("disk full\nmore " + args.str("topic"))};
  });
  // "[]" is valid JSON but no object, so the tool sees no topic and the error text ends right
  // after "more ".
  const Mission m = plant({move("a", "Pack", "content_pack", "[]")});
  runNextTask(m);
  Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "todo");
  // The task keeps the whole message, while the log and the post show its first line, "disk full".
  EXPECT_EQ(task(cur, 0).result, "error: disk full\nmore ");
  EXPECT_EQ(cur.fails, 3);
  EXPECT_GT(cur.next_at, 0);
  EXPECT_TRUE(logHas(cur, "marketer agent failed: " + kFSI + "Pack" + kPDI + " (" + kFSI +
                              "disk full" + kPDI + ")"));
  // `next_at` already lies ahead, yet the task runs: runNextTask does not wait for it when called
  // directly.
  runNextTask(cur);
  cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "failed");
  EXPECT_EQ(task(cur, 0).attempts, 2);
  EXPECT_EQ(cur.fails, 4);
  // One record per failed attempt, not one per task.
  EXPECT_EQ(missionFailures(), 2u);
  ASSERT_TRUE(waitUntil([&] { return posts(m).size() >= 2; }));
  const std::vector<std::string> p = posts(m);
  const std::string failed = std::string(kHead) + "⚠️ **" + kFSI + "Pack" + kPDI +
                             "** didn't work this time: " + kFSI + "disk full" + kPDI;
  EXPECT_EQ(p[0], failed + " — I'll retry.");
  EXPECT_EQ(p[1], failed + " — moving on.");
  // The fourth failure in a row heals itself.
  EXPECT_TRUE(logHas(cur, "Hit 4 problems in a row — retrying in 15m0s (self-healing)."));
}

// A move whose brain request fails posts what went wrong in words; the service's answer goes to
// the program's log. The brain: answering 500 with a JSON error, a port nobody listens on, a name
// that does not resolve.
TEST_F(TaskRunner, FailedMovePostsTheServicesMessageNotItsAnswer) {
  FakeEngine fake;
  ASSERT_TRUE(fake.start());
  auto script = parseEngineScript(*parseJSON(R"js({"replies": [{"repeat": true, "status": 500,
      "json": {"error": {"code": 500, "message": "the model ran out of memory",
                         "type": "server_error"}}}]})js"));
  ASSERT_TRUE(script) << script.error().message();
  fake.setScript(*script);
  std::string closed;
  {
    // Starting an engine and letting it go out of scope yields an address whose port was valid a
    // moment ago and now has no listener.
    FakeEngine gone;
    ASSERT_TRUE(gone.start());
    closed = gone.baseURL();
  }
  // Puts the request's error into the text and leaves `ok` unset, the way a tool reports a failure
  // without an Error.
  behave([](const Context& ctx, const Args&) {
    Json out;
    auto r = llmJSON(ctx, "system", "user", Json{{"type", "object"}}, 100, out);
    return r ? ToolOutcome{.text = "ok", .ok = true}
             : ToolOutcome{.text = "Couldn't write the content pack: " + r.error().message()};
  });
  // `said` is the wording expected in both the post and the mission log; `logged` is a piece of
  // the technical detail that must turn up in the program's log.
  struct Case {
    std::string url;
    std::string said;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {fake.baseURL(), "the model ran out of memory", "\"type\":\"server_error\""},
      {closed, "the brain isn't answering", "Couldn't write the content pack: POST "},
      {"http://" + kUnresolvableHost + ":8080", "the PC seems offline", kUnresolvableHost},
  };
  for (const Case& c : cases) {
    ::setenv("TAVRIN_ENGINE_URL", c.url.c_str(), 1);
    // A new mission with a new chat per case, so posts(m)[0] belongs to this case.
    const Mission m = plant({move("a", "Pack", "content_pack")});
    runNextTask(m);
    ASSERT_TRUE(waitUntil([&] { return !posts(m).empty(); })) << c.url;
    EXPECT_EQ(posts(m)[0], std::string(kHead) + "⚠️ **" + kFSI + "Pack" + kPDI +
                               "** didn't work this time: " + kFSI +
                               "Couldn't write the content pack: " + c.said + kPDI +
                               " — I'll retry.")
        << c.url;
    const Mission cur = reload(m.id);
    EXPECT_TRUE(task(cur, 0).result.starts_with("Couldn't write the content pack: ")) << c.url;
    EXPECT_TRUE(logHas(cur, "marketer agent failed: " + kFSI + "Pack" + kPDI + " (" + kFSI +
                                "Couldn't write the content pack: " + c.said + kPDI + ")"))
        << c.url;
    EXPECT_NE(readText(home_.path("test.log")).find(c.logged), std::string::npos) << c.url;
  }
}

TEST_F(TaskRunner, OutcomeOfAMoveThatWorked) {
  behave([](const Context& ctx, const Args& args) {
    EXPECT_TRUE(isBackground(ctx));
    // Far above kTaskResultMax, to check the cut. With "wax" the text has 10003 characters, and
    // 4000 kept leave 6003; without a topic it has 10000, which leaves 6000.
    return ToolOutcome{.text = std::string(10'000, 'x') + args.str("topic"), .ok = true};
  });
  // Arguments that do not decode give empty arguments.
  for (const std::string args : {"{", "{\"topic\":\"wax\"}", "{\"topic\":[1]}"}) {
    const Mission m = plant({move("a", "Pack", "content_pack", args)});
    runNextTask(m);
    const Mission cur = reload(m.id);
    EXPECT_EQ(task(cur, 0).status.text(), "done") << args;
    EXPECT_EQ(task(cur, 0).result.substr(0, 4000), std::string(4000, 'x'));
    EXPECT_TRUE(task(cur, 0).result.ends_with("…[truncated 6003 chars]") ||
                task(cur, 0).result.ends_with("…[truncated 6000 chars]"))
        << task(cur, 0).result.substr(4000);
    // Down from the planted 2: a success ends the row of failures.
    EXPECT_EQ(cur.fails, 0);
    EXPECT_TRUE(logHas(cur, "marketer agent started: " + kFSI + "Pack" + kPDI));
    EXPECT_TRUE(logHas(cur, "marketer agent finished: " + kFSI + "Pack" + kPDI));
  }
  std::lock_guard lock(mu_);
  // The undecodable "{" reached the tool as an empty object and did not stop the move. The third
  // call is counted here, but its arguments are not compared.
  ASSERT_EQ(args_.size(), 3u);
  EXPECT_EQ(args_[0], "content_pack {}");
  EXPECT_EQ(args_[1], "content_pack {\"topic\":\"wax\"}");
}

// Sends fixed event lists through a turn to show how its end is judged.
TEST_F(TaskRunner, OutcomeOfAgentStreams) {
  struct Case {
    std::string name;
    std::vector<Json> events;
    std::string status;
    std::string result;
    int64_t fails;
  };
  // Without a key the event carries its type alone, as assistant_start does.
  auto ev = [](std::string type, std::string key = "", std::string value = "") {
    Json j = turnEvent(type);
    if (!key.empty()) j[key] = value;
    return j;
  };
  // An error fails the task only when no answer text came: "Did it." followed by an error is still
  // done. assistant_start begins a new message, so "draft" is discarded and " final " is kept,
  // trimmed. A turn without events is done with an empty result.
  const std::vector<Case> cases = {
      {"error only", {ev("error", "text", "model gone")}, "todo", "error: model gone", 3},
      {"text then error",
       {ev("assistant_start"), ev("content", "delta", "Did it."), ev("error", "text", "late")},
       "done",
       "Did it.",
       0},
      {"only the last message counts",
       {ev("content", "delta", "draft"), ev("assistant_start"), ev("content", "delta", " final ")},
       "done",
       "final",
       0},
      {"nothing at all", {}, "done", "", 0},
  };
  for (const Case& c : cases) {
    setTurnBodyForTest([&](Turn& turn, Chat&, const std::string&) {
      for (const Json& e : c.events) turn.send(e);
    });
    const Mission m = plant({agentTask("a", "Write")});
    runNextTask(m);
    const Mission cur = reload(m.id);
    EXPECT_EQ(task(cur, 0).status.text(), c.status) << c.name;
    EXPECT_EQ(task(cur, 0).result, c.result) << c.name;
    EXPECT_EQ(cur.fails, c.fails) << c.name;
    // Agent tasks post nothing to the mission's chat, whether they succeed or fail; the check
    // after the loop shows the same for texts.
    EXPECT_TRUE(posts(m).empty()) << c.name;
  }
  // From the "error only" case; an error that came after text is not recorded.
  EXPECT_EQ(missionFailures(), 1u);
  EXPECT_TRUE(texts().empty());
}

// Goes through the fallbacks: an unknown chat is replaced, a tool that is no growth move becomes
// an agent turn, a busy chat fails the task, and a task removed meanwhile loses its result.
TEST_F(TaskRunner, OutcomeWhenTheTurnCannotStartOrTheTaskIsGone) {
  // A deleted chat id: a new chat.
  setTurnBodyForTest([](Turn& turn, Chat&, const std::string&) {
    Json e = turnEvent("content");
    e["delta"] = "ok";
    turn.send(e);
  });
  MTask t = agentTask("a", "Write");
  // No chat is stored under this id, so the turn gets a new chat, and the task must take over that
  // chat's id.
  t.chat_id = "0123456789abcdef";
  Mission m = plant({t});
  runNextTask(m);
  Mission cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "done");
  EXPECT_NE(task(cur, 0).chat_id, "0123456789abcdef");

  // A tool the table does not have: an agent task with the task's instructions.
  std::string asked;
  setTurnBodyForTest([&](Turn& turn, Chat& chat, const std::string&) {
    asked = chat.messages.back().content;
    Json e = turnEvent("content");
    e["delta"] = "by hand";
    turn.send(e);
  });
  t = move("a", "Pack", "no_such_tool");
  // A move can carry instructions too; they are what the agent is asked when the tool cannot be
  // used.
  t.instructions = "Pack it by hand.";
  m = plant({t});
  runNextTask(m);
  cur = reload(m.id);
  EXPECT_EQ(asked, "Task: Pack\n\nPack it by hand.");
  EXPECT_EQ(task(cur, 0).result, "by hand");
  EXPECT_EQ(runs_.load(), 0);

  // A tool of the table that is no growth move: an agent task too, the tool never called.
  asked.clear();
  // The turn body set above is still in place and writes to `asked`, which was cleared so that the
  // earlier message cannot pass for this one.
  t = move("a", "Start another", "start_mission", "{}");
  t.instructions = "Think about a second mission.";
  m = plant({t});
  runNextTask(m);
  cur = reload(m.id);
  EXPECT_EQ(asked, "Task: Start another\n\nThink about a second mission.");
  EXPECT_EQ(task(cur, 0).status.text(), "done");
  EXPECT_EQ(runs_.load(), 0);

  // A turn that cannot start (its chat is busy with the owner's turn) fails the task.
  const std::string busyChat = newChat();
  // A registered turn makes its chat busy; the empty source marks it as the owner's. It needs no
  // running body for that.
  auto owner = std::make_shared<Turn>(withCancel(Context::background()),
                                      TurnOptions{.chatID = busyChat, .source = ""});
  registerTurn(owner);
  t = agentTask("a", "Write");
  t.chat_id = busyChat;
  m = plant({t});
  runNextTask(m);
  owner->cancel();
  removeTurn(owner->id);
  cur = reload(m.id);
  EXPECT_EQ(task(cur, 0).status.text(), "todo");
  EXPECT_EQ(task(cur, 0).result, "error: chat is busy");
  EXPECT_EQ(cur.fails, 3);
  EXPECT_TRUE(logHas(cur, "core agent failed: " + kFSI + "Write" + kPDI + " (" + kFSI +
                              "chat is busy" + kPDI + ")"));

  // The task removed while the turn ran: its result is dropped.
  m = plant({agentTask("a", "Write")});
  // Captures m by reference, so it clears the tasks of the mission planted just above. The change
  // is made while runNextTask is still inside the turn.
  setTurnBodyForTest([&](Turn&, Chat&, const std::string&) {
    ASSERT_TRUE(updateMission(m.id, [](Mission& x) { x.tasks.clear(); }));
  });
  runNextTask(m);
  cur = reload(m.id);
  EXPECT_TRUE(cur.tasks.empty());
  // Unchanged: with the task gone, its success does not reset the count either.
  EXPECT_EQ(cur.fails, 2);
}

// A post, and the mission log, are the program's sentences about the model's task: the title and
// what went wrong sit in them as isolates, so a title that starts with U+202E reverses itself
// alone; a refusal that speaks to the model reaches the owner in the tool's words for the owner,
// while the task keeps the model's.
TEST_F(TaskRunner, FailedMovePostsSetTheModelsWordsApart) {
  const std::string refusal =
      "error: this project has no brand.json (launch it with launch_business first)";
  // The three cases cover a direction override at the start of a title, a title holding U+2069,
  // and a refusal with words of its own for the owner. The U+2069 is removed, as it would close
  // the isolate early and let the U+202E after it act on the rest of the sentence. The owner's
  // wording comes from the tool, so it stands without isolate marks.
  struct Case {
    std::string title;
    ToolOutcome out;
    std::string post;
    std::string log;  // the failure's line in the mission log
  } cases[] = {
      {"\u202EPack",
       {.text = "error: disk full"},
       "⚠️ **" + kFSI + "\u202EPack" + kPDI + "** didn't work this time: " + kFSI +
           "disk full" + kPDI + " — I'll retry.",
       "marketer agent failed: " + kFSI + "\u202EPack" + kPDI + " (" + kFSI + "disk full" + kPDI +
           ")"},
      {"Pack\u2069\u202E",
       {.error = Error::io("disk \u202Efull")},
       "⚠️ **" + kFSI + "Pack\u202E" + kPDI + "** didn't work this time: " + kFSI +
           "disk \u202Efull" + kPDI + " — I'll retry.",
       "marketer agent failed: " + kFSI + "Pack\u202E" + kPDI + " (" + kFSI + "disk \u202Efull" +
           kPDI + ")"},
      {"Pack",
       {.text = refusal, .ownerText = "this project hasn't been launched as a business yet"},
       "⚠️ **" + kFSI + "Pack" + kPDI +
           "** didn't work this time: this project hasn't been launched as a business yet — "
           "I'll retry.",
       "marketer agent failed: " + kFSI + "Pack" + kPDI +
           " (this project hasn't been launched as a business yet)"},
  };
  for (const Case& c : cases) {
    behave([&](const Context&, const Args&) { return c.out; });
    const Mission m = plant({move("a", c.title, "content_pack")});
    runNextTask(m);
    ASSERT_TRUE(waitUntil([&] { return !posts(m).empty(); })) << c.post;
    EXPECT_EQ(posts(m)[0], std::string(kHead) + c.post);
    const Mission cur = reload(m.id);
    // An Error is stored with "error: " in front, while a text is stored as the tool gave it, so
    // the refusal meant for the model survives here.
    EXPECT_EQ(task(cur, 0).result, c.out.error ? "error: " + c.out.error->message() : c.out.text)
        << c.post;
    EXPECT_TRUE(logHas(cur, "marketer agent started: " + isolateText(c.title))) << c.log;
    EXPECT_TRUE(logHas(cur, c.log)) << c.log;
  }
}

// An agent task whose turn ends in a service's JSON error answer logs the failure in words, as a
// post would tell it; the answer itself goes to the program's log.
TEST_F(TaskRunner, FailedAgentTaskLogsTheServicesMessageNotItsAnswer) {
  // Two literals that join into one string: a plain prefix followed by JSON. The message has to be
  // found inside it although the text as a whole is not JSON.
  const std::string answer =
      R"(brain error 500: {"error":{"code":500,"message":"Context size has been exceeded.",)"
      R"("type":"server_error"}})";
  setTurnBodyForTest([&](Turn& turn, Chat&, const std::string&) {
    Json e = turnEvent("error");
    e["text"] = answer;
    turn.send(e);
  });
  const Mission m = plant({agentTask("a", "\u202EWrite")});
  runNextTask(m);
  const Mission cur = reload(m.id);
  // The task keeps the full answer; only the mission log is reduced to the message.
  EXPECT_EQ(task(cur, 0).result, "error: " + answer);
  EXPECT_TRUE(logHas(cur, "core agent failed: " + kFSI + "\u202EWrite" + kPDI + " (" + kFSI +
                              "Context size has been exceeded." + kPDI + ")"))
      << (cur.log.empty() ? "" : cur.log.back().text);
  EXPECT_NE(readText(home_.path("test.log")).find(answer), std::string::npos);
}

// A phone shows Markdown raw: the text that tells the owner a task is done goes without its marks,
// while the post in the chat keeps them.
TEST_F(TaskRunner, ADoneTaskIsTextedWithoutMarkdown) {
  behave([](const Context&, const Args&) {
    // Mixes marks that must go (heading, bold, code) with stars that must stay: the escaped ones
    // around "not", and the pair in 2**10, which has no closing partner.
    return ToolOutcome{.text = "## Pack\n**Seven** posts in `PACK.md`, \\*not\\* 2**10",
                       .ok = true};
  });
  const Mission m = plant({move("a", "Glow **Candles** *pack*", "content_pack")});
  // The text is already sent when runNextTask returns, so it is read without waiting; the post
  // below is waited for.
  runNextTask(m);
  // Read once: the escaped stars stay stars.
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "✅ p — Glow Candles pack\nPack\nSeven posts in PACK.md, *not* 2**10"});
  ASSERT_TRUE(waitUntil([&] { return !posts(m).empty(); }));
  // Title and result keep their Markdown in the chat, and the title sits between isolate marks,
  // which the text to the phone does not have.
  EXPECT_EQ(posts(m)[0], std::string(kHead) + "✅ **" + kFSI + "Glow **Candles** *pack*" + kPDI +
                             "**\n\n## Pack\n**Seven** posts in `PACK.md`, \\*not\\* 2**10");
}

}  // namespace
}  // namespace tavrin
