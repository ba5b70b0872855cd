/*
 * Checks the business tools through the same rows the agent gets, running them against a workspace
 * fixture, a real mission store and ledger, and replaceable phone hooks. The fixture stores the
 * rows by name, so each test calls a tool as the model would, with JSON arguments and a context.
 * Most checks compare both the returned text and the state left behind: ledger entries, history
 * lines, missions and hub events. The last test goes further and runs a whole mission turn against
 * a fake engine to see which prompt it sends.
 */
#include "missions/business/business_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_hooks.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn_registry.h"
#include "base/ids.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "missions/agent_roles.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/mission.h"
#include "missions/phone.h"
#include "missions/status_report.h"
#include "tests/support/fake_engine.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Turns, missions and phone hooks are process-wide state, so the fixture resets them before each
// test and removes what the test registered afterwards.
class BusinessTools : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetTurnStateForTest();
    resetMissionStoreForTest();
    setPhoneHooks({});
    // Keyed by tool name, which loses the table order; the order test therefore calls
    // businessTools() again instead of using this map.
    for (ToolDef& t : businessTools()) rows_[t.name] = std::move(t);
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    // Hooks set by a test may capture its local variables, so none may stay installed once the
    // test is over.
    setPhoneHooks({});
    for (const auto& t : turns_) removeTurn(t->id);
    eventHub().unsubscribe(events_);
  }

  // An unknown tool name makes at() throw, which fails the test at once. The default context
  // belongs to no turn.
  ToolOutcome run(const std::string& name, const Json& args,
                  const Context& ctx = Context::background()) {
    return rows_.at(name).run(ctx, Args(args));
  }
  // The context of a tool call in a user turn of a chat whose last user message is `said`.
  Context userTurn(const std::string& said) {
    Chat c{.id = newID(), .title = "shop", .created = 1};
    c.messages.push_back({.id = newID(), .role = "user", .content = said, .time = 1});
    EXPECT_TRUE(saveChat(c));
    auto t = std::make_shared<Turn>(withCancel(Context::background()),
                                    TurnOptions{.chatID = c.id, .source = ""});
    registerTurn(t);
    // Kept so that TearDown can take the turn out of the registry again.
    turns_.push_back(t);
    return withTurn(t->ctx, t);
  }
  // Empties the queue and counts the events of the missions kind, dropping the others. A second
  // call therefore counts only what was sent since the first, and calling it with the result
  // ignored clears the queue.
  int missionsEvents() {
    int n = 0;
    while (auto ev = events_->tryRecv()) {
      if ((*ev)->json().find(R"("kind":"missions")") != std::string::npos) ++n;
    }
    return n;
  }

  std::map<std::string, ToolDef> rows_;
  std::vector<std::shared_ptr<Turn>> turns_;
  std::shared_ptr<EventHub::Queue> events_;
};

// Pins the names, their order, the risk levels and the schema parts the model depends on, then
// checks that the rows can be found once they are in the assembled table.
TEST_F(BusinessTools, RowsInTableOrderWithTheirSchemas) {
  std::vector<std::string> names, risks;
  for (const ToolDef& t : businessTools()) {
    names.push_back(t.name);
    risks.push_back(t.risk);
    EXPECT_EQ(t.params["type"], "object") << t.name;
    EXPECT_TRUE(t.params["required"].is_array()) << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"send_text", "phone_setup", "start_mission",
                                             "mission_status", "record_money", "money_report"}));
  EXPECT_EQ(risks,
            (std::vector<std::string>{"memory", "memory", "memory", "read", "memory", "read"}));
  EXPECT_EQ(rows_["record_money"].params["required"], Json::array({"amount", "type"}));
  EXPECT_EQ(rows_["start_mission"].params["properties"]["pace"]["enum"],
            Json::array({"nonstop", "steady", "gentle"}));
  EXPECT_EQ(rows_["phone_setup"].params["properties"]["channel"]["enum"],
            Json::array({"telegram", "discord", "sms", "ntfy"}));
  EXPECT_TRUE(rows_["money_report"].params["properties"].empty());

  // Rows 13 to 18 of the table.
  ToolRows more;
  more.business = businessTools();
  assembleTools(std::move(more));
  const auto& order = toolTableOrder();
  for (const std::string& n : names) {
    ASSERT_NE(toolByName(n), nullptr) << n;
    EXPECT_NE(std::find(order.begin(), order.end(), n), order.end());
  }
  // The assembled table outlives this test, so it is built again without the rows passed in above.
  assembleTools();
}

