#include "agent/loop/run_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/stream.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "chat/store.h"
#include "platform/fs.h"
#include "platform/store_io.h"
#include "runtime/gate/brain_gate.h"
#include "store/settings.h"
#include "store/workspace.h"
#include "tests/support/fake_engine.h"
#include "tests/support/proc_status.h"
#include "tests/support/scripted_turn_test.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fixtures.h"
#include "tests/support/turn_events.h"
#include "tests/support/wait.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_manager.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

// Turns answered by the scripted model server, reached through the brain gate as an outside
// server.
using RunAgentTest = ScriptedTurnTest;

TEST_F(RunAgentTest, StreamsOneAnswerAndSavesItWithItsStatistics) {
  // Six frames give seven events: `finish` has no event of its own, `timings` becomes `stats`, and
  // the turn itself adds `assistant_start` and `done`.
  script(R"({"replies": [{"frames": [{"progress": {"total": 10, "processed": 10}},
      {"reasoning": "thinking"}, {"content": "Hello"}, {"content": " there"}, {"finish": "stop"},
      {"timings": true}]}]})");
  auto r = startTurn({.text = "Hi", .mode = "think", .extra = "Be brief."});
  ASSERT_TRUE(r) << r.error().message();
  auto events = readAllEvents(*r->turn);
  EXPECT_EQ(eventTypes(events),
            (std::vector<std::string>{"assistant_start", "progress", "reasoning", "content",
                                      "content", "stats", "done"}));
  // The id announced by `assistant_start` is carried by each piece and becomes the id of the
  // stored message, so one id links the live answer to the saved one.
  const std::string id = events[0]["id"];
  EXPECT_EQ(eventsOfType(events, "content")[1]["id"], id);
  Json stats = eventsOfType(events, "stats")[0]["stats"];
  EXPECT_TRUE(stats["tps"].is_number());
  EXPECT_TRUE(stats["seconds"].is_number());

  auto chat = loadChat(r->chat.id);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  const Message& answer = chat->messages[1];
  EXPECT_EQ(answer.id, id);
  EXPECT_EQ(answer.role, "assistant");
  EXPECT_EQ(answer.content, "Hello there");
  EXPECT_EQ(answer.reasoning, "thinking");
  // The stored statistics must equal the ones sent as an event, so a reload shows the same
  // figures.
  EXPECT_EQ(answer.stats.at("tps"), stats["tps"]);

  // The request: JSON, streamed, the turn's extra instructions on the last user message.
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  Json body = reqs[0].json();
  EXPECT_EQ(body["stream"], true);
  // The turn's extra instructions ride on the user's message as its hidden note.
  const std::string sent = body["messages"].back()["content"];
  // The blank lines on both sides show that the user's text stays set apart from what is put
  // before it and from the note after it.
  EXPECT_NE(sent.find("\n\nHi\n\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Be brief."), std::string::npos) << sent;
  EXPECT_EQ(chat->messages[0].note, "Be brief.");
  // Once the last event has been read, the turn must no longer count as running.
  EXPECT_EQ(activeUserTurns(), 0);
}

TEST_F(RunAgentTest, FailedRequestEndsTheTurnWithItsError) {
  // The error text is built from the status and the message inside the JSON body: 500 and "out of
  // memory" give "engine error (500): out of memory".
  script(R"({"replies": [{"status": 500, "json": {"error": {"message": "out of memory"}}}]})");
  auto r = startTurn({.text = "Hi"});
  ASSERT_TRUE(r);
  auto errors = eventsOfType(readAllEvents(*r->turn), "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "engine error (500): out of memory");
  // Only the user's message is stored; a failed request leaves no empty assistant message behind.
  EXPECT_EQ(loadChat(r->chat.id)->messages.size(), 1u);
}

// A full disk when the answer is saved: the turn says so before it ends, and the chat holds what it
// held (a reload shows no answer the disk never took).
TEST_F(RunAgentTest, AnswerThatCannotBeSavedEndsWithAnError) {
  // The chat is saved beforehand under a fixed id, so that the path of its file is known and the
  // write fault can be tied to it before the turn starts.
  Chat chat;
  chat.id = "c1";
  ASSERT_TRUE(saveChat(chat));
  const std::string path = home_.path("chats/c1.json");
  const std::string big(600 * 1024, 'x');
  // A save can fail while the bytes are written or only when they are synced; both must end the
  // same way. The rounds share chat c1, so the second starts with the first one's user message
  // already in it.
  for (WriteStep step : {WriteStep::kWrite, WriteStep::kSync}) {
    SCOPED_TRACE(step == WriteStep::kWrite ? "write" : "fsync");
    script((R"({"replies": [{"frames": [{"content": ")" + big + R"("}, {"finish": "stop"}]}]})")
               .c_str());
    // The user's message is saved; the answer after it is not.
    WriteFaultForTest fault(step, path, ENOSPC, 0, 1);
    auto r = startTurn({.chat_id = "c1", .text = "Hi"});
    ASSERT_TRUE(r) << r.error().message();
    auto events = readAllEvents(*r->turn);
    std::vector<std::string> types = eventTypes(events);
    // Also guards the `size() - 2` below, which would wrap around on a shorter list.
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.back(), "done");
    EXPECT_EQ(types[types.size() - 2], "error");
    std::string error = eventsOfType(events, "error").back()["text"];
    EXPECT_NE(error.find("no space left on device"), std::string::npos) << error;
    auto stored = loadChat("c1");
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->messages.empty());
    // Checks the last role, not the number of messages, since the shared chat grows by one user
    // message each round.
    EXPECT_EQ(stored->messages.back().role, "user");
  }
}

