#include "agent/loop/execute_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/lessons.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "base/text.h"
#include "chat/store.h"
#include "store/settings.h"
#include "tests/support/tool_fixtures.h"
#include "tests/support/turn_events.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

Args args(const char* json) { return Args(*parseJSON(json)); }

TEST(ToolSummary, PicksOneArgumentByTool) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"read_file", R"({"path":"a.txt","max_lines":3})", "a.txt"},
      {"run_command", R"({"command":"ls -la"})", "ls -la"},
      {"calculate", R"({"expression":2})", "2"},
      {"web_search", R"({"query":"weather"})", "weather"},
      {"generate_image", R"({"prompt":"a cat"})", "a cat"},
      {"build_website", R"({"brand":{"name":"Moss"},"theme":"dark"})", "Moss · dark theme"},
      {"build_website", R"({"brand":"Moss","project":"moss"})", "moss"},
      {"list_dir", R"({})", ""},
      {"forget", R"({"fact":"x"})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolSummary(c.name, args(c.args)), c.want) << c.name << " " << c.args;
  }
}

TEST(DecisionRuns, OnlyTheFourConsentsRunACall) {
  for (const char* d : {"once", "allow", "chat", "always"}) EXPECT_TRUE(decisionRuns(d)) << d;
  for (const char* d : {"deny", "", "yes", "Once", "approve"}) EXPECT_FALSE(decisionRuns(d)) << d;
}

class ExecuteToolTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    resetUserFirstForTest();
    resetInboxForTest();
    ToolRows rows;
    rows.growth.push_back(fakeToolRow("put_online", "net"));
    rows.growth.back().askFirst = true;
    rows.videos.push_back(fakeToolRow("make_videos", "read"));
    rows.videos.back().run = [this](const Context&, const Args& a) {
      ++runs_;
      if (a.str("what") == "fail") return ToolOutcome{"error: nope", false, std::nullopt};
      if (a.str("what") == "throw") {
        return ToolOutcome{"", true, Error(ErrorCode::kIO, "disk on fire")};
      }
      return ToolOutcome{"made", true, std::nullopt};
    };
    assembleTools(std::move(rows));
    chat_.id = "c1";
    chat_.messages.push_back(Message{.id = "u1", .role = "user", .content = "go"});
    ASSERT_TRUE(saveChat(chat_));
    turn_ = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "c1"});
  }
  void TearDown() override {
    setApprovalTimeoutsForTest({}, {});
    assembleTools();
  }

  // Answers the call's approval with `decision` once it is asked for.
  std::jthread answer(const std::string& callID, std::string decision) {
    return std::jthread([this, callID, decision] {
      waitUntil([&] { return !inboxList().empty(); });
      turn_->approve(callID, decision);
    });
  }

  Chat chat_;
  std::shared_ptr<Turn> turn_;
  int runs_ = 0;
};

TEST_F(ExecuteToolTest, NeedsApprovalFollowsRiskWorkspaceAndPermissions) {
  const std::string outside = R"({"path":"/tmp/elsewhere.txt"})";
  EXPECT_FALSE(needsApproval("read_file", "read", chat_, args(outside.c_str())));
  EXPECT_FALSE(needsApproval("remember", "memory", chat_, args("{}")));
  EXPECT_FALSE(needsApproval("fetch_url", "net", chat_, args("{}")));
  EXPECT_FALSE(needsApproval("write_file", "write", chat_, args(R"({"path":"notes.txt"})")));
  EXPECT_TRUE(needsApproval("write_file", "write", chat_, args(outside.c_str())));
  EXPECT_TRUE(needsApproval("run_command", "exec", chat_, args("{}")));
  EXPECT_TRUE(needsApproval("srv__tool", "mcp", chat_, args("{}")));
  EXPECT_TRUE(needsApproval("put_online", "net", chat_, args("{}")));

  updateSettings([](Settings& s) { s.ask_workspace_writes = true; });
  EXPECT_TRUE(needsApproval("write_file", "write", chat_, args(R"({"path":"notes.txt"})")));
  chat_.allowed["write_file"] = true;
  EXPECT_FALSE(needsApproval("write_file", "write", chat_, args(R"({"path":"notes.txt"})")));
  updateSettings([](Settings& s) { s.auto_approve["run_command"] = true; });
  EXPECT_FALSE(needsApproval("run_command", "exec", chat_, args("{}")));
  EXPECT_TRUE(needsApproval("srv__tool", "mcp", chat_, args("{}")));
  chat_.allowed["put_online"] = true;
  EXPECT_FALSE(needsApproval("put_online", "net", chat_, args("{}")));
  updateSettings([](Settings& s) { s.trust_mode = true; });
  EXPECT_FALSE(needsApproval("srv__tool", "mcp", chat_, args("{}")));
}

