/*
 * Drives the settings, MCP and folder routes over HTTP and then looks at what they left behind:
 * the answer, the settings in memory, the files on disk and the folder handed to the opener.
 * Settings and the MCP manager are process-wide, so each test starts from freshly loaded settings
 * in its own directory.
 */
#include "program/settings_routes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/store_io.h"
#include "store/settings.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The routes over a real loopback connection, each test in its own data directory, with a fake
// xdg-open first on PATH that notes the folder it was asked to open.
class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    loadSettings();
    opened_ = home_.outside("opened.txt");
    const std::string bin = home_.outside("bin");
    // Writes to a temporary name and renames it, so the waiting test finds either no file or a
    // complete one, never half a line.
    writeText(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" > '" + opened_ + ".tmp' && mv '" +
                                     opened_ + ".tmp' '" + opened_ + "'\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "")).c_str(), 1);

    // Started last, once the settings are loaded and PATH leads to the fake opener; the optional
    // member makes this late start possible.
    server_.emplace([](RouteGroup& g) {
      settingsRoutes(g);
      mcpRoutes(g);
    });
  }
  // Stops the server while home_ still exists, so no handler is at work when the directory goes.
  void TearDown() override { server_.reset(); }

  RawResponse call(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return server_->call(method, target, body);
  }
  Json post(const std::string& body, int status = 200) {
    auto r = call("POST", "/api/settings", body);
    EXPECT_EQ(r.status, status) << r.body;
    return parseJSON(r.body).value_or(Json());
  }
  Json storedFile() { return parseJSON(readText(settingsPath())).value_or(Json()); }
  // The opener is a process of its own and may finish after the HTTP answer, hence the wait; a
  // timeout gives "". The file is removed after reading so that the next call waits for a new one
  // instead of reading the old folder again.
  std::string openedFolder() {
    if (!waitUntil([&] { return fs::exists(opened_); })) return "";
    std::string s = readText(opened_);
    fs::remove(opened_);
    return s.substr(0, s.find('\n'));
  }

  TempHome home_;
  std::string opened_;
  std::optional<RouteServer> server_;
};

TEST_F(SettingsRoutesTest, SavedKeysStayProtectedKeysDoNotMoveWrongTypesAreSkipped) {
  updateSettings([](Settings& s) {
    s.setup_done = true;
    s.cloud_keys = {{"groq", "gsk-old"}, {"gemini", "gem-old"}};
    s.cloud_token = "account";
  });
  // "saved" is the mask the page was given, so groq keeps gsk-old; the empty gemini is deleted and
  // mistral is new. SETUP_DONE and Cloud_Token are protected however they are spelled, and vision
  // is skipped for its type while theme, after it, still applies.
  Json a = post(R"({"cloud_keys":{"groq":"saved","gemini":"","mistral":"k"},"SETUP_DONE":false,)"
                R"("Cloud_Token":"x","vision":"yes","theme":"light"})");
  EXPECT_EQ(toJSON(a["settings"]["cloud_keys"]), R"({"groq":"saved","mistral":"saved"})");
  EXPECT_EQ(a["settings"]["theme"], "light");
  EXPECT_EQ(a["settings"]["cloud_token"], "");
  EXPECT_EQ(a["restart_needed"], false);
  Json file = storedFile();
  EXPECT_EQ(file["setup_done"], true);
  EXPECT_EQ(file["vision"], true);
  EXPECT_EQ(file["cloud_token"], "account");
  EXPECT_EQ(toJSON(file["cloud_keys"]), R"({"groq":"gsk-old","mistral":"k"})");
}