// Runs every case against one ledger that grows from case to case. Each case is therefore judged
// by the change it makes, not by absolute counts: one new entry and one history line when money is
// recorded, nothing at all when it is refused.
TEST_F(BusinessTools, RecordMoney) {
  struct Case {
    std::string name;
    Json args;
    std::string said;  // the chat's last user message; empty: no turn
    bool background = false;
    bool ok;
    std::string textStart;
    std::optional<double> recorded;  // the new ledger entry's amount
    std::string history;             // a line of the history, when one is written
  };
  // The cases cover the sign rule (25 as an expense becomes -25, a refund of 7 stays +7), amounts
  // that do not read as positive numbers, text that does ("12.5"), missing optional fields, and
  // the two kinds of refusal by the money check.
  const std::vector<Case> cases = {
      {"expense the owner paid",
       {{"amount", 25}, {"type", "expense"}, {"category", "printing"}, {"note", "Shirt blanks"}},
       "I paid $25 for blanks",
       false,
       true,
       "Recorded. 💰 Profit",
       -25,
       "Money: -25.00 printing — Shirt blanks"},
      {"zero",
       {{"amount", 0}, {"type", "income"}},
       "",
       false,
       false,
       "amount must be positive",
       std::nullopt,
       ""},
      {"negative",
       {{"amount", -3}, {"type", "income"}},
       "",
       false,
       false,
       "amount must be positive",
       std::nullopt,
       ""},
      {"not a number",
       {{"amount", "abc"}, {"type", "income"}},
       "",
       false,
       false,
       "amount must be positive",
       std::nullopt,
       ""},
      {"a number as text",
       {{"amount", "12.5"}, {"type", "income"}, {"category", "sales"}},
       "",
       false,
       true,
       "Recorded. ",
       12.5,
       "Money: +12.50 sales — "},
      {"refund is income",
       {{"amount", 7}, {"type", "refund"}, {"category", "fees"}},
       "",
       false,
       true,
       "Recorded. ",
       7,
       "Money: +7.00 fees — "},
      {"no category or note",
       {{"amount", 4}, {"type", "expense"}},
       "",
       false,
       true,
       "Recorded. ",
       -4,
       "Money: -4.00  — "},
      {"a mission agent",
       {{"amount", 9}, {"type", "income"}},
       "",
       true,
       false,
       "Zivudirad can't record money by itself",
       std::nullopt,
       ""},
      {"the owner said nothing of money",
       {{"amount", 9}, {"type", "income"}},
       "make me a logo",
       false,
       false,
       "Not recorded:",
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without an owner message runs outside any turn, which the money check lets through;
    // the refusals need either the background mark or a turn whose message is about something
    // else.
    Context ctx = c.said.empty() ? Context::background() : userTurn(c.said);
    if (c.background) ctx = withBgMark(ctx);
    const size_t before = loadLedger().size();
    // The limit of 1 << 20 bytes is far above what these cases write, so the full history comes
    // back and the old text stays a prefix of the new one.
    const std::string historyBefore = companyHistory(1 << 20);
    ToolOutcome out = run("record_money", c.args, ctx);
    EXPECT_EQ(out.ok, c.ok);
    // A refusal is an ordinary outcome with ok = false and a text for the model; the separate
    // error field stays unset even then.
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.text.starts_with(c.textStart)) << out.text;
    auto ledger = loadLedger();
    if (c.recorded) {
      ASSERT_EQ(ledger.size(), before + 1);
      EXPECT_DOUBLE_EQ(ledger.back().amount, *c.recorded);
      // Money recorded through this tool belongs to no mission.
      EXPECT_TRUE(ledger.back().mission.empty());
      EXPECT_EQ(out.text, "Recorded. " + ledgerSummary());
      // Cuts off the history from before the call, leaving the new part. Its time stamp varies, so
      // only the end of the line is compared.
      const std::string added = companyHistory(1 << 20).substr(historyBefore.size());
      EXPECT_TRUE(added.ends_with(" — " + c.history + "\n")) << added;
    } else {
      // A refused call must leave both books alone, so the ledger size and the whole history are
      // compared with the values taken before it.
      EXPECT_EQ(ledger.size(), before);
      EXPECT_EQ(companyHistory(1 << 20), historyBefore);
    }
  }
}

