/*
 * Drives MCPServer against real child processes, mostly the fake_mcp program, and checks what its
 * callers and the child itself see. A test passes fake_mcp switches for its start-up behaviour,
 * then steers it through calls to its "script" tool. fake_mcp adds its start and the messages it
 * receives to a record file, and the tests read that file back to learn what was sent and in which
 * order. Replies, exits and error output are handled on the server's own threads, so effects that
 * start or Call does not wait for are polled with waitUntil. Tests that need an overlap first wait
 * for a sign that the other thread has got far enough.
 */
#include "tools/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/run_captured.h"
#include "store/settings.h"
#include "tests/support/proc_status.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"
#include "tools/mcp/mcp_error_log.h"
#include "tools/mcp/mcp_names.h"
#include "tools/mcp/mcp_pace.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::string fakeMcpExe() { return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_mcp"; }

// The process's peak resident memory in KiB.
long peakKiB() { return procStatusKiB("VmHWM"); }

// The command line of `sleep <seconds>` as /proc shows it.
std::string sleepCommandLine(const std::string& seconds) {
  // /proc ends each argument with a NUL byte, the last one too, so "187.5" gives 12 bytes: 5 + 1 +
  // 5 + 1. The NULs are added as characters because a C string literal would be cut at the first
  // one.
  return std::string("sleep") + '\0' + seconds + '\0';
}