// A path counts where its links lead, a dangling last link too: writing through it creates the
// link's target.
TEST_F(ExecuteToolTest, NeedsApprovalFollowsLinksAlsoDanglingOnes) {
  namespace fs = std::filesystem;
  const std::string far = home_.outside("ssh");  // outside the workspace and the data directory
  fs::create_directories(far);
  writeText(far + "/existing.txt", "x");
  fs::create_directories(at("real"));
  writeText(at("real/existing.txt"), "x");
  struct Case {
    std::string name, linkTarget, path;  // the link is case<i>/NOTES.md, or case<i>/out in `path`
    bool asks;
  } cases[] = {
      {"dangling, outside", "../../../../ssh/authorized_keys", "NOTES.md", true},
      {"to a file, outside", far + "/existing.txt", "NOTES.md", true},
      {"to a folder, outside", far, "out/NOTES.md", true},
      {"dangling, inside", "../real/NOTES.md", "NOTES.md", false},
      {"to a file, inside", at("real/existing.txt"), "NOTES.md", false},
      {"to a folder, inside", at("real"), "out/NOTES.md", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(i);
    fs::create_directories(at(dir));
    const std::string first = c.path.substr(0, c.path.find('/'));
    fs::create_symlink(c.linkTarget, at(dir + "/" + first));
    const std::string a = R"({"path":")" + dir + "/" + c.path + R"("})";
    EXPECT_EQ(needsApproval("write_file", "write", chat_, args(a.c_str())), c.asks);
    EXPECT_EQ(needsApproval("edit_file", "write", chat_, args(a.c_str())), c.asks);
  }
  EXPECT_FALSE(fs::exists(far + "/authorized_keys"));
}

// The card names the file the link leads to; once allowed, that file is written and the link
// stays a link. A link inside the workspace writes its target without a question.
TEST_F(ExecuteToolTest, WritesThroughALinkGoToItsTarget) {
  namespace fs = std::filesystem;
  const std::string far = home_.outside("bashrc.d");
  fs::create_directories(far);
  fs::create_symlink(far + "/x", at("NOTES.md"));
  auto t = answer("w1", "once");
  ToolResult r = executeTool(*turn_, chat_, "w1", "write_file",
                             R"({"path":"NOTES.md","content":"hello"})", {});
  t.join();
  EXPECT_TRUE(r.ok) << r.text;
  auto asked = eventsOfType(queuedEvents(*turn_), "approval");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["preview"],
            "File: " + far + "/x (through the link " + at("NOTES.md") + ")\n\nhello");
  EXPECT_EQ(readText(far + "/x"), "hello");
  EXPECT_TRUE(fs::is_symlink(at("NOTES.md")));
  EXPECT_EQ(r.written, far + "/x");

  fs::create_directories(at("real"));
  fs::create_symlink("real/page.md", at("page.md"));
  r = executeTool(*turn_, chat_, "w2", "write_file", R"({"path":"page.md","content":"in"})", {});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(eventsOfType(queuedEvents(*turn_), "approval").empty());
  EXPECT_EQ(readText(at("real/page.md")), "in");
  EXPECT_EQ(r.written, at("real/page.md"));
}

