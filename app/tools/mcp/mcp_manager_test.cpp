/*
 * Runs the manager against real child processes of the fake_mcp program and judges it by
 * snapshots, broadcast events and process ids. Each test writes an mcp.json in a temporary home,
 * reloads, and polls until the expected state appears, because servers start on threads of their
 * own. A marker path in the arguments lets a test find its own processes among others on the
 * machine. Where a method promises to have waited, the result is checked at once, without polling.
 */
#include "tools/mcp/mcp_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/thread_start.h"
#include "http/event_hub.h"
#include "store/settings.h"
#include "tests/support/proc_status.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"
#include "tools/mcp/mcp_pace.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::string fakeMcp() { return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_mcp"; }

std::set<std::string> pidsWith(const std::string& marker) { return pidsWithCommandLine(marker); }

// "a b" and "a_b" give the same name, so exposed names are not unique by themselves. In the row of
// 40 and 40 characters, 40 + 2 + 22 = 64 leaves 22 of the tool's; 200 characters of server name
// leave neither separator nor tool.
TEST(MCPExposedName, SafeNamesJoinedAndCutTo64Bytes) {
  struct Case {
    std::string server, tool, want;
  };
  const Case cases[] = {
      {"my server!", "read-file", "my_server__read-file"},
      {"!!!", "read", "__read"},
      {"日本語", "ツール", "__"},
      {"a b", "x", "a_b__x"},
      {"a_b", "x", "a_b__x"},
      {std::string(40, 's'), std::string(40, 't'),
       std::string(40, 's') + "__" + std::string(22, 't')},
      {std::string(200, 'n'), "t", std::string(64, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(mcpExposedName(c.server, c.tool), c.want);
    EXPECT_LE(mcpExposedName(c.server, c.tool).size(), 64u);
  }
}

TEST(MCPToolParams, NoSchemaIsTheEmptyObjectSchema) {
  // Null, an empty object, a string and a list all count as no schema.
  for (const char* schema : {"null", "{}", "\"text\"", "[]"}) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(toJSON(mcpToolParams(Json::parse(schema))), R"({"type":"object","properties":{}})");
  }
  const Json real = Json::parse(R"({"type":"object","properties":{"p":{"type":"string"}}})");
  EXPECT_EQ(mcpToolParams(real), real);
}

// Gives each test a fresh home, settings, event queue and manager. The helpers read the manager
// through snapshot(), the same data the "mcp" events carry.
class MCPManagerTest : public ::testing::Test {
 protected:
  // The configuration folder is pointed into the temporary home, so the user's own files there do
  // not leak into a test. Subscribing comes before the first reload, so its events are not missed.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.outside("config").c_str(), 1);
    initSettings();
    marker_ = home_.outside("marker");
    events_ = eventHub().subscribe();
  }
  // The pace is shared by the whole program, so a test that changed it must not affect the next
  // one.
  void TearDown() override {
    eventHub().unsubscribe(events_);
    setMCPPaceForTest(MCPPace{});
  }

  // A fake_mcp entry; the marker in its arguments finds its processes.
  Json fake(std::vector<std::string> args = {}) const {
    std::vector<std::string> all = {"--record", marker_};
    all.insert(all.end(), args.begin(), args.end());
    return Json{{"command", fakeMcp()}, {"args", all}};
  }
  // Writes the file without reloading: the manager notices when a test calls reload.
  void writeConfig(const Json& servers) {
    writeText(home_.path("mcp.json"), toJSON(Json{{"mcpServers", servers}}));
  }
  // Null when the server is not listed, which status() turns into "(none)" so that waiting for a
  // name not there yet simply goes on.
  Json entry(const std::string& name) const {
    for (const Json& e : manager_.snapshot()) {
      if (e["name"] == name) return e;
    }
    return nullptr;
  }
  std::string status(const std::string& name) const {
    Json e = entry(name);
    return e.is_null() ? "(none)" : e["status"].get<std::string>();
  }
  bool waitStatus(const std::string& name, const std::string& want) const {
    return waitUntil([&] { return status(name) == want; });
  }
  // The statuses of the "mcp" events broadcast since the last call, for server `name`.
  std::vector<std::string> eventStatuses(const std::string& name) {
    std::vector<std::string> out;
    while (auto ev = events_->tryRecv()) {
      Json j = Json::parse((*ev)->json());
      if (j["kind"] != "mcp") continue;
      for (const Json& e : j["data"]) {
        if (e["name"] == name) out.push_back(e["status"]);
      }
    }
    return out;
  }
  // Changes the setting alone; it takes effect with the next reload.
  void setDisabled(const std::string& name, bool off) {
    updateSettings([&](Settings& s) {
      if (off) {
        s.disabled_mcp[name] = true;
      } else {
        s.disabled_mcp.erase(name);
      }
    });
  }

  TempHome home_;
  std::string marker_;
  std::shared_ptr<EventHub::Queue> events_;
  // Declared last, so it is destroyed first: its servers are retired while the temporary home
  // still exists.
  MCPManager manager_;
};