// Gives each test a home folder, a record file and a notification counter of its own, so nothing
// recorded by one test is counted in another.
class MCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.outside("config").c_str(), 1);
    // Comes after the variable is set, so that settings are set up with the configuration folder
    // of this test in the environment.
    initSettings();
    record_ = home_.outside("record.jsonl");
  }
  void TearDown() override { setMCPPaceForTest(MCPPace{}); }

  // A server running fake_mcp with `args`, recording into record_.
  std::shared_ptr<MCPServer> fake(std::vector<std::string> args = {},
                                  const std::string& name = "fake") {
    // The record switch comes first and the test's own switches follow. Servers made in the same
    // test share record_, and a new process adds to the file, so indexes into the recorded
    // messages count across restarts.
    MCPConfigEntry cfg{.command = fakeMcpExe(), .args = {"--record", record_}};
    cfg.args.insert(cfg.args.end(), args.begin(), args.end());
    // The server's exit watcher may call the notifier after the test is over, so the count it
    // bumps is shared with it rather than owned by the fixture.
    return MCPServer::create(name, "tavrin", cfg, [n = notified_] { ++*n; });
  }

  // Every line fake_mcp recorded, decoded; the first is its start record.
  std::vector<Json> recorded() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      // The file may be read while fake_mcp is still writing it. A line that does not parse, such
      // as a half-written last one, is skipped and turns up whole at the next poll.
      auto v = parseJSON(line);
      if (v) out.push_back(*v);
    }
    return out;
  }
  // The recorded messages with this method (or, for "", the answers to the server's requests).
  std::vector<Json> recordedWith(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& m : recorded()) {
      // The start record has no method either, so without this skip it would be counted among the
      // answers when `method` is "".
      if (m.contains("argv")) continue;
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> toolNames(const MCPServer& s) const {
    std::vector<std::string> out;
    // info() returns a copy. Binding the loop to a member of that temporary keeps the whole copy
    // alive until the loop ends.
    for (const MCPTool& t : s.info().tools) out.push_back(t.name);
    return out;
  }
  std::string lastPid() const {
    std::string pid;
    for (const Json& m : recorded()) {
      // A later start record overwrites an earlier one, so after a restart this is the newest
      // process. It stays "" when nothing has started.
      if (m.contains("pid")) pid = m["pid"].get<std::string>();
    }
    return pid;
  }
  // The keys of `args` tell fake_mcp how to behave for this one call, for instance {"reply":
  // false} to leave it unanswered. Call starts the server if it is not ready, so a test need not
  // start it first.
  static Result<MCPCallResult> script(MCPServer& s, const Json& args,
                                      const Context& ctx = Context()) {
    return s.Call(ctx, "script", toJSON(args));
  }

  TempHome home_;
  std::string record_;
  // Counts notifier calls from all servers made with fake() in the test. It is atomic because the
  // calls come from the servers' threads as well as from the thread running start.
  std::shared_ptr<std::atomic<int>> notified_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(MCPServerTest, StartsPastBannerTextAndListsTools) {
  // The printed lines are plain text, an array, broken JSON and a reply to id 99. None may be
  // taken for the answer to initialize, which waits for id 1.
  auto s = fake({"--print", "Fake MCP server 1.0 starting", "--print", "[1,2]", "--print", "{",
                 "--print", "{\"id\":99,\"result\":{}}", "--stderr", "first start, long text"});
  ASSERT_TRUE(s->start());
  EXPECT_EQ(s->status(), "ready");
  EXPECT_EQ(s->info().error, "");
  EXPECT_EQ(toolNames(*s), (std::vector<std::string>{"p1t0", "p1t1"}));
  EXPECT_EQ(*notified_, 2);  // "starting", then "ready"
  const Json info = s->info();
  EXPECT_EQ(info["name"], "fake");
  EXPECT_EQ(info["source"], "tavrin");
  EXPECT_EQ(info["config"]["command"], fakeMcpExe());
  EXPECT_EQ(info["status"], "ready");
  // to_json leaves the error out when it is empty, so the key must be missing rather than hold "".
  EXPECT_FALSE(info.contains("error"));
  EXPECT_EQ(toJSON(info["tools"][0]),
            R"({"name":"p1t0","description":"Tool 0 of page 1","inputSchema":{"type":"object"}})");

  auto init = recordedWith("initialize");
  ASSERT_EQ(init.size(), 1u);
  // The comparison is on the text, so the order of the members counts as well. The id is 1 because
  // the counter starts at 0 and is raised before use.
  EXPECT_EQ(toJSON(init[0]),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":)"
            R"({"roots":{"listChanged":false}},"clientInfo":{"name":"Tavrin","version":"8.4.4"},)"
            R"("protocolVersion":"2025-06-18"}})");
  // No polling is needed: the tools/list sent after this notification has already been answered,
  // so fake_mcp has read past it.
  EXPECT_EQ(recordedWith("notifications/initialized").size(), 1u);
  EXPECT_EQ(toJSON(recordedWith("tools/list").at(0)["params"]), "{}");

  const std::string log = home_.path("logs/mcp-fake.log");
  // The log is filled by the error reader's thread, which start does not wait for.
  EXPECT_TRUE(waitUntil([&] { return readText(log) == "first start, long text\n"; }));
  s->stop();
  // The next start of a server of that name empties its log.
  auto again = fake({"--stderr", "second"}, "fake");
  ASSERT_TRUE(again->start());
  // The text must match in full, so a line left over from the first server would fail the check.
  EXPECT_TRUE(waitUntil([&] { return readText(log) == "second\n"; })) << readText(log);
}

// With 45 pages of one tool the listing ends at page 20, so the last name is "p20t0". A cursor
// that never ends also gives 20 entries, each "p1t0", which shows that repeated names are kept.
// Three pages of two tools are read whole: 6 names, ending in "p3t1".
TEST_F(MCPServerTest, ListsAtMostTwentyPages) {
  struct Case {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{"--pages", "45", "--page-size", "1"}, "p20t0"},
      {{"--cursor-forever", "--page-size", "1"}, "p1t0"},
      {{"--pages", "3", "--page-size", "2"}, "p3t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto s = fake(c.args);
    ASSERT_TRUE(s->start());
    EXPECT_EQ(s->status(), "ready");
    auto names = toolNames(*s);
    EXPECT_EQ(names.size(), c.args[0] == "--pages" && c.args[1] == "3" ? 6u : 20u);
    EXPECT_EQ(names.back(), c.last);
    s->stop();
  }
  auto list = recordedWith("tools/list");
  // Entry 1 is the second request of the first case. The first page is asked for without a cursor,
  // the second with the one page 1 handed out.
  EXPECT_EQ(toJSON(list.at(1)["params"]), R"({"cursor":"c2"})");
}

TEST_F(MCPServerTest, OddToolListings) {
  // A malformed listing does not fail the start. A result that is no object, or whose "tools" is
  // no array, gives no tools. In a mixed array the nameless entry and the number are dropped and
  // "ok" stays.
  struct Case {
    std::string result;
    std::vector<std::string> names;
  } cases[] = {
      {"[1,2]", {}},
      {R"({"tools":[{"description":"nameless"},{"name":"ok"},3]})", {"ok"}},
      {R"({"tools":"x","nextCursor":7})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto s = fake({"--tools-result", c.result});
    ASSERT_TRUE(s->start());
    EXPECT_EQ(s->status(), "ready");
    EXPECT_EQ(toolNames(*s), c.names);
  }
}

TEST_F(MCPServerTest, AnswersTheServersOwnRequests) {
  const std::string ws = home_.outside("my 100% Tavrin Workspace");
  updateSettings([&](Settings& st) { st.workspace = ws; });
  auto s = fake({"--after-init", R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})", "--after-init",
                 R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})", "--after-init",
                 R"({"jsonrpc":"2.0","id":null,"method":"sampling/create"})"});
  ASSERT_TRUE(s->start());
  // The answers are written by the output reader while start goes on, so they may still be on
  // their way when start returns.
  ASSERT_TRUE(waitUntil([&] { return recordedWith("").size() >= 3; }));
  std::vector<std::string> answers;
  for (const Json& m : recordedWith("")) answers.push_back(toJSON(m));
  std::string uri = "file://" + ws;
  // Only the last folder name is rewritten: each space becomes %20 and the percent sign %25. The
  // rest of the path is expected to appear unchanged.
  uri.replace(uri.find("my 100% Tavrin Workspace"), std::string::npos,
              "my%20100%25%20Tavrin%20Workspace");
  // Each answer repeats the id with its own type: the string "p-1", the number 7 and null. An
  // unsupported method gets error -32601, the JSON-RPC code for "method not found", instead of
  // silence.
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"id":"p-1","jsonrpc":"2.0","result":{}})",
                         R"({"id":7,"jsonrpc":"2.0","result":{"roots":[{"name":"Tavrin Workspace",)"
                         R"("uri":")" +
                             uri + R"("}]}})",
                         R"({"id":null,"jsonrpc":"2.0","error":{"code":-32601,)"
                         R"("message":"not supported"}})"}));
}