TEST_F(BusinessTools, RecordMoneyReportsALedgerThatCannotBeWritten) {
  fs::create_directories(home_.path("ledger.json"));  // a folder: the file cannot be read
  ToolOutcome out = run("record_money", {{"amount", 5}, {"type", "income"}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("error: ledger file is unreadable")) << out.text;
  // The ledger is written first, so its failure must keep the history empty as well.
  EXPECT_EQ(companyHistory(1 << 20), "");
}

// Covers send_text and phone_setup with hooks in place of real channels, comparing the complete
// texts because the model acts on their wording.
TEST_F(BusinessTools, PhoneTexts) {
  struct Case {
    std::string name;
    PhoneHooks hooks;
    Json args;
    std::string tool;
    bool ok;
    std::string text;
  };
  std::vector<std::string> sent;
  // Makes a notify hook that reports the given channels as reached. It stores each text in sent by
  // reference, so sent must outlive the hooks, while the channel list is copied into the hook.
  auto sink = [&](std::vector<std::string> channels) {
    return [&sent, channels](const std::string& text) -> Result<std::vector<std::string>> {
      sent.push_back(text);
      return channels;
    };
  };
  auto list = [](std::vector<std::string> names) { return [names] { return names; }; };
  const std::string card =
      "A setup card for {} is now showing in the chat; tell the user to follow its steps (it "
      "sends a test text when done). Already connected: {}.";
  // Fills the two placeholders from left to right: once the channel has replaced the first, the
  // next find lands on the second. For "sms" and "[discord]" the text ends in "Already connected:
  // [discord]."
  auto cardFor = [&](const std::string& channel, const std::string& connected) {
    std::string t = card;
    t.replace(t.find("{}"), 2, channel);
    t.replace(t.find("{}"), 2, connected);
    return t;
  };
  const std::vector<Case> cases = {
      {"no channel",
       {},
       {{"message", "hi"}},
       "send_text",
       false,
       "Couldn't text: no phone channel is set up yet. Offer to set it up with phone_setup."},
      {"two channels",
       {.notify = sink({"telegram", "ntfy"})},
       {{"message", "**Order** shipped to C# fans"}},
       "send_text",
       true,
       "Sent via telegram, ntfy"},
      {"every send failing",
       {.notify = [](const std::string&) -> Result<std::vector<std::string>> {
         return fail(Error::unavailable("telegram: 401 Unauthorized; ntfy: timeout"));
       }},
       {{"message", "hi"}},
       "send_text",
       false,
       "Couldn't text: telegram: 401 Unauthorized; ntfy: timeout. Offer to set it up with "
       "phone_setup."},
      {"sms with discord connected",
       {.connected = list({"discord"})},
       {{"channel", "sms"}},
       "phone_setup",
       true,
       cardFor("sms", "[discord]")},
      {"pigeon",
       {.connected = list({"telegram", "ntfy"})},
       {{"channel", "pigeon"}},
       "phone_setup",
       true,
       cardFor("pigeon", "[telegram ntfy]")},
      {"nothing connected",
       {},
       {{"channel", "telegram"}},
       "phone_setup",
       true,
       cardFor("telegram", "[]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces all hooks at once, so a case that leaves one out runs without it instead of
    // inheriting it from the case before.
    setPhoneHooks(c.hooks);
    ToolOutcome out = run(c.tool, c.args);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.text, c.text);
  }
  // The model writes Markdown; the phone gets plain text.
  EXPECT_EQ(sent, std::vector<std::string>{"Order shipped to C# fans"});
}

// Starts a mission for each form the autopilot argument can take, then checks the two report tools
// against the functions they wrap.
TEST_F(BusinessTools, StartMissionAndReports) {
  struct Case {
    Json autopilot;
    bool on;
  };
  // The model may send a boolean as text, so "true" counts as true; "yes" does not. The null case
  // leaves the key out of the arguments altogether.
  for (const Case& c :
       std::vector<Case>{{true, true}, {"true", true}, {"yes", false}, {nullptr, false}}) {
    SCOPED_TRACE(toJSON(c.autopilot));
    // Clears events left from earlier cases so that the count after the call covers this start
    // alone.
    missionsEvents();
    Json args = {{"goal", "Sell shirts online"}, {"pace", "gentle"}};
    if (!c.autopilot.is_null()) args["autopilot"] = c.autopilot;
    ToolOutcome out = run("start_mission", args);
    EXPECT_TRUE(out.ok);
    auto list = listMissions();
    // The store still holds the missions of the earlier cases, so the new one is found by the id
    // that the tool's text mentions.
    auto it = std::find_if(list.begin(), list.end(), [&](const Mission& m) {
      return out.text.find(m.id) != std::string::npos;
    });
    ASSERT_NE(it, list.end()) << out.text;
    EXPECT_EQ(it->autopilot, c.on);
    EXPECT_EQ(it->pace, "gentle");
    EXPECT_EQ(out.text, "Mission started (id " + it->id + ", project Projects/" + it->name +
                            ", autopilot=" + (c.on ? "true" : "false") +
                            "). The team is planning now; progress appears in Missions and is "
                            "texted to the user if their phone is connected.");
    // Exactly one event: a start that announced nothing would leave clients with an old list, and
    // a second event would be noise.
    EXPECT_EQ(missionsEvents(), 1);
  }
  // A blank goal is the store's to handle.
  ToolOutcome blank = run("start_mission", {{"goal", ""}});
  EXPECT_TRUE(blank.ok);
  // With no words in the goal to name the project after, the store falls back to a name that
  // begins with "mission".
  EXPECT_NE(blank.text.find("project Projects/mission"), std::string::npos) << blank.text;

  ToolOutcome status = run("mission_status", Json::object());
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.text, statusReport());
  ToolOutcome report = run("money_report", Json::object());
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.text, ledgerSummary());
}