// Follows one server through four reloads: first start, same entry, changed entry, and a start
// after clearing. Process ids tell a server that was kept from one that was started again.
TEST_F(MCPManagerTest, ReloadKeepsUnchangedServersAndRestartsChangedOnes) {
  Json cfg = fake();
  cfg["env"] = Json{{"A", "1"}, {"B", "2"}};
  writeConfig(Json{{"fake", cfg}});
  manager_.reload();
  ASSERT_TRUE(waitStatus("fake", "ready"));
  EXPECT_EQ(
      toJSON(entry("fake")),
      R"({"name":"fake","source":"tavrin","status":"ready","error":"","tools":["p1t0","p1t1"],)"
      R"("command":")" +
          fakeMcp() + R"("})");
  // The event of a status change is sent just after the change, so it may still be on its way.
  std::vector<std::string> statuses;
  EXPECT_TRUE(waitUntil([&] {
    auto more = eventStatuses("fake");
    statuses.insert(statuses.end(), more.begin(), more.end());
    return !statuses.empty() && statuses.back() == "ready";
  }));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "starting"), statuses.end());
  ASSERT_TRUE(waitUntil([&] { return pidsWith(marker_).size() == 1; }));
  const auto first = pidsWith(marker_);

  // The same entry with its env members in another order: the same process.
  cfg["env"] = Json{{"B", "2"}, {"A", "1"}};
  writeConfig(Json{{"fake", cfg}});
  manager_.reload();
  EXPECT_EQ(status("fake"), "ready");
  // Compared at once: a server that had been replaced would not have this process id.
  EXPECT_EQ(pidsWith(marker_), first);

  // One argument more: a new record and a new process; the old one goes.
  cfg["args"].push_back("--page-size");
  cfg["args"].push_back("1");
  writeConfig(Json{{"fake", cfg}});
  // Holding the old record also keeps its address from being reused, so comparing the pointers
  // below is reliable.
  const auto before = manager_.list().at(0);
  manager_.reload();
  ASSERT_TRUE(waitStatus("fake", "ready"));
  EXPECT_NE(manager_.list().at(0), before);
  // The old process may still be ending as the new one starts, so both conditions are polled
  // together.
  ASSERT_TRUE(
      waitUntil([&] { return pidsWith(marker_).size() == 1 && pidsWith(marker_) != first; }));
  // One tool instead of two shows that the new arguments reached the process.
  EXPECT_EQ(entry("fake")["tools"], Json::array({"p1t0"}));

  // The record that left the set never runs again.
  auto call = before->Call(Context(), "echo", R"({"message":"hi"})");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "server is no longer configured");
  EXPECT_EQ(pidsWith(marker_).size(), 1u);

  // Emptied and reloaded: every server starts afresh.
  const auto running = pidsWith(marker_);
  manager_.stopAll();
  // stopAll only ends the processes; clearServers is what empties the set.
  manager_.clearServers();
  EXPECT_EQ(manager_.snapshot(), Json::array());
  manager_.reload();
  ASSERT_TRUE(waitStatus("fake", "ready"));
  ASSERT_TRUE(
      waitUntil([&] { return pidsWith(marker_).size() == 1 && pidsWith(marker_) != running; }));
}