TEST_F(MCPServerTest, StartFailures) {
  // Each case names the step that fails, so the prefix of the error tells launch, handshake and
  // listing apart. In the case with closed input the shell lives on as a sleep that nothing can be
  // written to, and the start must still end with "server exited" rather than run to its limit.
  struct Case {
    std::string name;
    MCPConfigEntry cfg;
    std::string error;
    // The normal limit applies unless a case sets its own. The command that never answers uses
    // 300ms so that the test need not sit out the full wait.
    std::chrono::milliseconds initLimit = MCPPace{}.initialize;
  } cases[] = {
      {"initialize error",
       {.command = fakeMcpExe(), .args = {"--init-error", "boom"}},
       "initialize failed: boom (code -32000)"},
      {"exit during initialize",
       {.command = fakeMcpExe(), .args = {"--exit-on", "initialize"}},
       "initialize failed: server exited"},
      {"input closed before the handshake",
       {.command = "sh", .args = {"-c", "exec 0<&-; exec sleep 30"}},
       "initialize failed: server exited"},
      {"exit during listing",
       {.command = fakeMcpExe(), .args = {"--exit-on", "tools/list"}},
       "tools/list failed: server exited"},
      {"no answer",
       {.command = "sleep", .args = {"30"}},
       "initialize failed: context deadline exceeded",
       300ms},
      {"missing command",
       {.command = "nosuch"},
       "can't start \"nosuch\": exec: \"nosuch\": executable file not found in $PATH"},
      {"empty command", {.command = ""}, "can't start \"\": no command"},
      {"missing folder",
       {.command = fakeMcpExe(), .cwd = home_.outside("none")},
       "can't start \"" + fakeMcpExe() + "\": chdir " + home_.outside("none") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MCPPace pace;
    pace.initialize = c.initLimit;
    // Set before start, which reads the limit. TearDown puts the defaults back, so the short limit
    // does not reach later tests in this process.
    setMCPPaceForTest(pace);
    // Each case counts on its own, and the notifier shares ownership because an exit may be
    // announced after the loop has moved on.
    auto notes = std::make_shared<std::atomic<int>>(0);
    auto s = MCPServer::create("srv", "tavrin", c.cfg, [notes] { ++*notes; });
    auto r = s->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(s->status(), "error");
    EXPECT_EQ(s->info().error, c.error);
    EXPECT_GE(*notes, 2);  // "starting", "error", and the exit of a process that was started
    // Nothing runs after a failed start: a request finds no process.
    auto q = s->request(Context(), "tools/list", Json::object());
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "server not running");
  }
}

