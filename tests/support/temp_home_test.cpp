// TempHome: the work a test starts in its home ends with the home, so none of it writes into the
// home the environment is put back to.
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "runtime/setup/usage.h"
#include "store/settings.h"
#include "tests/support/proc_status.h"
#include "tests/support/wait.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {
namespace {

TEST(TempHome, WorkStartedInTheHomeEndsBeforeTheEnvironmentIsPutBack) {
  TempHome outer;  // stands for the owner's home
  const std::string marker = outer.outside("mcp-marker");
  {
    TempHome inner;
    initSettings();
    // An MCP server whose handshake never comes: its start is under way as the home goes.
    const Json server = {{"command", std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_mcp"},
                         {"args", {"--record", marker, "--init-delay-ms", "600000"}}};
    writeText(mcpConfigPath(), toJSON(Json{{"mcpServers", {{"slow", server}}}}));
    mcpManager().reloadInBackground();
    ASSERT_TRUE(waitUntil([&] { return pidsWithCommandLine(marker).size() == 1; }));
    mcpManager().reloadInBackground();
    // A reply counted, its save due in an hour.
    setUsagePaceForTest({.saveDelay = std::chrono::hours(1)});
    recordUsage("model", "", "", {{"tokens", Json(3)}}, 0);
  }
  EXPECT_TRUE(pidsWithCommandLine(marker).empty());
  EXPECT_TRUE(mcpManager().list().empty());
  // Nothing is left to be saved into the home in use now.
  flushUsage();
  EXPECT_FALSE(std::filesystem::exists(outer.path("usage.json")));
}

}  // namespace
}  // namespace tavrin