TEST_F(RunAgentTest, UnavailableBrainIsReportedAndReleased) {
  // No server: the gate waits for one until the turn is stopped.
  ::unsetenv("TAVRIN_ENGINE_URL");
  // The turn is built directly and cancelled before the call. The wait for a model server then
  // ends at once with the context's error, where it would otherwise block the test.
  Turn turn(withCancel(Context()), {});
  turn.cancel();
  StreamResult r = streamCompletion(turn, "", Json::object(), "m1");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "engine request failed: the brain isn't available (context canceled)");
  EXPECT_TRUE(fake_.requests().empty());
  // Nothing is left holding the model.
  ASSERT_TRUE(brainLock().tryLock());
  // Gives back the lock that the check above took; left held, it would block the next turn that
  // needs the model.
  brainLock().unlock();
}

TEST_F(RunAgentTest, StoppedTurnKeepsThePartialAnswer) {
  script(R"({"replies": [{"frames": [{"content": "Half an"}, {"hang": true}]}]})");
  auto r = startTurn({.text = "Hi"});
  ASSERT_TRUE(r);
  std::vector<Json> events;
  // The scripted answer hangs after its first piece and never finishes, so only the cancel inside
  // this loop ends the turn. The loop itself ends when the channel closes.
  while (auto ev = r->turn->events().recv()) {
    // The type is read before the event is moved into the list on the next line.
    if (ev->value("type", "") == "content") r->turn->cancel();
    events.push_back(std::move(*ev));
  }
  EXPECT_TRUE(eventsOfType(events, "error").empty());
  auto chat = loadChat(r->chat.id);
  ASSERT_EQ(chat->messages.size(), 2u);
  // The marker becomes part of the stored text, after a blank line, so a reloaded chat also shows
  // that the answer was cut short.
  EXPECT_EQ(chat->messages[1].content, "Half an\n\n*(stopped)*");
  // The model server saw the request go.
  EXPECT_TRUE(waitUntil([&] {
    // Polled, because the server may notice the closed connection only after the turn has ended.
    auto reqs = fake_.requests();
    return !reqs.empty() && reqs.back().clientGone;
  }));
}