TEST_F(MCPServerTest, LaunchesWithItsEnvironmentArgumentsAndFolder) {
  const std::string dir = home_.outside("server folder");
  std::filesystem::create_directories(dir);
  // The command is a path, so the useless PATH given to the child does not keep it from being
  // found. The empty last argument must reach the child as an argument of its own and not vanish.
  MCPConfigEntry cfg{.command = fakeMcpExe(),
                     .args = {"--record", record_, "two words", ""},
                     .env = {{"PATH", "/nowhere"}, {"TAVRIN_MCP_X", "x=1"}, {"path", "lower"}},
                     .cwd = dir};
  auto s = MCPServer::create("env", "tavrin", cfg);
  ASSERT_TRUE(s->start());
  const Json first = recorded().at(0);
  EXPECT_EQ(first["env"]["PATH"], "/nowhere");
  EXPECT_EQ(first["env"]["path"], "lower");  // names are case-sensitive: both are there
  EXPECT_EQ(first["env"]["TAVRIN_MCP_X"], "x=1");
  EXPECT_EQ(first["env"]["HOME"], home_.dir()) << "our environment is inherited";
  // The child reports its folder with symbolic links resolved, so the expected path is resolved
  // the same way.
  EXPECT_EQ(first["cwd"], std::filesystem::canonical(dir).string());
  EXPECT_EQ(toJSON(first["argv"]),
            toJSON(Json::array({fakeMcpExe(), "--record", record_, "two words", ""})));
}

TEST_F(MCPServerTest, AKilledServerFailsItsCallAtOnceAndRestartsOnTheNext) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  // Taken after "starting" and "ready" were counted, so a higher count later can only come from
  // the exit.
  const int before = *notified_;
  // The call is never answered, so only the end of the process can finish it.
  auto call = std::async(std::launch::async, [&] { return script(*s, {{"reply", false}}); });
  // Killing earlier could hit the server before the request was sent, and the call would then fail
  // in another way or start a new process.
  ASSERT_TRUE(waitUntil([&] { return !recordedWith("tools/call").empty(); }));
  const int callId = recordedWith("tools/call").at(0)["id"].get<int>();
  auto killed = runCaptured({.argv = {"kill", "-9", lastPid()}}, 10s);
  ASSERT_TRUE(killed.status && killed.status->ok()) << killed.output;

  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server exited");
  // The exit is handled on another thread, so the status is polled instead of being read straight
  // after the call fails.
  EXPECT_TRUE(waitUntil([&] { return s->status() == "error"; }));
  EXPECT_EQ(s->info().error, "server exited");
  EXPECT_TRUE(waitUntil([&] { return *notified_ > before; }));

  // A server in "error" is started again by the next call, without anyone calling start.
  auto again = s->Call(Context(), "echo", R"({"message":"back"})");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->text, "back");
  EXPECT_EQ(s->status(), "ready");
  auto inits = recordedWith("initialize");
  ASSERT_EQ(inits.size(), 2u);
  // The first run uses id 1 for initialize, 2 for its single listing page and 3 for the call, so
  // the second initialize must carry more than 3. A counter begun anew would give 1.
  EXPECT_GT(inits[1]["id"].get<int>(), callId) << "ids go on across restarts";
}

TEST_F(MCPServerTest, ACancelledCallSendsItsNoticeAndItsLateReplyIsDropped) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  auto [ctx, cancel] = withCancel(Context());
  auto slow = std::async(std::launch::async, [&, ctx = ctx] {
    return script(
        *s, {{"delay_ms", 300}, {"result", {{"content", {{{"type", "text"}, {"text", "late"}}}}}}},
        ctx);
  });
  // The request must have reached the server before the cancel, because the notice names its id.
  ASSERT_TRUE(waitUntil([&] { return !recordedWith("tools/call").empty(); }));
  cancel();
  auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  const Json slowId = recordedWith("tools/call").at(0)["id"];
  ASSERT_TRUE(waitUntil([&] { return !recordedWith("notifications/cancelled").empty(); }));
  EXPECT_EQ(toJSON(recordedWith("notifications/cancelled").at(0)),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                toJSON(slowId) + "}}");
  // The next call waits past the late reply and gets its own.
  auto next = script(
      *s, {{"delay_ms", 600}, {"result", {{"content", {{{"type", "text"}, {"text", "mine"}}}}}}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->text, "mine");
}

