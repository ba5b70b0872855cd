// The MCP client against two published MCP servers run with Node (installed into
// tests/support/mcp by scripts/setup).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/process.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"
#include "tools/mcp/mcp_server.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::string serverScript(const std::string& package) {
  return std::string(TAVRIN_TEST_SOURCE_DIR) +
         "/tests/support/mcp/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
}

// Each test gets a fresh fixture with its own temporary home. A failed ASSERT in SetUp ends it,
// and the test body is then skipped.
class MCPRealPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.outside("config").c_str(), 1);
    // Must follow the XDG_CONFIG_HOME change, so that a config path derived from it falls in the
    // temporary home.
    initSettings();
    for (const char* p : {"server-everything", "server-filesystem"}) {
      ASSERT_TRUE(std::filesystem::exists(serverScript(p)))
          << serverScript(p) << " is missing: run scripts/setup";
    }
    ASSERT_FALSE(findExecutable("node").empty()) << "node is missing: run scripts/setup";
  }
  // Only builds the server object; the test calls start(). The script path comes first because
  // node passes whatever follows it to the script.
  std::shared_ptr<MCPServer> node(const std::string& package, std::vector<std::string> args = {}) {
    MCPConfigEntry cfg{.command = "node", .args = {serverScript(package)}};
    cfg.args.insert(cfg.args.end(), args.begin(), args.end());
    return MCPServer::create(package, "tavrin", cfg);
  }
  TempHome home_;
};

TEST_F(MCPRealPeersTest, EverythingServer) {
  auto s = node("server-everything");
  // start() returns after the handshake and the tool listing, so the status needs no polling.
  ASSERT_TRUE(s->start()) << s->info().error;
  EXPECT_EQ(s->status(), "ready");

  auto echo = s->Call(Context(), "echo", R"({"message":"hi"})");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text, "Echo: hi");
  EXPECT_TRUE(echo->ok);

  auto image = s->Call(Context(), "get-tiny-image", "{}");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_NE(image->text.find("[image returned: image/png]"), std::string::npos) << image->text;

  // A long operation stopped after a second gives up at once; the server goes on serving.
  auto [ctx, cancel] = withCancel(Context());
  // The init-capture gives the lambda its own copy of the structured binding ctx.
  auto longRun = std::async(std::launch::async, [&, ctx = ctx] {
    return s->Call(ctx, "trigger-long-running-operation", R"({"duration":30,"steps":30})");
  });
  // A timeout here shows that the call is still waiting for its reply when it is cancelled.
  ASSERT_EQ(longRun.wait_for(1s), std::future_status::timeout);
  const auto stopped = std::chrono::steady_clock::now();
  // Wakes the wait in requestOn, which drops the reply slot, sends "notifications/cancelled" and
  // returns the context's error. A late reply then finds no slot and is ignored.
  cancel();
  auto r = longRun.get();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  RecordProperty("cancel_return_ms", std::to_string(took.count()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  auto after = s->Call(Context(), "echo", R"({"message":"still here"})");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->text, "Echo: still here");
}

TEST_F(MCPRealPeersTest, FilesystemServerTakesTheWorkspaceAsItsRoot) {
  // The space and "%" check that the path reaches the server intact, as it must come back
  // literally in the answer.
  const std::string ws = home_.outside("Tavrin 100% Workspace");
  // Set before the start, because handleLine reads the workspace when the server sends
  // "roots/list".
  updateSettings([&](Settings& st) { st.workspace = ws; });
  std::filesystem::create_directories(ws);
  const std::string decoy = home_.outside("decoy");
  std::filesystem::create_directories(decoy);
  // The decoy is passed as a command-line directory; the expected text omits it, so the test
  // passes only once the workspace root has replaced it.
  auto s = node("server-filesystem", {decoy});
  ASSERT_TRUE(s->start()) << s->info().error;

  // The server asks for our roots after the handshake and then allows exactly them.
  const std::string want = "Allowed directories:\n" + std::filesystem::canonical(ws).string();
  std::string text;
  // Polled because the reader thread answers "roots/list" independently of start(), so early calls
  // may still list the decoy. The last text or error is kept for the failure message.
  EXPECT_TRUE(waitUntil([&] {
    auto r = s->Call(Context(), "list_allowed_directories", "{}");
    text = r ? r->text : r.error().message();
    return text == want;
  })) << text;
}

}  // namespace
}  // namespace tavrin