TEST_F(RunAgentTest, ContextUseIsASafeSumOfTheServersFigures) {
  // Each figure is turned into a count before adding. 5 + 7 + 3 gives 15. 1e30 is beyond int64
  // (about 9.22e18) and counts as 0, which leaves 7. -5 and the text "12" count as 0 and 7.9 as 7,
  // which gives 7 again. Three times 9e18 would be 2.7e19, so the sum stays at INT64_MAX instead
  // of overflowing.
  struct Case {
    std::string name;
    Json timings;
    int64_t want;
  } cases[] = {
      {"plain counts", Json{{"predicted_n", 5}, {"prompt_n", 7}, {"cache_n", 3}}, 15},
      {"numbers no count can hold count as 0",
       Json{{"predicted_n", 1e30}, {"prompt_n", 7}, {"cache_n", 1e30}}, 7},
      {"negative, fractional and text",
       Json{{"predicted_n", -5}, {"prompt_n", 7.9}, {"cache_n", "12"}}, 7},
      {"a sum past the largest count stays at it",
       Json{{"predicted_n", 9e18}, {"prompt_n", 9e18}, {"cache_n", 9e18}}, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is built from JSON values instead of text, so each case's `timings` goes in with
    // its own type, a string or a fraction included.
    fake_.setScript(*parseEngineScript(Json{
        {"replies", Json::array({Json{
                        {"frames", Json::array({Json{{"content", "Hi."}}, Json{{"finish", "stop"}},
                                                Json{{"timings", c.timings}}})}}})}}));
    auto r = startTurn({.text = "Hi", .mode = "fast"});
    ASSERT_TRUE(r) << r.error().message();
    auto stats = eventsOfType(readAllEvents(*r->turn), "stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["stats"]["ctx_used"], c.want);
  }
}

TEST_F(RunAgentTest, EndlessThinkingEndsTheTurnByItselfAtTheAnswersCeiling) {
  // Pieces of a few KiB: the whole turn's events fit in its channel, so none is dropped however
  // far behind this reader falls on a busy machine.
  std::string piece;
  // Grows by whole sentences of 60 bytes until 7000 is reached: 117 of them, 7020 bytes.
  while (piece.size() < 7000)
    piece += "I wonder whether I should think about this a little longer. ";
  // The number of pieces that reach the ceiling, rounded up. With a ceiling of 8 MiB, 8388608 /
  // 7020 is 1194, plus 1 gives 1195. The 8 added below leaves room for the other events of each
  // answer, so three answers need 3 * 1203 = 3609 places.
  const size_t perAnswer = StreamReader::kMaxAnswer / piece.size() + 1;
  // A precondition of the test: if the ceiling grows or the channel shrinks, this fails here
  // instead of letting events get lost and the checks below fail for no clear reason.
  ASSERT_LT(3 * (perAnswer + 8), Turn::kEventCapacity);
  script(R"({"replies": [{"repeat": true, "frames": [{"reasoning": ")" + piece +
         R"(", "forever": true}]}]})");
  // Measured after the script is built, so that only the turn's own growth is counted.
  const long before = procStatusKiB("VmRSS");
  auto r = startTurn({.text = "Hi", .mode = "think"});
  ASSERT_TRUE(r) << r.error().message();
  // The events are read as they come and only the turn's own kept: the reasoning pieces would
  // weigh as much as the answers.
  std::vector<std::string> types;
  std::vector<std::string> notices;
  size_t reasoning = 0;
  while (auto ev = r->turn->events().recv()) {
    const std::string type = ev->value("type", "");
    if (type == "reasoning") {
      // Adds up the thinking of all three answers, the two discarded ones included.
      reasoning += (*ev)["delta"].get<std::string>().size();
      continue;
    }
    // Left out because this test makes no claim about how many of these arrive.
    if (type == "progress" || type == "mode" || type == "stats") continue;
    types.push_back(type);
    if (type == "notice") notices.push_back((*ev)["text"]);
  }
  const long grew = procStatusKiB("VmRSS") - before;
  // A length stop: retried with harder trimming twice, then the context notice.
  EXPECT_EQ(types,
            (std::vector<std::string>{"assistant_start", "discard", "notice", "assistant_start",
                                      "discard", "notice", "assistant_start", "notice", "done"}));
  // The texts of the first two notices, which go with the retries, are not fixed here; only the
  // last one is.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2],
            "Reply hit the context limit. Start a new chat or raise the context size in Settings.");
  // Shown: three answers, each up to the ceiling and no further.
  EXPECT_LE(reasoning, 3 * StreamReader::kMaxAnswer);
  // Kept: the last answer alone, its thinking cut at the ceiling.
  auto chat = loadChat(r->chat.id);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  // The cut may fall inside a piece, so the kept text must end less than one piece (7020 bytes)
  // below the ceiling and never above it.
  const size_t kept = chat->messages[1].reasoning.size();
  EXPECT_LE(kept, StreamReader::kMaxAnswer);
  EXPECT_GT(kept, StreamReader::kMaxAnswer - piece.size());
  // The first request and its two retries; there is no fourth. This also keeps the all_of below
  // from passing on an empty list.
  EXPECT_EQ(fake_.requests().size(), 3u);
  // Every request went away when its answer reached the ceiling.
  EXPECT_TRUE(waitUntil([&] {
    auto reqs = fake_.requests();
    return std::all_of(reqs.begin(), reqs.end(), [](const FakeRequest& q) { return q.finished; });
  }));
  // Three answers of 8 MiB, each piece also sent as an event, leave much freed memory behind;
  // AddressSanitizer keeps up to 256 MiB of it in quarantine. An answer without a ceiling never
  // ends, so the bound only has to tell bounded from unbounded.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKiB = 768 << 10;
#else
  // Counted in KiB, like the figures read above: 256 << 10 is 262144 KiB, or 256 MiB. The bound
  // under the sanitizer is 768 MiB.
  constexpr long kBoundKiB = 256 << 10;
#endif
  EXPECT_LT(grew, kBoundKiB) << "KiB";
}