TEST_F(MCPServerTest, ASwitchedOffServerStartsNothing) {
  auto s = fake();
  s->switchOff();
  auto r = s->Call(Context(), "echo", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server is switched off");
  EXPECT_EQ(s->status(), "off");
  // fake_mcp writes its start record to this file, so a missing file means it never ran.
  EXPECT_FALSE(std::filesystem::exists(record_)) << "no process was started";

  auto running = fake();
  ASSERT_TRUE(running->start());
  running->switchOff();
  EXPECT_EQ(running->status(), "off");
  // Unlike "error", the status "off" does not make a call start the server again.
  EXPECT_FALSE(running->Call(Context(), "echo", "{}"));
}

TEST_F(MCPServerTest, ALineOverTheLimitEndsTheServer) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  // No reply is asked for, so the call can end only because the overlong line, 33 MB here, ends
  // the server.
  auto r = script(*s, {{"big_line_mb", 33}, {"reply", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server exited");
  EXPECT_TRUE(waitUntil([&] { return s->status() == "error"; }));
}

TEST_F(MCPServerTest, JunkOutputIsDroppedWithoutGrowingMemory) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  // The peak counts from here: earlier tests in this process raised it already.
  ASSERT_TRUE(resetPeakMemory());
  const long before = peakKiB();
  auto r = script(*s, {{"junk_mb", 1024}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "ok");
  // The bound is 64 MiB, a sixteenth of the 1024 MB sent, so keeping even a small part of the junk
  // would break it. Only this process is measured, not fake_mcp.
  EXPECT_LT(peakKiB() - before, 64 * 1024) << "KiB of peak memory added while reading 1 GiB";
}

TEST_F(MCPServerTest, OddRepliesOnTheWire) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  const std::string wrong = R"({"content":[{"type":"text","text":"wrong"}]})";
  // fake_mcp puts the id of the running call in place of $ID. Neither an unknown id nor the string
  // form of the right one may finish the call, an error wins over a result beside it, and a code
  // of 1.5 is reported as 0. Each bad byte becomes U+FFFD. A message with a method is a request
  // even when its id matches a waiting call.
  struct Case {
    std::string name;
    Json args;
    std::string text;   // the result's text, or
    std::string error;  // the call's error
  } cases[] = {
      {"unknown id and a string id first",
       {{"before",
         {R"({"jsonrpc":"2.0","id":424242,"result":)" + wrong + "}",
          R"({"jsonrpc":"2.0","id":"$ID","result":)" + wrong + "}"}}},
       "ok",
       ""},
      {"result and error",
       {{"error", {{"code", 5}, {"message", "both"}}}, {"result", Json::object()}},
       "",
       "both (code 5)"},
      {"code not an integer", {{"error", {{"code", 1.5}, {"message", "odd"}}}}, "", "odd (code 0)"},
      {"text not UTF-8",
       {{"bad_utf8", true}},
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       ""},
      {"server request with an id, in the middle",
       {{"before", {R"({"jsonrpc":"2.0","id":"$ID","method":"ping"})"}}},
       "ok",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = script(*s, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->text, c.text);
      // The byte 0xFF never occurs in valid UTF-8, so finding it would mean that raw input had
      // passed through.
      EXPECT_EQ(toJSON(Json(r->text)).find('\xff'), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A reply whose id is the string form of ours is no reply: the call runs into its limit.
  auto [ctx, cancel] = withTimeout(Context(), 300ms);
  auto r = script(*s, {{"id_as_string", true}}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  // A call that runs out of time fails alone; the server stays usable.
  EXPECT_EQ(s->status(), "ready");
}

TEST_F(MCPServerTest, ResultTextsOverTheWire) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  // Text blocks are joined by newlines, and other blocks become a short note in brackets.
  // structuredContent is used when there are no blocks, and "(no output)" when there is neither.
  // isError clears `ok` but leaves the call itself a success, so the model still gets the text.
  struct Case {
    std::string result, text;
    bool ok;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"hello"},{"type":"image","mimeType":"image/png","data":"AA=="}]})",
       "hello\n[image returned: image/png]", true},
      {R"({"content":[],"structuredContent":{"temp":21}})", R"({"temp":21})", true},
      {R"({"content":[]})", "(no output)", true},
      {R"({"content":[{"type":"text","text":"no such file"}],"isError":true})", "no such file",
       false},
      {R"({"content":[{"type":"audio","data":"AA=="}]})", "[audio content]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto r = script(*s, {{"result", Json::parse(c.result)}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->ok, c.ok);
  }
  Json many = Json::array();
  for (int i = 0; i < 100000; ++i) many.push_back({{"type", "text"}, {"text", "x"}});
  auto r = script(*s, {{"result", {{"content", many}}}});
  ASSERT_TRUE(r) << r.error().message();
  // 100000 one-letter texts joined by 99999 newlines make 199999 bytes.
  EXPECT_EQ(r->text.size(), 2u * 100000 - 1);
}

TEST_F(MCPServerTest, AChangedToolListIsFetchedAgain) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(script(*s, {{"list_changed", true}}));
  // The new listing runs apart from the call that set it off, so the call may return before the
  // tools are replaced.
  EXPECT_TRUE(waitUntil([&] {
    auto names = toolNames(*s);
    return std::find(names.begin(), names.end(), "added") != names.end();
  }));
}

