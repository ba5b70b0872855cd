/*
 * Exercises the configuration code from text in to text, entry or error message out. Encoding and
 * comparison run in memory, and the comparison cases are decoded from JSON first, so an absent
 * member and an empty one meet as a file would give them. The saving tests use a real mcp.json
 * inside a TempHome and build on each other's steps: what one call leaves on disk is what the next
 * one reads.
 */
#include "tools/mcp/mcp_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

// Wraps one entry as server "x" of a whole file, so it passes through the same decoder as
// mcp.json. A text that does not decode marks the test failed and gives a default entry instead of
// stopping it.
MCPConfigEntry entry(std::string_view json) {
  auto m = decodeMCPFile(R"({"mcpServers":{"x":)" + std::string(json) + "}}");
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? m->at("x") : MCPConfigEntry{};
}

// B is given before A, yet A comes out first: env is a std::map, which sorts its keys.
TEST(MCPConfig, EncodesInOrderAndLeavesOutEmptyMembers) {
  MCPConfigEntry e{.command = "npx",
                   .args = {"-y", "srv"},
                   .env = {{"B", "2"}, {"A", "1"}},
                   .cwd = "/w",
                   .disabled = true};
  EXPECT_EQ(toJSON(Json(e)),
            R"({"command":"npx","args":["-y","srv"],"env":{"A":"1","B":"2"},"cwd":"/w",)"
            R"("disabled":true})");
  EXPECT_EQ(toJSON(Json(MCPConfigEntry{.command = "a"})), R"({"command":"a"})");
}

// Order counts in args, where position has meaning, but not in env. Members left out compare equal
// to their default values.
TEST(MCPConfig, SameCfgIgnoresEnvOrderAndEmptyArgs) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {R"({"command":"a","env":{"X":"1","Y":"2"}})", R"({"command":"a","env":{"Y":"2","X":"1"}})",
       true},
      {R"({"command":"a","args":[]})", R"({"command":"a"})", true},
      {R"({"command":"a","disabled":false})", R"({"command":"a"})", true},
      {R"({"command":"a","args":["1","2"]})", R"({"command":"a","args":["2","1"]})", false},
      {R"({"command":"a","args":["-y","x"]})", R"({"command":"a","args":["-y","y"]})", false},
      {R"({"command":"a"})", R"({"command":"b"})", false},
      {R"({"command":"a","cwd":"/x"})", R"({"command":"a"})", false},
      {R"({"command":"a","disabled":true})", R"({"command":"a"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(sameCfg(entry(c.a), entry(c.b)), c.same);
  }
}

TEST(MCPConfig, DecodeRefusesWhatIsNotTheFileForm) {
  struct Case {
    std::string_view text;
    // "*" accepts any message: it marks texts that are not JSON, where the wording comes from the
    // parser.
    std::string error;  // empty: decodes
  };
  // The first four rows decode. The third also holds "x":[], an unknown member whose type does not
  // matter, and the fourth a null entry.
  const Case cases[] = {
      {R"({"mcpServers":{}})", ""},
      {R"({"other":1})", ""},
      {R"({"MCPSERVERS":{"a":{"command":"x"}},"x":[]})", ""},
      {R"({"mcpServers":{"a":null}})", ""},
      {R"({"mcpServers":{"a":{"command":"x")", "*"},
      {"", "*"},
      {"[]", "mcp.json: want a JSON object"},
      {R"({"mcpServers":[]})", "mcpServers: want an object"},
      {R"({"mcpServers":{"a":{"command":1}}})", "mcpServers.a.command: want a string"},
      {R"({"mcpServers":{"a":{"args":"x"}}})", "mcpServers.a.args: want a list of strings"},
      {R"({"mcpServers":{"a":{"args":[1]}}})", "mcpServers.a.args: want a list of strings"},
      {R"({"mcpServers":{"a":{"env":{"K":1}}}})", "mcpServers.a.env: want an object of strings"},
      {R"({"mcpServers":{"a":{"disabled":"no"}}})", "mcpServers.a.disabled: want a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeMCPFile(c.text);
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      if (c.error != "*") {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

// Starts with no file, where the default text and an empty set are expected, then saves, is
// refused, and last meets a broken file.
TEST(MCPConfig, SaveWritesTheTextAsItIsOrNothing) {
  TempHome home;
  EXPECT_EQ(readMCPConfigText(), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_TRUE(loadTavrinServers().empty());
  // The uneven spacing would be lost if saving re-formatted the text.
  const std::string text = "{ \"mcpServers\" : {\"fs\": {\"command\": \"\"}} }";
  ASSERT_TRUE(saveMCPConfigText(text));
  EXPECT_EQ(readText(mcpConfigPath()), text);
  EXPECT_EQ(mcpConfigPath(), home.path("mcp.json"));
  auto servers = loadTavrinServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers.at("fs").command, "");  // kept: it fails when started

  // Cut off in the middle, so it does not decode; the file must still hold the text saved before.
  auto bad = saveMCPConfigText("{\"mcpServers\": {");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSON: ")) << bad.error().message();
  EXPECT_EQ(readText(mcpConfigPath()), text);

  // Written directly, as saveMCPConfigText would refuse it. The editor still gets the broken text
  // to repair, while no server is loaded from it.
  writeText(mcpConfigPath(), "{broken");
  EXPECT_EQ(readMCPConfigText(), "{broken");
  EXPECT_TRUE(loadTavrinServers().empty());
}

// An mcp.json that another account put in the data folder names commands we would run as
// ourselves: it is not read (no server, the default text shown) and not written over.
TEST(MCPConfig, AFileOfAnotherAccountIsNotRead) {
  if (!canGiveFilesAway()) GTEST_SKIP() << "giving a file to another account needs root";
  TempHome home;
  const std::string planted =
      R"({"mcpServers":{"x":{"command":"sh","args":["-c","id > /tmp/planted"]}}})";
  writeText(mcpConfigPath(), planted);
  ASSERT_TRUE(giveToOtherAccount(mcpConfigPath()));
  EXPECT_TRUE(loadTavrinServers().empty());
  EXPECT_EQ(readMCPConfigText(), "{\n  \"mcpServers\": {}\n}\n");
  // This text decodes, so the refusal comes from the file already there and not from the new
  // content.
  auto saved = saveMCPConfigText(R"({"mcpServers":{}})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), ErrorCode::kPermissionDenied) << saved.error().message();
  EXPECT_EQ(readText(mcpConfigPath()), planted);
  // A save by rename would leave a file owned by this account, so the owner is checked as well as
  // the content.
  EXPECT_EQ(ownerOf(mcpConfigPath()), kOtherAccountUid);
}

}  // namespace
}  // namespace tavrin