// A one-call tool step of the scripted model, then its final answer once a tool result is in.
std::string toolScript(const std::string& name, const std::string& args,
                       const std::string& answer = "All done.") {
  // `arguments` is a string that holds JSON text, not an object, so `args` may also be broken
  // JSON.
  Json call = {{"index", 0}, {"id", "call_1"}, {"name", name}, {"arguments", args}};
  // The reply is picked by whether the request already carries a tool result. The first step
  // therefore gets the call and the step after the tool gets the answer, without counting
  // requests.
  Json first = {{"match", {{"tool_result", false}}},
                {"frames", Json::array({Json{{"tool_calls", Json::array({call})}},
                                        Json{{"finish", "tool_calls"}}})}};
  // The `timings` frame gives the final message its statistics, which
  // WriteFileTurnRunsTheToolAndAnswers looks for in the stored chat.
  Json second = {{"match", {{"tool_result", true}}},
                 {"frames", Json::array({Json{{"content", answer}}, Json{{"finish", "stop"}},
                                         Json{{"timings", true}}})}};
  return toJSON(Json{{"replies", Json::array({first, second})}});
}

// Turns that use tools: the core tools plus a stand-in row (make_videos) whose answer the test
// sets.
class AgentLoopTest : public RunAgentTest {
 protected:
  // The base set-up comes first, then the changes on top of it. Cloud answers are switched off so
  // that the requests go to the scripted server.
  void SetUp() override {
    RunAgentTest::SetUp();
    resetInboxForTest();
    updateSettings([](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = false;
    });
    // The table is global and the row's function captures `this`, so the row must not outlive the
    // fixture; TearDown replaces the table for that reason.
    ToolRows rows;
    rows.videos.push_back(fakeToolRow("make_videos", "read"));
    rows.videos.back().run = [this](const Context&, const Args&) {
      // The tool runs outside the test's thread, while setOutcome writes from it, so both take the
      // lock.
      std::lock_guard lock(mu_);
      return outcome_;
    };
    assembleTools(std::move(rows));
  }
  void TearDown() override {
    assembleTools();
    RunAgentTest::TearDown();
  }
  void setOutcome(ToolOutcome o) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(o);
  }
  void scriptText(const std::string& text) { script(text.c_str()); }

  // The types of `events` without the stream's own reports (progress, reasoning, tool calls being
  // written), statistics and the mode.
  static std::vector<std::string> mainTypes(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const std::string& t : eventTypes(events)) {
      if (t != "progress" && t != "reasoning" && t != "mode" && t != "tool_pending" &&
          t != "tool_args" && t != "stats") {
        out.push_back(t);
      }
    }
    return out;
  }

  std::mutex mu_;
  // A success unless a test sets something else. PausesAfterEightySteps relies on this: failed
  // results would end its turn after six steps.
  ToolOutcome outcome_{"ok", true, std::nullopt};
};

TEST_F(AgentLoopTest, WriteFileTurnRunsTheToolAndAnswers) {
  scriptText(toolScript("write_file", R"({"path":"hello.txt","content":"hello"})"));
  auto r = startTurn({.text = "make hello.txt"});
  ASSERT_TRUE(r) << r.error().message();
  auto events = readAllEvents(*r->turn);
  // Two steps show as two `assistant_start` events. The `file` event comes after the tool's result
  // and before the second step begins.
  EXPECT_EQ(mainTypes(events),
            (std::vector<std::string>{"assistant_start", "tool_call", "tool_running", "tool_result",
                                      "file", "assistant_start", "content", "done"}));
  // The model gave only a relative name; it is resolved against the workspace root, and the events
  // and the chat carry the full path.
  const std::string path = workspaceRoot() + "/hello.txt";
  EXPECT_EQ(eventsOfType(events, "tool_call")[0]["summary"], "hello.txt");
  EXPECT_EQ(eventsOfType(events, "tool_result")[0]["ok"], true);
  EXPECT_EQ(eventsOfType(events, "file")[0]["path"], path);
  EXPECT_EQ(eventsOfType(events, "file")[0]["name"], "hello.txt");
  EXPECT_EQ(readFile(path).value_or(""), "hello");

  auto chat = loadChat(r->chat.id);
  std::vector<std::string> roles;
  for (const Message& m : chat->messages) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
  EXPECT_EQ(chat->messages[2].file, path);
  EXPECT_EQ(chat->messages[2].tool_ok, true);
  EXPECT_EQ(chat->messages[3].content, "All done.");
  EXPECT_FALSE(chat->messages[3].stats.empty());
  // The tool's result went back to the model with its call.
  Json second = fake_.requests().back().json();
  EXPECT_EQ(second["messages"].back()["role"], "tool");
  EXPECT_EQ(second["messages"].back()["tool_call_id"], "call_1");
}

