/*
 * Checks how MCP servers are gathered from the configuration file and the extension folders, using
 * real files under a temporary home. SetUp points XDG_CONFIG_HOME there before a test calls a
 * loader, and the helpers write manifests and settings where the loaders look. The tests cover the
 * paths, the merge of both sources, malformed configuration files and files over the size cap.
 */
#include "tools/mcp/claude_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

class ClaudeServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = home_.outside("config");
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    claude_ = config_ + "/Claude";
  }
  // `id` is the folder's name and also the base name of the settings file, so both helpers need
  // the same one to describe one extension.
  void extension(const std::string& id, const std::string& manifest) {
    writeText(claude_ + "/Claude Extensions/" + id + "/manifest.json", manifest);
  }
  void settings(const std::string& id, const std::string& text) {
    writeText(claude_ + "/Claude Extensions Settings/" + id + ".json", text);
  }

  TempHome home_;
  std::string config_, claude_;
};

TEST_F(ClaudeServersTest, Locations) {
  EXPECT_EQ(claudeConfigPaths(), std::vector<std::string>{claude_ + "/claude_desktop_config.json"});
  EXPECT_EQ(claudeExtensionDirs(), std::vector<std::string>{claude_});
  ::unsetenv("XDG_CONFIG_HOME");
  // Without the variable the path falls back to .config below the home folder.
  EXPECT_EQ(claudeConfigPaths(),
            std::vector<std::string>{home_.dir() + "/.config/Claude/claude_desktop_config.json"});
  EXPECT_TRUE(loadClaudeServers().empty());  // nothing there
}

TEST_F(ClaudeServersTest, ReadsTheConfigurationAndEnabledExtensions) {
  // "empty" must be dropped for its empty command, "shared" is there to be replaced by an
  // extension, and the ${HOME} in "files" must stay unfilled.
  writeText(claude_ + "/claude_desktop_config.json", R"({
    "mcpServers": {
      "files": {"command": "npx", "args": ["-y", "fs"], "env": {"K": "${HOME}"}},
      "empty": {"command": ""},
      "shared": {"command": "from-file"}
    },
    "other": 1
  })");
  // Shared by several extensions. It mixes placeholders that can be filled with a user setting
  // that is never given and a name that is not known.
  const std::string m = R"("server": {"mcp_config": {"command": "node",
      "args": ["${__dirname}/index.js", "--port=${user_config.port}", "${user_config.absent}",
               "${other}"],
      "env": {"HOME_DIR": "${HOME}"}, "cwd": "${__dirname}"}})";
  extension("ant.dir.weather", R"({"name": "weather", "display_name": "Weather", )" + m + "}");
  // The port is a JSON number here and must arrive as text in "--port=8080".
  settings("ant.dir.weather", R"({"isEnabled": true, "userConfig": {"port": 8080}})");
  extension("b.off", R"({"name": "off", )" + m + "}");
  settings("b.off", R"({"isEnabled": false})");
  extension("c.nameless", "{" + m + "}");  // no settings file: enabled
  // An empty display_name falls through to the name, which is also that of an entry in the
  // configuration file.
  extension("d.named", R"({"name": "shared", "display_name": "", )" + m + "}");
  settings("d.named", "not json");  // counts as enabled, no user configuration
  // A manifest without a command adds no server, and neither does the broken one after it.
  extension("e.nocommand", R"({"name": "nocmd", "server": {"mcp_config": {"args": ["x"]}}})");
  extension("f.broken", "{broken");
  writeText(claude_ + "/Claude Extensions/g.nomanifest/readme.txt", "x");

  auto servers = loadClaudeServers();
  std::vector<std::string> names;
  for (const auto& [name, e] : servers) names.push_back(name);
  // The map sorts by bytes, so the capital "W" comes before the lower-case names.
  EXPECT_EQ(names, (std::vector<std::string>{"Weather", "c.nameless", "files", "shared"}));

  const std::string home = home_.dir();
  const MCPConfigEntry& w = servers["Weather"];
  const std::string dir = claude_ + "/Claude Extensions/ant.dir.weather";
  EXPECT_EQ(w.command, "node");
  EXPECT_EQ(w.args, (std::vector<std::string>{dir + "/index.js", "--port=8080",
                                              "${user_config.absent}", "${other}"}));
  EXPECT_EQ(w.env, (std::map<std::string, std::string>{{"HOME_DIR", home}}));
  EXPECT_EQ(w.cwd, "${__dirname}");  // the working folder is taken as written

  // No settings file means no port, and a placeholder without a value stays as written.
  EXPECT_EQ(servers["c.nameless"].args[1], "--port=${user_config.port}");
  EXPECT_EQ(servers["shared"].command, "node") << "the extension replaces the file's entry";
  EXPECT_EQ(toJSON(Json(servers["files"])),
            R"({"command":"npx","args":["-y","fs"],"env":{"K":"${HOME}"}})")
      << "configuration-file entries are taken as written";
}

TEST_F(ClaudeServersTest, ABrokenConfigurationFileContributesNothing) {
  // In turn: not JSON, not an object, a list in place of the server object, and a command that is
  // not a string.
  for (const char* text :
       {"{not json", "[]", R"({"mcpServers": []})", R"({"mcpServers": {"a": {"command": 1}}})"}) {
    SCOPED_TRACE(text);
    writeText(claude_ + "/claude_desktop_config.json", text);
    EXPECT_TRUE(loadClaudeServers().empty());
  }
}

// A file over 4 MiB (a configuration, a manifest or an extension's settings) is never read whole:
// it counts as missing. Each is padded with blanks, so its text would otherwise be valid.
TEST_F(ClaudeServersTest, FilesOverTheCapCountAsMissing) {
  // The blanks alone fill the cap of 4194304 bytes, so any text beside them goes over it.
  const std::string pad(4 << 20, ' ');
  const std::string m = R"("server": {"mcp_config": {"command": "node"}})";
  writeText(claude_ + "/claude_desktop_config.json",
            R"({"mcpServers": {"files": {"command": "npx"}}})" + pad);
  extension("a.big", R"({"name": "big", )" + m + "}" + pad);
  extension("b.off", R"({"name": "off", )" + m + "}");
  settings("b.off", R"({"isEnabled": false})" + pad);  // too big to read: enabled
  auto servers = loadClaudeServers();
  std::vector<std::string> names;
  for (const auto& [name, e] : servers) names.push_back(name);
  // "files" and "big" are gone with their oversized files; "off" is listed because the settings
  // that disable it were not read.
  EXPECT_EQ(names, std::vector<std::string>{"off"});
}

}  // namespace
}  // namespace tavrin