// Covers both ways to switch a server off: "listed" through its own entry, "fake" through the
// settings.
TEST_F(MCPManagerTest, DisabledServersAreOffWithoutAProcessAndComeBack) {
  writeConfig(Json{{"fake", fake()}, {"listed", [&] {
                                        Json e = fake({"--page-size", "1"});
                                        e["disabled"] = true;
                                        return e;
                                      }()}});
  manager_.reload();
  ASSERT_TRUE(waitStatus("fake", "ready"));
  EXPECT_EQ(status("listed"), "off");
  ASSERT_TRUE(waitUntil([&] { return pidsWith(marker_).size() == 1; }));
  // Discards the events of the start, so those read below belong to the switch-off.
  eventStatuses("fake");

  setDisabled("fake", true);
  manager_.reload();
  // No polling: reload switches servers off itself, before it returns.
  EXPECT_EQ(status("fake"), "off");
  const auto offEvents = eventStatuses("fake");
  ASSERT_FALSE(offEvents.empty());
  for (const std::string& st : offEvents) EXPECT_EQ(st, "off");
  EXPECT_TRUE(waitUntil([&] { return pidsWith(marker_).empty(); }));
  EXPECT_EQ(manager_.tools(nullptr, 900).tools, Json::array());

  setDisabled("fake", false);
  manager_.reload();
  ASSERT_TRUE(waitStatus("fake", "ready"));
  EXPECT_TRUE(waitUntil([&] { return pidsWith(marker_).size() == 1; }));
}

// Saves of two argument lists while a slow start runs, and the switch flipped meanwhile: in the
// end one process per enabled server, of the last configuration, and statuses that say so.
TEST_F(MCPManagerTest, OverlappingReloadsLeaveOneProcessPerEnabledServer) {
  // The page size sets how many tools come back, so it tells which configuration a process was
  // started with. The 800 ms delay is longer than the pauses of the loop together (20 × 25 ms =
  // 500 ms), so reloads arrive while a start is under way.
  const Json a = fake({"--init-delay-ms", "800", "--page-size", "1"});
  const Json b = fake({"--init-delay-ms", "800", "--page-size", "3"});
  const Json other = fake({"--init-delay-ms", "300", "--page-size", "2"});
  std::vector<std::thread> reloads;
  for (int i = 0; i < 20; ++i) {
    // The last round is i = 19, which is odd, so b is the final entry of "slow". "other" is off
    // from round 5 to 9 and "slow" from 13 to 15, so both are enabled at the end.
    writeConfig(Json{{"slow", i % 2 == 0 ? a : b}, {"other", other}});
    if (i == 5) setDisabled("other", true);
    if (i == 9) setDisabled("other", false);
    if (i == 13) setDisabled("slow", true);
    if (i == 15) setDisabled("slow", false);
    reloads.push_back(startThread([this] { manager_.reload(); }));
    sleepFor(Context(), 25ms);
  }
  for (auto& t : reloads) t.join();
  manager_.reload();  // the last configuration, applied after every other
  ASSERT_TRUE(waitStatus("slow", "ready"));
  ASSERT_TRUE(waitStatus("other", "ready"));
  // Three tools mean b, the last entry written, is the one running.
  EXPECT_EQ(entry("slow")["tools"].size(), 3u);
  EXPECT_TRUE(waitUntil([&] { return pidsWith(marker_).size() == 2; })) << pidsWith(marker_).size();
  // Of this test's processes (other tests may run the fake at the same time), those with
  // "--page-size <n>"; the arguments are NUL-separated on the command line.
  const auto withPageSize = [&](char n) {
    std::set<std::string> out;
    // 12 is the 11 characters of "--page-size" and the NUL after them; without a length the string
    // would end before the NUL.
    for (const std::string& pid : pidsWith(std::string("--page-size\0", 12) + n)) {
      if (pidsWith(marker_).contains(pid)) out.insert(pid);
    }
    return out.size();
  };
  // No process of a is left, and b and "other" have one each.
  EXPECT_EQ(withPageSize('1'), 0u);
  EXPECT_EQ(withPageSize('3'), 1u);
  EXPECT_EQ(withPageSize('2'), 1u);
}