// Follows a role from the turn options to the request the engine receives: the role "Marketer"
// must end up as the Marketing agent section in the first message.
TEST_F(BusinessTools, MissionTurnWithARoleCarriesItsPrompt) {
  assembleTools();
  FakeEngine fake;
  ASSERT_TRUE(fake.start());
  ::setenv("TAVRIN_ENGINE_URL", fake.baseURL().c_str(), 1);
  auto script = parseEngineScript(*parseJSON(
      R"({"replies": [{"repeat": true, "frames": [{"content": "Drafted."}, {"finish": "stop"}]}]})"));
  ASSERT_TRUE(script);
  fake.setScript(*script);
  // The agent code reaches the role prompts through this hook, so the prompt can only appear when
  // it is installed.
  setAgentHooks({.rolePrompt = agentRolePrompt});
  TurnReply reply = runTurnSync(Context::background(), {.text = "Write three launch posts",
                                                        .mode = "fast",
                                                        .role = "Marketer",
                                                        .source = "mission"});
  // The hook and the engine address are cleared before the assertions on the reply, because a
  // failing ASSERT leaves the test at once and would skip any cleanup below it.
  setAgentHooks({});
  ::unsetenv("TAVRIN_ENGINE_URL");
  ASSERT_FALSE(reply.error) << reply.error->message();
  ASSERT_FALSE(fake.requests().empty());
  // Looks at the last request the engine received; its first message is where the role's prompt is
  // expected.
  const Json body = fake.requests().back().json();
  EXPECT_NE(toJSON(body["messages"][0]).find("## Your role: Marketing agent"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