TEST_F(SettingsRoutesTest, RestartNeededOnlyForEngineChangesAfterSetup) {
  struct Case {
    bool setupDone;
    std::string body;
    bool restart;
  };
  // The rows build on each other, as only setup_done is reset between them. The order of adapters
  // counts: a,b to b,a needs a restart, while sending b,a again changes nothing. In the last row
  // one key is protected and the other has the wrong type, so no engine setting moves.
  const Case cases[] = {
      {true, R"({"context_size":8192})", true},
      {false, R"({"context_size":4096})", false},
      {true, R"({"theme":"light"})", false},
      {true, R"({"adapters":["a.gguf","b.gguf"]})", true},
      {true, R"({"adapters":["b.gguf","a.gguf"]})", true},
      {true, R"({"adapters":["b.gguf","a.gguf"]})", false},
      {true, R"({"setup_done":false,"vision":"no"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    updateSettings([&](Settings& s) { s.setup_done = c.setupDone; });
    EXPECT_EQ(post(c.body)["restart_needed"], c.restart);
  }
}

TEST_F(SettingsRoutesTest, BodyThatIsNotAnObjectChangesNothing) {
  updateSettings([](Settings& s) { s.theme = "light"; });
  const std::string before = readText(settingsPath());
  // An empty body, an array, a bare string and an object cut short: both unreadable JSON and
  // readable JSON of the wrong shape must give a 400.
  for (const char* body : {"", "[1,2]", "\"theme\"", "{\"theme\":"}) {
    SCOPED_TRACE(body);
    Json a = post(body, 400);
    EXPECT_TRUE(a["error"].is_string());
  }
  EXPECT_EQ(readText(settingsPath()), before);
}

// A full disk: the answer says the save failed, and the settings in use are still the saved ones
// (a restart brings back exactly what the program shows).
TEST_F(SettingsRoutesTest, SaveTheDiskRefusesAnswers500AndChangesNothing) {
  post(R"({"user_name":"Ada"})");
  const std::string before = readText(settingsPath());
  // A full disk can show itself at the write or only at the sync, so both steps are made to fail
  // in turn.
  for (WriteStep step : {WriteStep::kWrite, WriteStep::kSync}) {
    SCOPED_TRACE(step == WriteStep::kWrite ? "write" : "fsync");
    WriteFaultForTest fault(step, settingsPath(), ENOSPC);
    Json a = post(R"({"user_name":"Bob"})", 500);
    EXPECT_EQ(a["error"],
              "saving settings: writing " + settingsPath() + ": no space left on device");
    EXPECT_EQ(getSettings().user_name, "Ada");
    EXPECT_EQ(readText(settingsPath()), before);
  }
}

TEST_F(SettingsRoutesTest, WorkspaceFolderIsCreatedOnEverySave) {
  const std::string ws = home_.outside("my ws/deep");
  post(R"({"workspace":")" + ws + R"("})");
  EXPECT_TRUE(fs::is_directory(ws));
  fs::remove_all(home_.outside("my ws"));
  // This body does not mention the workspace; the folder comes back because the handler creates
  // the one named in the saved settings.
  post(R"({"theme":"dark"})");
  EXPECT_TRUE(fs::is_directory(ws));
}

TEST_F(SettingsRoutesTest, McpConfigReadsDefaultSavesValidTextOnly) {
  auto r = call("GET", "/api/mcp/config");
  EXPECT_EQ(r.status, 200);
  Json got = parseJSON(r.body).value();
  EXPECT_EQ(got["json"], "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(got["path"], home_.path("mcp.json"));

  const std::string text =
      "{\"mcpServers\": {\"fs\": {\"command\": \"true\", \"args\": [\"-y\"]}}}";
  r = call("POST", "/api/mcp/config", Json{{"JSON", text}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(readText(home_.path("mcp.json")), text);

  // Text cut short, a wrong outer type, a wrong type for mcpServers and a wrong type for args are
  // each refused, and the check after the loop shows that the good file survived them.
  for (const std::string& bad :
       {std::string("{\"mcpServers\": {"), std::string("[]"), std::string("{\"mcpServers\":[]}"),
        std::string("{\"mcpServers\":{\"a\":{\"args\":\"x\"}}}"), std::string()}) {
    SCOPED_TRACE(bad);
    // The last one sends no JSON member at all.
    r = call("POST", "/api/mcp/config",
             bad.empty() ? std::string("{}") : Json{{"json", bad}}.dump());
    EXPECT_EQ(r.status, 400);
    Json e = parseJSON(r.body).value();
    EXPECT_TRUE(e["error"].get<std::string>().starts_with("invalid JSON: ")) << r.body;
  }
  EXPECT_EQ(readText(home_.path("mcp.json")), text);
  r = call("GET", "/api/mcp/config");
  EXPECT_EQ(parseJSON(r.body).value()["json"], text);
  EXPECT_EQ(call("POST", "/api/mcp/reload").body, "{\"ok\":true}\n");
  // The manager outlives this test, so the server configured here must not stay in its list.
  mcpManager().clearServers();
}

TEST_F(SettingsRoutesTest, OpenFolderOpensTheChosenFolder) {
  const std::string ws = home_.outside("ws");
  updateSettings([&](Settings& s) { s.workspace = ws; });
  struct Case {
    std::string body, folder;
  };
  // The second row spells the member in lower case and still selects logs. An unknown name and an
  // empty body both open the workspace.
  const Case cases[] = {
      {R"({"Which":"data"})", home_.dir()},
      {R"({"which":"logs"})", home_.path("logs")},
      {R"({"Which":"adapters"})", home_.path("adapters")},
      {R"({"Which":"other"})", ws},
      {"", ws},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/api/open-folder", c.body);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(openedFolder(), c.folder);
    EXPECT_TRUE(fs::is_directory(c.folder));
  }
}

}  // namespace
}  // namespace tavrin