// "my server!" sorts before "my_server", because a space is a lower byte than an underscore. Both
// turn into "my_server", so their "dup" tools clash and the one of "my_server" is offered.
TEST_F(MCPManagerTest, ToolsOfReadyServersWithShortDescriptionsAndOneEntryPerName) {
  const Json listA = Json::parse(R"({"tools":[
      {"name":"read-file","description":"Reads a file. Returns text.","annotations":{"readOnlyHint":true}},
      {"name":"nothing","inputSchema":null},
      {"name":"dup","description":"first","inputSchema":{"type":"object","properties":{"x":{"type":"string"}}}}]})");
  const Json listB = Json::parse(R"({"tools":[{"name":"dup","description":"second"}]})");
  writeConfig(Json{{"my server!", fake({"--tools-result", toJSON(listA)})},
                   {"my_server", fake({"--tools-result", toJSON(listB)})},
                   {"broken", Json{{"command", home_.outside("missing")}}}});
  manager_.reload();
  ASSERT_TRUE(waitStatus("my server!", "ready"));
  ASSERT_TRUE(waitStatus("my_server", "ready"));
  ASSERT_TRUE(waitStatus("broken", "error"));
  // A failed server counts as settled: waiting is for starts still to finish.
  EXPECT_TRUE(manager_.waitSettled(Context(), 1s));

  // "[my server!] Reads a file." is exactly 26 bytes: 12 for the name in brackets, a space, and 13
  // for the sentence.
  MCPToolOffer offer = manager_.tools(nullptr, 26);
  EXPECT_EQ(toJSON(offer.tools),
            R"([{"type":"function","function":{"name":"my_server__read-file","description":)"
            R"("[my server!] Reads a file.","parameters":{"type":"object","properties":{}}}},)"
            R"({"type":"function","function":{"name":"my_server__nothing","description":)"
            R"("[my server!]","parameters":{"type":"object","properties":{}}}},)"
            R"({"type":"function","function":{"name":"my_server__dup","description":)"
            R"("[my_server] second","parameters":{"type":"object","properties":{}}}}])");
  // Four tools are listed and one "dup" is hidden, which leaves three.
  ASSERT_EQ(offer.refs.size(), 3u);
  EXPECT_EQ(offer.refs["my_server__dup"].server->name(), "my_server");
  EXPECT_EQ(offer.refs["my_server__read-file"].tool.name, "read-file");
  EXPECT_EQ(offer.refs["my_server__read-file"].tool.readOnlyHint, true);

  // The filter sees configured names; a server it refuses offers nothing.
  offer = manager_.tools([](const std::string& s) { return s == "my_server"; }, 900);
  EXPECT_EQ(offer.refs.size(), 1u);
  auto called = offer.refs.begin()->second.server->Call(Context(), "echo", R"({"message":"hi"})");
  ASSERT_TRUE(called);
  EXPECT_EQ(called->text, "hi");
}