// The program's own files (tokens in the settings, the MCP configuration) are not free for any
// file tool, also when the workspace holds the data directory.
TEST_F(ExecuteToolTest, DataDirectoryPathsAskForEveryFileTool) {
  namespace fs = std::filesystem;
  writeText(home_.path("settings.json"), "{}");
  const std::string data = home_.dir();
  fs::create_symlink(data + "/settings.json", at("cfg.json"));
  struct Case {
    const char* tool;
    const char* risk;
    std::string path;
  } cases[] = {
      {"read_file", "read", data + "/settings.json"},
      {"read_file", "read", "$TAVRIN_HOME/settings.json"},
      {"read_file", "read", at("cfg.json")},  // a link in the workspace leading there
      {"list_dir", "read", data},
      {"search_files", "read", data + "/logs"},
      {"search_files", "read", home_.root().string()},  // the walk would go in
      {"write_file", "write", data + "/mcp.json"},
      {"edit_file", "write", data + "/settings.json"},
  };
  // The fixture's workspace lies inside the data directory; then the owner's workspace files
  // stay free. Next the workspace holds the data directory, as a home folder does.
  for (const std::string& workspace : {std::string(), home_.root().string()}) {
    updateSettings([&](Settings& s) { s.workspace = workspace; });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + " " + c.path + " in workspace " + workspace);
      const Args a(Json{{"path", c.path}, {"query", "token"}});
      EXPECT_TRUE(needsApproval(c.tool, c.risk, chat_, a));
    }
  }
  updateSettings([&](Settings& s) { s.workspace = home_.root().string(); });
  EXPECT_FALSE(needsApproval("write_file", "write", chat_, Args(Json{{"path", "notes.txt"}})));
  EXPECT_FALSE(needsApproval("read_file", "read", chat_, Args(Json{{"path", "notes.txt"}})));
  updateSettings([&](Settings& s) { s.workspace = ""; });
  EXPECT_FALSE(needsApproval("search_files", "read", chat_, Args(Json{{"path", "."}})));
  EXPECT_FALSE(needsApproval("read_file", "read", chat_, Args(Json{{"path", "notes.txt"}})));
  updateSettings([](Settings& s) { s.trust_mode = true; });
  EXPECT_FALSE(needsApproval("read_file", "read", chat_,
                             Args(Json{{"path", data + "/settings.json"}})));
}

TEST_F(ExecuteToolTest, ReadingTheSettingsFileWaitsForTheOwner) {
  writeText(home_.path("settings.json"), R"({"netlify_token":"secret"})");
  auto t = answer("r1", "deny");
  ToolResult r = executeTool(*turn_, chat_, "r1", "read_file",
                             R"({"path":"$TAVRIN_HOME/settings.json"})", {});
  t.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
  EXPECT_EQ(eventsOfType(queuedEvents(*turn_), "approval").size(), 1u);
}