TEST_F(MCPServerTest, AServerThatStopsReadingCannotHoldACall) {
  auto s = fake();
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(script(*s, {{"stop_reading", true}}));
  auto [ctx, cancel] = withTimeout(Context(), 300ms);
  // The 1 MiB message is far more than a Linux pipe holds by default (64 KiB). With nobody
  // reading, the write itself blocks, so the context has to limit the write and not just the wait
  // for the reply.
  auto r = s->Call(ctx, "echo", toJSON(Json{{"message", std::string(1 << 20, 'm')}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST_F(MCPServerTest, EmptyArgumentsAreAnEmptyObject) {
  auto s = fake();
  // The first pass also starts the server. Blank text counts as empty and is sent as {}, not as
  // null or as a missing member.
  for (std::string_view args : {"", "  "}) {
    auto r = s->Call(Context(), "echo", args);
    ASSERT_TRUE(r) << r.error().message();
  }
  for (const Json& call : recordedWith("tools/call")) {
    EXPECT_EQ(toJSON(call["params"]), R"({"arguments":{},"name":"echo"})");
  }
  auto bad = s->Call(Context(), "echo", "{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("arguments are not JSON: "));
}

// What a server's launcher started ends with it: when the launcher exits by itself (the start
// then fails, or a ready server goes), and when the server is stopped.
TEST_F(MCPServerTest, WhatTheLauncherStartedEndsWithIt) {
  // Each case has its own odd number of seconds, so its sleep can be told from those of the other
  // cases by command line alone.
  struct Case {
    std::string name;
    std::string script;
    std::string seconds;  // of the sleep the launcher leaves running
    bool ready;           // the start succeeds
    Json exitScript;      // the tool call that makes the server exit; null: stop() instead
  } cases[] = {
      {"start fails", "sleep 187.5 & sleep 0.3; exit 1", "187.5", false, nullptr},
      {"exits while ready", "sleep 187.25 & \"$0\"; exit 1", "187.25", true,
       Json{{"exit", 0}, {"reply", false}}},
      {"stopped", "sleep 187.75 & exec \"$0\"", "187.75", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sh takes the first argument after the script as $0, so "$0" runs fake_mcp. Where the script
    // uses exec, fake_mcp replaces the shell; otherwise the shell waits for it and then exits with
    // 1.
    MCPConfigEntry cfg{.command = "sh", .args = {"-c", c.script, fakeMcpExe()}};
    auto s = MCPServer::create("tree", "tavrin", cfg);
    auto started = s->start();
    ASSERT_EQ(started.has_value(), c.ready)
        << (started ? "" : started.error().message());
    if (c.ready) {
      // The sleep must be seen running first, or the later check for zero would pass even if it
      // had never started.
      ASSERT_TRUE(waitUntil([&] { return processesRunning(sleepCommandLine(c.seconds)) == 1; }));
      if (c.exitScript.is_null()) {
        s->stop();
      } else {
        auto r = s->Call(Context(), "script", toJSON(c.exitScript));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "server exited");
      }
    }
    EXPECT_TRUE(waitUntil([&] { return processesRunning(sleepCommandLine(c.seconds)) == 0; }))
        << "a sleep " << c.seconds << " outlived its server";
    // The process is forgotten only when its exit has been handled, which may come after stop or
    // the failed call has returned.
    EXPECT_TRUE(waitUntil([&] { return !s->hasProcess(); }));
  }
}

// Calls that come together to a server that is not running share one start, and none reaches
// the server before its handshake is done.
TEST_F(MCPServerTest, CallsAtOnceWaitForTheOneStart) {
  constexpr int kCallers = 8;
  // The outcome depends on how the threads interleave, so the race is run ten times, each with a
  // new server and record. The 100 ms handshake delay keeps the start under way while the other
  // callers arrive.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string record = home_.outside("race-" + std::to_string(round) + ".jsonl");
    MCPConfigEntry cfg{.command = fakeMcpExe(),
                       .args = {"--record", record, "--init-delay-ms", "100"}};
    auto s = MCPServer::create("race", "tavrin", cfg);
    // The callers are let go together, so they find the server not running at the same time.
    std::latch go(kCallers);
    // Declared after `s` and `go`, so it is destroyed before them. A future from std::async waits
    // for its thread when destroyed, so the references in the lambda hold even when an assertion
    // leaves the loop early.
    std::vector<std::future<Result<MCPCallResult>>> calls;
    for (int i = 0; i < kCallers; ++i) {
      calls.push_back(std::async(std::launch::async, [&s, &go, i] {
        go.arrive_and_wait();
        return s->Call(Context(), "echo", toJSON(Json{{"message", std::to_string(i)}}));
      }));
    }
    for (int i = 0; i < kCallers; ++i) {
      auto r = calls[i].get();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->text, std::to_string(i));
    }
    std::vector<std::string> order;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      const Json m = parseJSON(line).value_or(Json());
      order.push_back(m.contains("argv") ? "started" : m.value("method", ""));
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), "started"), 1) << "one process";
    EXPECT_EQ(std::count(order.begin(), order.end(), "initialize"), 1);
    const auto initialized = std::find(order.begin(), order.end(), "notifications/initialized");
    EXPECT_EQ(std::count(order.begin(), order.end(), "tools/call"), kCallers);
    // Counts the calls recorded before the handshake's last message. If that message were missing,
    // the range would cover the whole record and all 8 calls would fail the check.
    EXPECT_EQ(std::count(order.begin(), initialized, "tools/call"), 0)
        << "a call reached the server before its handshake";
  }
}