TEST_F(AgentLoopTest, DeclinedCommandGoesBackToTheModel) {
  // "yes" is not a decision that allows a command. It is accepted as an answer but treated as a
  // refusal, so a word the turn doesn't know can't start anything.
  for (const char* decision : {"deny", "yes"}) {
    scriptText(toolScript("run_command", R"({"command":"echo hi"})", "OK, I won't."));
    auto r = startTurn({.text = "run echo"});
    ASSERT_TRUE(r);
    std::vector<Json> events;
    while (auto ev = r->turn->events().recv()) {
      if (ev->value("type", "") == "approval") {
        // Must be answered while the events are being read: the turn waits for the decision, so
        // reading to the end first would never finish.
        EXPECT_TRUE(r->turn->approve((*ev)["call_id"], decision));
      }
      events.push_back(std::move(*ev));
    }
    auto types = mainTypes(events);
    // Makes sure the range copied below, entries 1 to 4, lies inside the list.
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(types.begin() + 1, types.begin() + 5),
              (std::vector<std::string>{"tool_call", "approval", "approval_done", "tool_result"}))
        << decision;
    auto result = eventsOfType(events, "tool_result")[0];
    EXPECT_EQ(result["ok"], false);
    EXPECT_TRUE(result["output"].get<std::string>().starts_with("The user declined")) << decision;
    // The refused command was never started, not merely reported as failed.
    EXPECT_TRUE(eventsOfType(events, "tool_running").empty());
    EXPECT_EQ(loadChat(r->chat.id)->messages.back().content, "OK, I won't.");
  }
}

// MCP tools are offered under their exposed names and run through their server: a read-only one
// at once, any other after the owner's approval (risk "mcp").
TEST_F(AgentLoopTest, MCPToolsRunThroughTheirServer) {
  // With the import off, the two servers written below are the only ones configured, and the wait
  // for exactly two tools can succeed.
  updateSettings([](Settings& s) { s.import_claude_mcp = false; });
  const std::string fake = std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_mcp";
  // Makes the entry of one server: the fake program, with its tool list passed as JSON text on the
  // command line. The two servers differ only in `readOnlyHint`, which decides whether the owner
  // is asked.
  auto server = [&](bool readOnly) {
    Json tool = {{"name", "echo"}, {"description", "Says it back."}};
    if (readOnly) tool["annotations"] = {{"readOnlyHint", true}};
    return Json{{"command", fake},
                {"args", {"--tools-result", toJSON(Json{{"tools", Json::array({tool})}})}}};
  };
  writeText(mcpConfigPath(),
            toJSON(Json{{"mcpServers", {{"reader", server(true)}, {"writer", server(false)}}}}));
  mcpManager().reload();
  // The tools may appear some time after `reload` returns. A turn started too early would not know
  // their names.
  ASSERT_TRUE(waitUntil([] { return mcpManager().tools(nullptr, 900).refs.size() == 2; }));

  struct Case {
    std::string tool;
    std::string risk;  // "" when no approval is asked
  };
  for (const Case& c : {Case{"reader__echo", ""}, Case{"writer__echo", "mcp"}}) {
    SCOPED_TRACE(c.tool);
    scriptText(toolScript(c.tool, R"({"message":"from the fake"})"));
    auto r = startTurn({.text = "echo something"});
    ASSERT_TRUE(r);
    std::vector<Json> events;
    while (auto ev = r->turn->events().recv()) {
      if (ev->value("type", "") == "approval") {
        // Reached only for the writer; the check below makes sure that the reader asked for
        // nothing.
        EXPECT_TRUE(r->turn->approve((*ev)["call_id"], "once"));
      }
      events.push_back(std::move(*ev));
    }
    auto approvals = eventsOfType(events, "approval");
    if (c.risk.empty()) {
      EXPECT_TRUE(approvals.empty());
    } else {
      ASSERT_EQ(approvals.size(), 1u);
      EXPECT_EQ(approvals[0]["risk"], c.risk);
    }
    auto call = eventsOfType(events, "tool_call");
    ASSERT_EQ(call.size(), 1u);
    // The part before the double underscore is the server's name: in "reader__echo" it starts at
    // 6, so the first 6 characters give "reader → echo".
    EXPECT_EQ(call[0]["title"], c.tool.substr(0, c.tool.find("__")) + " → echo");
    auto result = eventsOfType(events, "tool_result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["ok"], true);
    EXPECT_EQ(result[0]["output"], "from the fake");
    // The model was offered the tool.
    const Json first = fake_.requests().front().json();
    bool offered = false;
    for (const Json& t : first["tools"]) offered |= t["function"]["name"] == c.tool;
    EXPECT_TRUE(offered);
  }
  // The manager is shared by the whole process, so its servers are removed before other tests run.
  mcpManager().clearServers();
}

TEST_F(AgentLoopTest, StopDuringAnApprovalEndsTheTurn) {
  scriptText(toolScript("run_command", R"({"command":"echo hi"})"));
  auto r = startTurn({.text = "run echo"});
  ASSERT_TRUE(r);
  std::vector<Json> events;
  while (auto ev = r->turn->events().recv()) {
    // The decision never comes; the cancel alone must wake the waiting turn.
    if (ev->value("type", "") == "approval") r->turn->cancel();
    events.push_back(std::move(*ev));
  }
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_TRUE(eventsOfType(events, "error").empty());
  // The open question is taken out of the inbox too, so nobody is asked about a turn that has
  // ended.
  EXPECT_TRUE(inboxList().empty());
  EXPECT_EQ(fake_.requests().size(), 1u);  // no further step
}

TEST_F(AgentLoopTest, LongToolOutputIsCutForTheChatAndTheStream) {
  setOutcome({std::string(40000, 'v'), true, std::nullopt});
  scriptText(toolScript("make_videos", R"({"what":"clips"})"));
  auto r = startTurn({.text = "make clips"});
  ASSERT_TRUE(r);
  auto events = readAllEvents(*r->turn);
  // The two limits differ. The event keeps 6000 of the 40000 characters and reports 34000 cut; the
  // stored message, from which the model's view is built, keeps 30000 and reports 10000.
  EXPECT_EQ(eventsOfType(events, "tool_result")[0]["output"],
            std::string(6000, 'v') + "\n…[truncated 34000 chars]");
  auto chat = loadChat(r->chat.id);
  EXPECT_EQ(chat->messages[2].content, std::string(30000, 'v') + "\n…[truncated 10000 chars]");
}

TEST_F(AgentLoopTest, AnnouncesEveryFileTheToolNames) {
  const std::string ws = workspaceRoot();
  // Each line that starts with the clip sign names a file. The second has extra spaces on both
  // sides of its path, which must be trimmed. Neither file is created here, so the announcement
  // rests on the text alone.
  setOutcome({"made two\n📎 " + ws + "/a.txt\n📎  " + ws + "/b.txt  \n", true, std::nullopt});
  scriptText(toolScript("make_videos", R"({"what":"clips"})"));
  auto r = startTurn({.text = "make clips"});
  ASSERT_TRUE(r);
  auto files = eventsOfType(readAllEvents(*r->turn), "file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], ws + "/a.txt");
  EXPECT_EQ(files[1]["path"], ws + "/b.txt");
  auto chat = loadChat(r->chat.id);
  // `file` holds the first path only, while `files` holds them all.
  EXPECT_EQ(chat->messages[2].file, ws + "/a.txt");
  EXPECT_EQ(chat->messages[2].files.size(), 2u);
}

TEST_F(AgentLoopTest, StopsAfterSixFailedResultsInARow) {
  setOutcome({"error: broken", false, std::nullopt});
  // With `repeat` the server asks for the same tool for ever, so only the limit on failed results
  // can end this turn.
  scriptText(R"({"replies": [{"repeat": true, "frames": [
      {"tool_calls": [{"index": 0, "id": "call_1", "name": "make_videos", "arguments": "{}"}]},
      {"finish": "tool_calls"}]}]})");
  auto r = startTurn({.text = "make clips"});
  ASSERT_TRUE(r);
  auto notices = eventsOfType(readAllEvents(*r->turn), "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0]["text"].get<std::string>().starts_with("I kept hitting errors"));
  // One call per step, so six failed results mean six requests; the model is not asked a seventh
  // time.
  EXPECT_EQ(fake_.requests().size(), 6u);
}