TEST_F(ExecuteToolTest, ApprovalPreviews) {
  EXPECT_EQ(
      approvalPreview("edit_file", args(R"({"path":"a.txt","old_text":"x\ny","new_text":""})"), ""),
      "File: " + at("a.txt") + "\n\n- x\n- y\n+ \n");
  EXPECT_EQ(approvalPreview("run_command", args(R"({"command":"ls"})"), ""),
            "ls\n\n(in " + ws_ + ")");
  EXPECT_EQ(approvalPreview("make_videos", args(R"({"what":"clip"})"), ""),
            "Stand-in for make_videos. It answers ok.\n• what: clip");
  // MCP tools (and anything unknown) show the arguments re-indented, or as given.
  EXPECT_EQ(approvalPreview("srv__t", args(R"({"a":[1]})"), R"({"a":[1]})"),
            "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(approvalPreview("srv__t", Args(), "not json"), "not json");
  std::string big(7000, 'x');
  EXPECT_EQ(approvalPreview("srv__t", Args(), big), cutText(big, 6000));
}

TEST_F(ExecuteToolTest, RefusesUnknownToolsAndBadArgumentsWithoutRunning) {
  ToolResult r = executeTool(*turn_, chat_, "c1", "x", "{}", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: unknown tool \"x\"");
  auto calls = eventsOfType(queuedEvents(*turn_), "tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["risk"], "?");
  EXPECT_FALSE(calls[0].contains("summary"));

  r = executeTool(*turn_, chat_, "c2", "make_videos", "[1,2]", {});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("error: arguments are not valid JSON")) << r.text;
  EXPECT_TRUE(r.text.ends_with("Call the tool again with valid JSON arguments (keep them short)."));
  EXPECT_EQ(runs_, 0);
}

// A call cut off mid-argument holds only a prefix of what the model meant: nothing but a read runs
// on it, and the owner is not asked, even with every permission given.
TEST_F(ExecuteToolTest, CutOffCallsRunOnlyWhenTheyRead) {
  namespace fs = std::filesystem;
  const std::string cut = "error: the arguments were cut off; send the whole call again";
  updateSettings([](Settings& s) { s.trust_mode = true; });
  std::vector<std::string> served;  // the MCP tools called
  MCPToolRefs refs;
  auto call = [&](const Context&, const std::string& tool, const std::string&) {
    served.push_back(tool);
    return ToolOutcome{"done", true, std::nullopt};
  };
  refs["files__list"] = {"files", "list", true, call};
  refs["files__delete"] = {"files", "delete", std::nullopt, call};
  struct Case {
    std::string name, raw;
    bool runs;
  } cases[] = {
      // "rm -rf <ws>/proj/build" cut inside its path.
      {"run_command", R"({"command":"rm -rf )" + at("proj"), false},
      {"write_file", R"({"path":"proj/keep.txt","content":"ne)", false},
      {"write_file", R"({"path":"proj/keep.txt",)", false},
      {"edit_file", R"({"path":"proj/keep.txt","old_text":"kept\n","new_text":["x",)", false},
      {"put_online", R"({"what":"the sh)", false},
      {"files__delete", R"({"path":"proj)", false},
      {"make_videos", R"({"what":"clip)", true},
      {"files__list", R"({"path":"proj)", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.raw);
    fs::create_directories(at("proj"));
    writeText(at("proj/keep.txt"), "kept\n");
    ToolResult r = executeTool(*turn_, chat_, "cut" + std::to_string(++n), c.name, c.raw, refs);
    auto events = queuedEvents(*turn_);
    EXPECT_EQ(eventsOfType(events, "tool_call").size(), 1u);
    EXPECT_TRUE(eventsOfType(events, "approval").empty());
    EXPECT_TRUE(inboxList().empty());
    EXPECT_EQ(readText(at("proj/keep.txt")), "kept\n");
    EXPECT_EQ(eventsOfType(events, "tool_running").size(), c.runs ? 1u : 0u);
    if (!c.runs) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text, cut);
    }
  }
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(served, std::vector<std::string>{"list"});
  // The refusals are not failures of a tool that ran.
  EXPECT_TRUE(loadFailures().empty());
}