TEST_F(MCPServerTest, ErrorOutputIsCappedInAFileOfItsOwn) {
  // Names that safeName makes alike keep files of their own.
  for (std::string name : {"fake: one", "fake one"}) {
    SCOPED_TRACE(name);
    auto s = fake({"--stderr", "started"}, name);
    // The server was not started before, so this call starts it and then has it write 20 MB of
    // errors.
    auto r = script(*s, {{"stderr_mb", 20}});
    ASSERT_TRUE(r) << r.error().message();
    const std::string log = home_.path("logs/" + mcpLogFileName(name));
    EXPECT_NE(log, home_.path("logs/mcp-fake_one.log"));
    // Waits for the very last line, because the sizes checked below keep changing until then. It
    // also shows that the newest text is what the current log keeps. The older part moves to
    // ".old", so a server holds at most twice kMaxBytes.
    EXPECT_TRUE(waitUntil([&] { return readText(log).ends_with("e\nend of errors\n"); }))
        << std::filesystem::file_size(log);
    EXPECT_LE(std::filesystem::file_size(log), MCPErrorLog::kMaxBytes);
    EXPECT_LE(std::filesystem::file_size(log + ".old"), MCPErrorLog::kMaxBytes);
    EXPECT_FALSE(std::filesystem::exists(home_.path("logs/mcp-fake_one.log")));
    s->stop();
  }
}

size_t processesRecordingTo(const std::string& record) {
  // The record path is on the command line of each fake_mcp started with it and lies in this
  // test's own folder, so other tests' processes are not counted.
  return pidsWithCommandLine(record).size();
}