// One message with many calls runs the first 16; the rest share one failed result, under the
// first refused call's id, and the model is next shown only the calls that have a result.
TEST_F(AgentLoopTest, RunsAtMostSixteenCallsOfOneMessage) {
  // 17 is the smallest number past the limit; 64 is the most calls one answer may hold, as the
  // next test shows.
  for (int calls : {17, 64}) {
    SCOPED_TRACE(calls);
    // Counted outside the test's thread, hence atomic. The row refers to this local variable, so
    // the events must be read to the end before the round is over.
    std::atomic<int> runs{0};
    ToolRows rows;
    rows.videos.push_back(fakeToolRow("make_videos", "read"));
    rows.videos.back().run = [&runs](const Context&, const Args&) {
      ++runs;
      return ToolOutcome{"made", true, std::nullopt};
    };
    assembleTools(std::move(rows));
    Json list = Json::array();
    for (int i = 0; i < calls; ++i) {
      list.push_back({{"index", i},
                      {"id", "call_" + std::to_string(i)},
                      {"name", "make_videos"},
                      {"arguments", "{}"}});
    }
    Json first = {
        {"match", {{"tool_result", false}}},
        {"frames", Json::array({Json{{"tool_calls", list}}, Json{{"finish", "tool_calls"}}})}};
    Json second = {{"match", {{"tool_result", true}}},
                   {"frames", Json::array({Json{{"content", "Done."}}, Json{{"finish", "stop"}}})}};
    scriptText(toJSON(Json{{"replies", Json::array({first, second})}}));
    // The list of requests keeps growing over the rounds, so each round counts from here.
    const size_t requestsBefore = fake_.requests().size();
    auto r = startTurn({.text = "make clips"});
    ASSERT_TRUE(r);
    auto events = readAllEvents(*r->turn);
    EXPECT_EQ(runs, 16);
    EXPECT_EQ(eventsOfType(events, "tool_call").size(), 16u);
    // With 64 calls, 48 are refused, but they share one failed result. The count of failures in a
    // row rises by one only and stays below the six that would end the turn with a notice.
    EXPECT_TRUE(eventsOfType(events, "notice").empty());
    auto results = eventsOfType(events, "tool_result");
    ASSERT_EQ(results.size(), 17u);
    auto chat = loadChat(r->chat.id);
    ASSERT_TRUE(chat);
    // The user's message, the calls, 17 results and the final answer.
    ASSERT_EQ(chat->messages.size(), 20u);
    // The stored message keeps every call the model made, the refused ones included.
    EXPECT_EQ(chat->messages[1].tool_calls.size(), static_cast<size_t>(calls));
    for (size_t i = 0; i < 17; ++i) {
      // Results start at index 2, after the user's message and the calls; the refusal is therefore
      // at 2 + 16 = 18.
      const Message& m = chat->messages[2 + i];
      EXPECT_EQ(m.role, "tool") << i;
      EXPECT_EQ(m.tool_call_id, "call_" + std::to_string(i));
      EXPECT_EQ(results[i]["call_id"], m.tool_call_id);
      EXPECT_EQ(results[i]["id"], m.id);
      EXPECT_EQ(m.tool_ok, i < 16) << i;
    }
    EXPECT_EQ(chat->messages[18].content, "too many tool calls in one message; at most 16");
    EXPECT_EQ(results[16]["output"], chat->messages[18].content);
    EXPECT_EQ(chat->messages.back().content, "Done.");

    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), requestsBefore + 2);
    size_t shownCalls = 0, shownResults = 0;
    const Json sent = requests.back().json();
    for (const Json& m : sent["messages"]) {
      if (m["role"] == "assistant" && m.contains("tool_calls"))
        shownCalls += m["tool_calls"].size();
      if (m["role"] == "tool") ++shownResults;
    }
    // 16 calls that ran and the first refused one. Of 64 stored calls, 47 are left out of the
    // request, so that no call is shown without its result.
    EXPECT_EQ(shownCalls, 17u);
    EXPECT_EQ(shownResults, 17u);
  }
}

