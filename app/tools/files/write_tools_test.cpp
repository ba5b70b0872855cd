// The file-writing tools given part of a call: a key left out never changes the file; repaired
// fences and trailing commas still work. (Cut-off arguments never reach a tool: the tool executor
// refuses them.)
#include <gtest/gtest.h>

#include <string>

#include "tests/support/workspace_fixture.h"
#include "tools/files/edit_file.h"
#include "tools/files/file_tools.h"

namespace tavrin {
namespace {

class WriteToolsTest : public WorkspaceTest {
 protected:
  // Runs `tool` on the argument text as the model sent it.
  static ToolOutcome call(const std::string& tool, const std::string& raw) {
    auto args = parseArgs(raw);
    EXPECT_TRUE(args.has_value()) << raw;
    for (const ToolDef& t : fileTools()) {
      if (t.name == tool) return t.run(Context(), args ? *args : Args());
    }
    ADD_FAILURE() << "no row " << tool;
    return {};
  }
};

TEST_F(WriteToolsTest, AMissingKeyLeavesTheFileAlone) {
  struct Case {
    const char* tool;
    std::string raw;
    std::string reply;
  };
  const Case cases[] = {
      {"write_file", R"({"path":"notes.md"})", "error: content is missing"},
      {"write_file", R"({"path":"notes.md","content":null})", "error: content is missing"},
      {"edit_file", R"({"path":"notes.md","old_text":"keep me"})", "error: new_text is missing"},
      {"edit_file", R"({"path":"notes.md","new_text":"x"})", "error: old_text is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.raw);
    writeText(at("notes.md"), "keep me\nand me\n");
    ToolOutcome r = call(c.tool, c.raw);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.reply);
    EXPECT_EQ(readText(at("notes.md")), "keep me\nand me\n");
  }
}

TEST_F(WriteToolsTest, FencedCallsWithTrailingCommasStillWrite) {
  struct Case {
    const char* tool;
    std::string raw;
    std::string want;  // the file afterwards
  };
  const Case cases[] = {
      {"write_file", "```json\n{\"path\":\"notes.md\",\"content\":\"new\\n\",}\n```", "new\n"},
      {"write_file", R"(Here: {"path":"notes.md","content":""} done)", ""},
      {"edit_file", "{\"path\":\"notes.md\",\"old_text\":\"keep me\",\"new_text\":\"kept\",\n}",
       "kept\nand me\n"},
      {"edit_file", R"({"path":"notes.md","old_text":"and me\n","new_text":""})", "keep me\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.raw);
    writeText(at("notes.md"), "keep me\nand me\n");
    ToolOutcome r = call(c.tool, c.raw);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(readText(at("notes.md")), c.want);
  }
}

}  // namespace
}  // namespace tavrin
