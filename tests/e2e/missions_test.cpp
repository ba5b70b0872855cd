// A mission run by the real executable against the scripted model server: planned, its task done
// by a mission agent turn, then completed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "missions/agent_roles.h"
#include "tests/support/background_process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A file that is missing or can't be opened gives the same empty string as an empty one, so the
// waits below can poll for a port file before it has been created.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any old content. The temporary stream closes at the end of the statement, so the text
// is on hand for a process started next. The parent folder must already exist.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Opens a new connection for each request. A failed send or no answer within 60 s gives a default
// RawResponse, which callers see as a status or body that doesn't fit rather than as an error.
RawResponse call(int port, const std::string& method, const std::string& path,
                 const std::string& body = "") {
  RawConn conn(port);
  if (!conn.send(method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body)) {
    return {};
  }
  return conn.readResponse(false, 60s).value_or(RawResponse{});
}

TEST(MissionRun, AGoalIsPlannedDoneAndCompleted) {
  TempHome home;
  const std::string data = home.path("data");
  std::filesystem::create_directories(data);
  spit(data + "/settings.json", R"({"cloud_boost":"off","internet_tools":false})");
  // The raw string needs its own delimiter, js, because the text "Mission (autonomous work)"
  // contains a parenthesis followed by a quote, which would end a plain raw literal. Two replies
  // match "goal_complete": the first plans one task, and the repeating one after it declares the
  // goal complete with no further tasks.
  spit(home.path("script.json"), R"js({"replies":[
    {"match":{"body_contains":"Mission (autonomous work)"},
     "frames":[{"content":"Did it."},{"finish":"stop"}]},
    {"match":{"body_contains":"goal_complete"},
     "frames":[{"content":"{\"summary\":\"One step.\",\"goal_complete\":false,\"tasks\":[{\"title\":\"Write the haiku\",\"agent\":\"core\",\"instructions\":\"Write a haiku.\"}]}"}]},
    {"match":{"body_contains":"goal_complete"},"repeat":true,
     "frames":[{"content":"{\"summary\":\"Done.\",\"goal_complete\":true,\"tasks\":[]}"}]}]})js");

  BackgroundProcess fake(home.path(""));
  ASSERT_TRUE(fake.start(std::string(FAKE_ENGINE_EXE) + " --script " + home.path("script.json") +
                         " --port 0 --port-file " + home.path("fake.port") + " --record " +
                         home.path("requests.jsonl")));
  ASSERT_TRUE(waitUntil([&] { return !slurp(home.path("fake.port")).empty(); }));
  const std::string fakePort = slurp(home.path("fake.port"));

  std::filesystem::create_directories(home.path("tavrin"));
  BackgroundProcess program(home.path("tavrin"));
  // The port goes through std::stoi and back, so a line end in the port file can't split the shell
  // command.
  ASSERT_TRUE(program.start("TAVRIN_HOME=" + data + " TAVRIN_ENGINE_URL=http://127.0.0.1:" +
                            std::to_string(std::stoi(fakePort)) +
                            " TAVRIN_TEST_PACE=1 exec " TAVRIN_EXE " -headless -port 0"));
  ASSERT_TRUE(waitUntil([&] { return !slurp(data + "/tavrin.port").empty(); }, 60s));
  const int port = std::stoi(slurp(data + "/tavrin.port"));

  RawResponse made = call(port, "POST", "/api/missions", R"({"goal":"Write a haiku"})");
  ASSERT_EQ(made.status, 200) << made.body;

  Json mission;
  // Each poll that finds a mission overwrites `mission`, so the failure message shows the last
  // state seen and the checks below read the finished one. A failed call has no JSON to parse and
  // just leads to another poll.
  const bool done = waitUntil(
      [&] {
        auto j = parseJSON(call(port, "GET", "/api/missions").body);
        if (!j || !(*j)["missions"].is_array() || (*j)["missions"].empty()) return false;
        mission = (*j)["missions"][0];
        return mission["status"] == "done";
      },
      30s);
  ASSERT_TRUE(done) << toJSON(mission) << "\n" << program.output();
  // The closing plan's task list is empty, so the count stays at the one task from the first plan.
  ASSERT_EQ(mission["tasks"].size(), 1u);
  EXPECT_EQ(mission["tasks"][0]["status"], "done");
  EXPECT_EQ(mission["tasks"][0]["result"], "Did it.");
  std::string log;
  // The newline added to each entry lets the searches below check that their text ends a log line.
  for (const Json& l : mission["log"]) log += l["text"].get<std::string>() + "\n";
  // The model's words sit in the log's lines as isolates (U+2068 ... U+2069).
  EXPECT_NE(log.find("core agent started: \u2068Write the haiku\u2069\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("core agent finished: \u2068Write the haiku\u2069\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Mission complete: \u2068Done.\u2069\n"), std::string::npos) << log;

  // The mission turn's request: the core role and the mission brief in its system text.
  bool seen = false;
  std::istringstream lines(slurp(home.path("requests.jsonl")));
  std::string line;
  while (std::getline(lines, line)) {
    auto j = parseJSON(line);
    // Recorded requests without chat messages are passed over.
    if (!j || !j->contains("json") || !(*j)["json"].contains("messages")) continue;
    const Json& first = (*j)["json"]["messages"][0];
    if (!first.contains("content") || !first["content"].is_string()) continue;
    const std::string system = first["content"];
    if (system.find("## Mission (autonomous work)") == std::string::npos) continue;
    seen = true;
    EXPECT_NE(system.find(agentRolePrompt("core")), std::string::npos) << system;
  }
  // Without this the loop would pass even if no recorded request carried the mission brief.
  EXPECT_TRUE(seen);
  // The program stops first, so its model server is there for as long as it runs.
  program.stop();
  fake.stop();
}

}  // namespace
}  // namespace tavrin