// Pieces that only start tool calls, thousands of them: the answer fails once it starts more
// calls than one answer may hold, with one error and nothing stored but the user's message.
TEST_F(AgentLoopTest, AnswerStartingEndlessToolCallsFailsWithOneError) {
  std::string body;
  for (int i = 0; i < 5000; ++i) {
    // Each piece carries a new index and nothing else, which is enough to start another call. 5000
    // of them go far past the limit of 64.
    body += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(i) +
            "}]}}]}\n\n";
  }
  // The reply would be repeated for a second request, so the single request counted below proves
  // that the turn did not try again.
  scriptText(toJSON(Json{
      {"replies", Json::array({{{"repeat", true}, {"frames", Json::array({{{"raw", body}}})}}})}}));
  auto r = startTurn({.text = "make clips"});
  ASSERT_TRUE(r);
  auto events = readAllEvents(*r->turn);
  // No `discard` and no `notice`: unlike an answer that is too long, this failure is final.
  EXPECT_EQ(mainTypes(events), (std::vector<std::string>{"assistant_start", "error", "done"}));
  auto errors = eventsOfType(events, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "too many tool calls in one answer; at most 64");
  EXPECT_EQ(fake_.requests().size(), 1u);
  auto chat = loadChat(r->chat.id);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->messages.size(), 1u);
}

TEST_F(AgentLoopTest, PausesAfterEightySteps) {
  scriptText(R"({"replies": [{"repeat": true, "frames": [
      {"tool_calls": [{"index": 0, "id": "call_1", "name": "make_videos", "arguments": "{}"}]},
      {"finish": "tool_calls"}]}]})");
  auto r = startTurn({.text = "make clips"});
  ASSERT_TRUE(r);
  auto notices = eventsOfType(readAllEvents(*r->turn), "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"],
            "Paused after 80 steps — say \"continue\" and I'll pick up right where I left off.");
  // The 80 here and in the notice is kMaxAgentSteps written out; changing the limit means changing
  // both.
  EXPECT_EQ(fake_.requests().size(), 80u);
}