TEST_F(ExecuteToolTest, ToolCallEventsCarryACutOfLongArguments) {
  const std::string what(kShownArgs + 5000, 'w');
  const std::string raw = R"({"what":")" + what + R"("})";
  struct Case {
    std::string name;
    bool ran;
  } cases[] = {{"make_videos", true}, {"no_such_tool", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = runs_;
    executeTool(*turn_, chat_, "c-" + c.name, c.name, raw, {});
    EXPECT_EQ(runs_ - before, c.ran ? 1 : 0);
    auto calls = eventsOfType(queuedEvents(*turn_), "tool_call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], cutText(raw, kShownArgs));
  }
  // Short arguments go out whole.
  executeTool(*turn_, chat_, "c-short", "make_videos", R"({"what":"clip"})", {});
  auto calls = eventsOfType(queuedEvents(*turn_), "tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], R"({"what":"clip"})");
}

TEST_F(ExecuteToolTest, ErrorValuesBecomeTextAndRepeatsAreRefused) {
  ToolResult r = executeTool(*turn_, chat_, "c1", "make_videos", R"({"what":"throw"})", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: disk on fire");

  // A failed call stored in this reply is not run again.
  chat_.messages.push_back(Message{.id = "a1",
                                   .role = "assistant",
                                   .tool_calls = {{"c1", "make_videos", R"({"what":"fail"})"}}});
  chat_.messages.push_back(Message{.id = "t1",
                                   .role = "tool",
                                   .content = "error: nope",
                                   .tool_call_id = "c1",
                                   .tool_ok = false});
  r = executeTool(*turn_, chat_, "c2", "make_videos", R"({"what":"FAIL"})", {});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("You already tried exactly this and it failed: error: nope"));
  EXPECT_EQ(runs_, 1);
}

TEST_F(ExecuteToolTest, DecisionsAnswerTheApprovalAndSavePermissions) {
  struct Case {
    const char* decision;
    bool runs;
  } cases[] = {{"deny", false}, {"yes", false}, {"", false},
               {"once", true},  {"chat", true}, {"always", true}};
  int n = 0;
  for (const Case& c : cases) {
    chat_.allowed.clear();  // each case asks afresh ("always" comes last)
    const std::string id = "call" + std::to_string(n++);
    const std::string raw = R"({"command":"echo hi )" + id + R"("})";
    auto t = answer(id, c.decision);
    ToolResult r = executeTool(*turn_, chat_, id, "run_command", raw, {});
    t.join();
    EXPECT_EQ(r.ok, c.runs) << c.decision << ": " << r.text;
    if (!c.runs) {
      EXPECT_EQ(r.text,
                "The user declined this action. Don't retry it; ask them or suggest another "
                "approach.");
    }
    auto events = queuedEvents(*turn_);
    auto asked = eventsOfType(events, "approval");
    ASSERT_EQ(asked.size(), 1u) << c.decision;
    EXPECT_EQ(asked[0]["preview"], "echo hi " + id + "\n\n(in " + ws_ + ")");
    auto done = eventsOfType(events, "approval_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["decision"], c.decision);
    EXPECT_EQ(eventsOfType(events, "tool_running").size(), c.runs ? 1u : 0u);
    EXPECT_TRUE(inboxList().empty());
    // The wait counted the turn out and back in: nothing is left counted.
    EXPECT_EQ(activeUserTurns(), 0);
  }
  EXPECT_TRUE(loadChat("c1")->allowed.at("run_command"));
  EXPECT_TRUE(getSettings().auto_approve.at("run_command"));
  // Allowed everywhere now: no question.
  ToolResult r = executeTool(*turn_, chat_, "late", "run_command", R"({"command":"true"})", {});
  EXPECT_TRUE(eventsOfType(queuedEvents(*turn_), "approval").empty());
  EXPECT_TRUE(r.ok) << r.text;
}

TEST_F(ExecuteToolTest, ApprovalTimeOutAndStopDecline) {
  setApprovalTimeoutsForTest(std::chrono::milliseconds(50), std::chrono::hours(1));
  ToolResult r = executeTool(*turn_, chat_, "c1", "run_command", R"({"command":"true"})", {});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("The user declined"));
  EXPECT_TRUE(eventsOfType(queuedEvents(*turn_), "approval_done").empty());
  EXPECT_FALSE(turn_->approve("c1", "once"));  // the wait is over

  setApprovalTimeoutsForTest(std::chrono::hours(1), std::chrono::hours(1));
  std::jthread stop([this] {
    waitUntil([&] { return !inboxList().empty(); });
    turn_->cancel();
  });
  r = executeTool(*turn_, chat_, "c2", "run_command", R"({"command":"true"})", {});
  stop.join();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(inboxList().empty());
}

TEST_F(ExecuteToolTest, McpToolsRunWithTheirRiskFromTheHint) {
  std::string sawRaw;
  MCPToolRefs refs;
  auto call = [&](const Context&, const std::string& tool, const std::string& raw) {
    sawRaw = tool + " " + raw;
    return ToolOutcome{"listed", true, std::nullopt};
  };
  refs["files__list"] = {"files", "list", true, call};
  refs["files__delete"] = {"files", "delete", std::nullopt, call};
  ToolResult r = executeTool(*turn_, chat_, "c1", "files__list", "", refs);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(sawRaw, "list {}");
  auto calls = eventsOfType(queuedEvents(*turn_), "tool_call");
  EXPECT_EQ(calls[0]["title"], "files → list");
  EXPECT_EQ(calls[0]["risk"], "read");

  auto t = answer("c2", "deny");
  r = executeTool(*turn_, chat_, "c2", "files__delete", R"({"p":1})", refs);
  t.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(eventsOfType(queuedEvents(*turn_), "approval")[0]["risk"], "mcp");
}

// A server's tool called without arguments is named in the approval, not shown as "{}".
TEST_F(ExecuteToolTest, ApprovalOfAnMcpCallWithoutArgumentsNamesServerAndTool) {
  MCPToolRefs refs;
  refs["files__wipe"] = {"files", "wipe", std::nullopt,
                         [](const Context&, const std::string&, const std::string&) {
                           return ToolOutcome{"wiped", true, std::nullopt};
                         }};
  int id = 0;
  for (const std::string raw : {"{}", "", " { } "}) {
    SCOPED_TRACE(raw);
    const std::string call = "w" + std::to_string(++id);
    auto t = answer(call, "deny");
    (void)executeTool(*turn_, chat_, call, "files__wipe", raw, refs);
    t.join();
    auto approvals = eventsOfType(queuedEvents(*turn_), "approval");
    ASSERT_FALSE(approvals.empty());
    EXPECT_EQ(approvals.back()["preview"], "files → wipe, with no arguments");
  }
}

TEST_F(ExecuteToolTest, McpToolsGetTheDecodedArguments) {
  struct Case {
    std::string raw, sent;
  } cases[] = {
      {"", "{}"},
      {"null", "{}"},
      {R"({"q":"cats"})", R"({"q":"cats"})"},
      {"```json\n{\"q\": \"cats\", \"n\": 2,}\n```", R"({"q":"cats","n":2})"},
      {R"({"q":"a","list":[1,2,],})", R"({"q":"a","list":[1,2]})"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string sent = "(not called)";
    MCPToolRefs refs;
    refs["files__list"] = {"files", "list", true,
                           [&](const Context&, const std::string&, const std::string& args) {
                             sent = args;
                             return ToolOutcome{"listed", true, std::nullopt};
                           }};
    ToolResult r =
        executeTool(*turn_, chat_, "m" + std::to_string(++id), "files__list", c.raw, refs);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(ExecuteToolTest, LookingAroundTooLongGetsANudge) {
  auto readCall = [&](const std::string& id) {
    return executeTool(*turn_, chat_, id, "list_dir", R"({"path":"."})", {}).text;
  };
  EXPECT_EQ(readCall("a").find("looked around enough"), std::string::npos);
  EXPECT_EQ(readCall("b").find("looked around enough"), std::string::npos);
  EXPECT_NE(readCall("c").find("looked around enough"), std::string::npos);
  EXPECT_NE(readCall("d").find("looked around enough"), std::string::npos);
  EXPECT_TRUE(executeTool(*turn_, chat_, "e", "make_videos", R"({"what":"x"})", {}).ok);
  EXPECT_EQ(turn_->explore, 0);
}

TEST_F(ExecuteToolTest, WrittenCodeIsCheckedAndItsProblemsKeptUntilFixed) {
  const std::string path = at("main.lua");
  ToolResult r =
      executeTool(*turn_, chat_, "w1", "write_file",
                  R"({"path":"main.lua","content":"function f()\n  print('hi')\n"})", {});
  EXPECT_TRUE(r.ok);
  EXPECT_NE(r.text.find("\n⚠ Auto-check found problems in main.lua: "), std::string::npos)
      << r.text;
  ASSERT_TRUE(turn_->problems.contains(path));

  r = executeTool(
      *turn_, chat_, "e1", "edit_file",
      R"({"path":"main.lua","old_text":"print('hi')\n","new_text":"print('hi')\nend\n"})", {});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.ends_with("\n✓ Auto-check: no syntax problems found.")) << r.text;
  EXPECT_FALSE(turn_->problems.contains(path));

  // A file the checker does not read gets no note.
  r = executeTool(*turn_, chat_, "w2", "write_file", R"({"path":"notes.md","content":"# hi"})", {});
  EXPECT_EQ(r.text.find("Auto-check"), std::string::npos);
}

// The check reads the file the tool wrote, which a fallback folder put elsewhere than the path.
TEST_F(ExecuteToolTest, TheCheckReadsTheFileWhereItWasWritten) {
  writeText(at("site/assets"), "not a folder");
  ToolResult r = executeTool(*turn_, chat_, "w1", "write_file",
                             R"({"path":"site/assets/page.html","content":"<script>"})", {});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.written, at("site/page.html"));
  EXPECT_NE(r.text.find("\n⚠ Auto-check found problems in page.html: "), std::string::npos)
      << r.text;
  EXPECT_TRUE(turn_->problems.contains(at("site/page.html")));
}

}  // namespace
}  // namespace tavrin