TEST_F(MCPManagerTest, DescriptionsOfSpaceOrCutCharactersStillEncode) {
  const std::string longText = std::string(10000, ' ') + "\n\t";
  const std::string cut = std::string(30, 'x') + "é" + std::string(20, 'y');  // é at bytes 30-31
  Json list = Json{{"tools", Json::array({Json{{"name", "blank"}, {"description", longText}},
                                          Json{{"name", "cut"}, {"description", cut}}})}};
  writeConfig(Json{{"s", fake({"--tools-result", toJSON(list)})}});
  manager_.reload();
  ASSERT_TRUE(waitStatus("s", "ready"));
  // "[s] " takes 4 bytes, so é sits at bytes 34 and 35 of the description. A limit of 35 keeps its
  // first byte alone, which must become U+FFFD for the text to stay valid.
  MCPToolOffer offer = manager_.tools(nullptr, 35);
  // Encoded and parsed again, since broken UTF-8 would show up there.
  auto decoded = parseJSON(toJSON(offer.tools));
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0]["function"]["description"], "[s]");
  EXPECT_EQ((*decoded)[1]["function"]["description"], "[s] " + std::string(30, 'x') + "\uFFFD…");
}

// Emptying the set waits for the reloads asked for before it and ends the starts under way:
// nothing of the old set runs on once it returns.
TEST_F(MCPManagerTest, ClearServersLeavesNoStartRunning) {
  // A delay of ten minutes: within the test, this start ends only if it is cut short.
  writeConfig(Json{{"slow", fake({"--init-delay-ms", "600000"})}});
  manager_.reloadInBackground();
  ASSERT_TRUE(waitUntil([&] { return pidsWith(marker_).size() == 1; }));
  // Asked for just before the clearing; if clearServers did not wait for it, it could fill the set
  // again.
  manager_.reloadInBackground();
  manager_.clearServers();
  // Not polled: the start has ended by the time clearServers returns.
  EXPECT_TRUE(pidsWith(marker_).empty());
  EXPECT_EQ(manager_.snapshot(), Json::array());
}

// Shutdown: every server's process ends, a start under way included, and later reloads do
// nothing.
TEST_F(MCPManagerTest, CloseEndsEveryServerAndLaterReloadsDoNothing) {
  // A marker of its own lets the starting server be told from the ready one.
  const std::string slowMarker = home_.outside("slow-marker");
  writeConfig(
      Json{{"ready", fake()},
           {"slow", Json{{"command", fakeMcp()},
                         {"args", {"--record", slowMarker, "--init-delay-ms", "600000"}}}}});
  manager_.reloadInBackground();
  ASSERT_TRUE(waitStatus("ready", "ready"));
  ASSERT_TRUE(waitUntil([&] { return pidsWith(slowMarker).size() == 1; }));
  manager_.close();
  EXPECT_TRUE(pidsWith(slowMarker).empty());  // its start was waited for
  // Polled, unlike the line above, as a ready server has no start to wait for.
  EXPECT_TRUE(waitUntil([&] { return pidsWith(marker_).empty(); }));
  EXPECT_EQ(manager_.list().size(), 2u);

  // A valid new entry, so that its absence below can only come from the reloads doing nothing.
  writeConfig(Json{{"late", fake()}});
  manager_.reload();
  manager_.reloadInBackground();
  EXPECT_TRUE(entry("late").is_null());
  EXPECT_EQ(manager_.list().size(), 2u);
}

TEST_F(MCPManagerTest, WaitSettledWaitsForStartingServers) {
  // Polls every 20 ms, so the 50 ms limit below allows more than one look while the server still
  // needs 600 ms.
  setMCPPaceForTest(MCPPace{.settlePoll = 20ms});
  writeConfig(Json{{"slow", fake({"--init-delay-ms", "600"})}});
  manager_.reload();
  // Not started yet counts as starting: the start is on its way.
  EXPECT_FALSE(manager_.waitSettled(Context(), 50ms));
  EXPECT_TRUE(manager_.waitSettled(Context(), 20s));
  EXPECT_EQ(status("slow"), "ready");
}

}  // namespace
}  // namespace tavrin