TEST_F(AgentLoopTest, UnknownToolsAndBadArgumentsAreAnsweredAsText) {
  scriptText(R"({"replies": [{"match": {"tool_result": false}, "frames": [
      {"tool_calls": [{"index": 0, "id": "call_1", "name": "x", "arguments": "{}"},
                      {"index": 1, "id": "call_2", "name": "make_videos", "arguments": "[oops"}]},
      {"finish": "tool_calls"}]},
      {"match": {"tool_result": true}, "frames": [{"content": "Sorry."}, {"finish": "stop"}]}]})");
  auto r = startTurn({.text = "go"});
  ASSERT_TRUE(r);
  auto results = eventsOfType(readAllEvents(*r->turn), "tool_result");
  // Each bad call gets its own failed result, in the order of the calls, and the turn goes on so
  // that the model can answer.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["output"], "error: unknown tool \"x\"");
  EXPECT_TRUE(results[1]["output"].get<std::string>().ends_with(
      "Call the tool again with valid JSON arguments (keep them short)."));
  // The chat file stays whole JSON with both results in it.
  EXPECT_EQ(loadChat(r->chat.id)->messages.size(), 5u);
}

TEST_F(AgentLoopTest, ThinkingModeShapesTheRequest) {
  script(R"({"replies": [{"repeat": true, "frames": [{"content": "Hi"}, {"finish": "stop"}]}]})");
  auto fast = startTurn({.text = "hello", .mode = "fast"});
  ASSERT_TRUE(fast);
  auto events = readAllEvents(*fast->turn);
  // The `mode` event is sent when the turn chooses the mode itself, as in the second half; a mode
  // named by the caller is not announced.
  EXPECT_TRUE(eventsOfType(events, "mode").empty());
  Json body = fake_.requests().back().json();
  // Fast mode switches thinking off through this field of the request.
  EXPECT_EQ(body["reasoning_effort"], "none");
  EXPECT_EQ(body["model"], "tavrin");
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_TRUE(body["tools"].is_array());

  // A question the adaptive choice thinks about.
  auto automatic = startTurn({.text = "how should I name my puppy?", .mode = "auto"});
  ASSERT_TRUE(automatic);
  auto modes = eventsOfType(readAllEvents(*automatic->turn), "mode");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0]["mode"], "think");
}

TEST_F(AgentLoopTest, TheTimeGoesIntoTheNoteOnlyWhenAskedFor) {
  script(R"({"replies": [{"repeat": true, "frames": [{"content": "Hi"}, {"finish": "stop"}]}]})");
  auto asked = startTurn({.text = "what day is it today?"});
  ASSERT_TRUE(asked);
  // The note is stored while the turn runs, so the events are read to the end before the chat is
  // loaded.
  readAllEvents(*asked->turn);
  EXPECT_TRUE(loadChat(asked->chat.id)->messages[0].note.starts_with("Right now it is "));
  auto plain = startTurn({.text = "tell me a joke"});
  ASSERT_TRUE(plain);
  readAllEvents(*plain->turn);
  EXPECT_EQ(loadChat(plain->chat.id)->messages[0].note, "");
}

TEST_F(AgentLoopTest, BrokenCodeWrittenByTheModelGetsTheCheckersNote) {
  // The replies go by step: write a Lua function without its `end`, add the `end` by an edit, then
  // answer. The arguments are JSON text inside JSON, so `\\n` is decoded twice before it becomes a
  // line break in the file.
  scriptText(R"({"replies": [
      {"match": {"step": 1}, "frames": [{"tool_calls": [{"index": 0, "id": "call_1",
        "name": "write_file", "arguments": "{\"path\":\"main.lua\",\"content\":\"function f()\\n  print(1)\\n\"}"}]},
        {"finish": "tool_calls"}]},
      {"match": {"step": 2}, "frames": [{"tool_calls": [{"index": 0, "id": "call_2",
        "name": "edit_file", "arguments": "{\"path\":\"main.lua\",\"old_text\":\"print(1)\\n\",\"new_text\":\"print(1)\\nend\\n\"}"}]},
        {"finish": "tool_calls"}]},
      {"match": {"step": 3}, "frames": [{"content": "Fixed."}, {"finish": "stop"}]}]})");
  auto r = startTurn({.text = "make main.lua"});
  ASSERT_TRUE(r);
  auto results = eventsOfType(readAllEvents(*r->turn), "tool_result");
  ASSERT_EQ(results.size(), 2u);
  // The check's verdict is added to the end of the tool's own output, so the model reads it in the
  // next step. The first result must carry the warning, and the second, after the edit, the
  // all-clear.
  const std::string broken = results[0]["output"];
  EXPECT_NE(broken.find("⚠ Auto-check found problems in main.lua"), std::string::npos) << broken;
  EXPECT_TRUE(broken.ends_with("before telling the user it's done.")) << broken;
  EXPECT_TRUE(
      results[1]["output"].get<std::string>().ends_with("✓ Auto-check: no syntax problems found."));
}

}  // namespace
}  // namespace tavrin