TEST_F(MCPServerTest, ARetiredServerNeverRunsAgain) {
  // The handshake is never answered while the test runs, so the start is still waiting when the
  // server is retired, however slow the machine.
  auto s = fake({"--init-delay-ms", "600000"});
  auto started = std::async(std::launch::async, [&] { return s->start(); });
  ASSERT_TRUE(waitUntil([&] { return processesRecordingTo(record_) == 1; }));
  s->retire();
  // retire returns only once the start has ended, so this does not wait for the ten-minute
  // handshake.
  Result<void> r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server is no longer configured");
  // Killing does not wait for the process to disappear, so this is polled, while hasProcess below
  // must be false at once.
  EXPECT_TRUE(waitUntil([&] { return processesRecordingTo(record_) == 0; }));
  EXPECT_FALSE(s->hasProcess());
  auto call = s->Call(Context(), "echo", "{}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "server is no longer configured");
  EXPECT_FALSE(s->start());
  EXPECT_EQ(processesRecordingTo(record_), 0u);
}

// Retiring waits for the start under way: the start's last step, its notification, comes before
// retire returns, so nothing of the server runs on afterwards.
TEST_F(MCPServerTest, RetireReturnsOnceTheStartUnderWayHasEnded) {
  // Shared by the notifier, the test and the retiring thread, with `mu` guarding all other
  // members. The notifier owns a share, so it may still run after the test has ended.
  struct Steps {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;  // the start may leave its first notification
    int calls = 0;
    std::vector<std::string> order;
  };
  auto steps = std::make_shared<Steps>();
  MCPConfigEntry cfg{.command = fakeMcpExe(), .args = {"--record", record_}};
  auto s = MCPServer::create("gated", "tavrin", cfg, [steps] {
    std::unique_lock lock(steps->mu);
    if (++steps->calls == 1) {
      // The start's first notification ("starting") is held until the server is retired.
      steps->cv.wait(lock, [&] { return steps->go; });
    } else {
      steps->order.push_back("start notified");
    }
  });
  auto started = std::async(std::launch::async, [&] { return s->start(); });
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(steps->mu);
    return steps->calls == 1;
  }));
  auto retired = std::async(std::launch::async, [&] {
    s->retire();
    std::lock_guard lock(steps->mu);
    steps->order.push_back("retired");
  });
  // Returns once the server is retired (a call waits for a start's outcome until then).
  auto call = s->Call(Context(), "echo", "{}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "server is no longer configured");
  {
    std::lock_guard lock(steps->mu);
    // Opened only now, so the start finishes after the retirement. Had retire not waited for it,
    // "retired" could have come first in `order`.
    steps->go = true;
  }
  steps->cv.notify_all();
  retired.get();
  Result<void> r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server is no longer configured");
  {
    std::lock_guard lock(steps->mu);
    EXPECT_EQ(steps->order, (std::vector<std::string>{"start notified", "retired"}));
  }
  EXPECT_TRUE(waitUntil([&] { return processesRecordingTo(record_) == 0; }));
}

// Switched off and started again while the first start still runs: the first start's process
// goes and its late outcome changes nothing; the second start's process stays.
TEST_F(MCPServerTest, AStartSupersededByANewerOneLeavesOnlyTheNewerProcess) {
  // The delay keeps the first start in its handshake while the server is switched off and started
  // again. The second process has the same delay.
  auto s = fake({"--init-delay-ms", "300"});
  auto first = std::async(std::launch::async, [&] { return s->start(); });
  ASSERT_TRUE(waitUntil([&] { return processesRecordingTo(record_) == 1; }));
  s->switchOff();
  EXPECT_EQ(s->status(), "off");
  // The newer start takes over, so the first one may no longer record its tools, status or
  // process, whichever of them ends first.
  ASSERT_TRUE(s->start());
  EXPECT_EQ(s->status(), "ready");
  Result<void> r = first.get();
  // Over before the second start began: the switch answers it; else the newer start does.
  if (!r) {
    EXPECT_EQ(r.error().message(), "server is switched off");
  }
  EXPECT_EQ(s->status(), "ready");
  // Both processes carry the same record path, so a count of one means the first is gone. The call
  // below shows that the one left is the process the server talks to.
  EXPECT_TRUE(waitUntil([&] { return processesRecordingTo(record_) == 1; }));
  auto call = s->Call(Context(), "echo", R"({"message":"still here"})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->text, "still here");
}

}  // namespace
}  // namespace tavrin
