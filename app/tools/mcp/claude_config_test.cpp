#include "tools/mcp/claude_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

TEST(ClaudeConfig, FillsPlaceholders) {
  const PlaceholderValues v{"/ext/one", "/home/u",
                            Json::parse(R"({"port":8080,"name":"srv","ratio":0.5,"on":true,)"
                                        R"("list":[1,"a"],"obj":{"b":1},"none":null,)"
                                        R"("nested":"${user_config.port}","":"empty key"})")};
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"${__dirname}/server.js", "/ext/one/server.js"},
      {"${HOME}/.cache", "/home/u/.cache"},
      {"--port=${user_config.port}", "--port=8080"},
      {"${user_config.name}:${user_config.ratio}:${user_config.on}", "srv:0.5:true"},
      {"${user_config.list} ${user_config.obj} ${user_config.none}", R"([1,"a"] {"b":1} null)"},
      {"${user_config.missing}", "${user_config.missing}"},
      {"${other} ${home}", "${other} ${home}"},
      {"${user_config.nested}", "${user_config.port}"},  // inserted as is, never expanded again
      {"${user_config.}", "empty key"},
      {"a ${HOME", "a ${HOME"},      // no closing brace
      {"${}${HOME}", "${}/home/u"},  // "${}" names nothing
      {"${a${HOME}", "${a${HOME}"},  // the inner text runs to the first "}"
      {"$HOME {HOME} $${HOME}}", "$HOME {HOME} $/home/u}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fillPlaceholders(c.in, v), c.want);
  }
  EXPECT_EQ(fillPlaceholders("${HOME}/x", {"/d", "", Json::object()}), "/x");
}

TEST(ClaudeConfig, PlainNumbers) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {"8080", "8080"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"8080.0", "8080"},
      {"0.5", "0.5"},
      {"-1.25", "-1.25"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678.0", "123456789012345680"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-0.00012", "-0.00012"},
      {"3.14159", "3.14159"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(plainNumber(Json::parse(c.json)), c.want);
  }
}

class ClaudeServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = home_.outside("config");
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    claude_ = config_ + "/Claude";
  }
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
  EXPECT_EQ(claudeConfigPaths(),
            std::vector<std::string>{home_.dir() + "/.config/Claude/claude_desktop_config.json"});
  EXPECT_TRUE(loadClaudeServers().empty());  // nothing there
}

TEST_F(ClaudeServersTest, ReadsTheConfigurationAndEnabledExtensions) {
  writeText(claude_ + "/claude_desktop_config.json", R"({
    "mcpServers": {
      "files": {"command": "npx", "args": ["-y", "fs"], "env": {"K": "${HOME}"}},
      "empty": {"command": ""},
      "shared": {"command": "from-file"}
    },
    "other": 1
  })");
  const std::string m = R"("server": {"mcp_config": {"command": "node",
      "args": ["${__dirname}/index.js", "--port=${user_config.port}", "${user_config.absent}",
               "${other}"],
      "env": {"HOME_DIR": "${HOME}"}, "cwd": "${__dirname}"}})";
  extension("ant.dir.weather", R"({"name": "weather", "display_name": "Weather", )" + m + "}");
  settings("ant.dir.weather", R"({"isEnabled": true, "userConfig": {"port": 8080}})");
  extension("b.off", R"({"name": "off", )" + m + "}");
  settings("b.off", R"({"isEnabled": false})");
  extension("c.nameless", "{" + m + "}");  // no settings file: enabled
  extension("d.named", R"({"name": "shared", "display_name": "", )" + m + "}");
  settings("d.named", "not json");  // counts as enabled, no user configuration
  extension("e.nocommand", R"({"name": "nocmd", "server": {"mcp_config": {"args": ["x"]}}})");
  extension("f.broken", "{broken");
  writeText(claude_ + "/Claude Extensions/g.nomanifest/readme.txt", "x");

  auto servers = loadClaudeServers();
  std::vector<std::string> names;
  for (const auto& [name, e] : servers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Weather", "c.nameless", "files", "shared"}));

  const std::string home = home_.dir();
  const MCPConfigEntry& w = servers["Weather"];
  const std::string dir = claude_ + "/Claude Extensions/ant.dir.weather";
  EXPECT_EQ(w.command, "node");
  EXPECT_EQ(w.args, (std::vector<std::string>{dir + "/index.js", "--port=8080",
                                              "${user_config.absent}", "${other}"}));
  EXPECT_EQ(w.env, (std::map<std::string, std::string>{{"HOME_DIR", home}}));
  EXPECT_EQ(w.cwd, "${__dirname}");  // the working folder is taken as written

  EXPECT_EQ(servers["c.nameless"].args[1], "--port=${user_config.port}");
  EXPECT_EQ(servers["shared"].command, "node") << "the extension replaces the file's entry";
  EXPECT_EQ(toJSON(Json(servers["files"])),
            R"({"command":"npx","args":["-y","fs"],"env":{"K":"${HOME}"}})")
      << "configuration-file entries are taken as written";
}

TEST_F(ClaudeServersTest, ABrokenConfigurationFileContributesNothing) {
  for (const char* text :
       {"{not json", "[]", R"({"mcpServers": []})", R"({"mcpServers": {"a": {"command": 1}}})"}) {
    SCOPED_TRACE(text);
    writeText(claude_ + "/claude_desktop_config.json", text);
    EXPECT_TRUE(loadClaudeServers().empty());
  }
}

}  // namespace
}  // namespace tavrin
