/*
 * Checks listing, reading and writing on real files, the decoding of text bytes, and the table
 * rows. Most replies are compared whole, because their wording and numbering are what the model
 * works from. Two tests cover links: they fix the write target in a context first, change the
 * folder tree afterwards, and expect the write and the edit to be refused with the files behind
 * the link unchanged. Links that exist before the target is decided are expected to be followed.
 */
#include "tools/files/file_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/workspace_fixture.h"
#include "tools/files/edit_file.h"
#include "tools/files/paths.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class FileToolsTest : public WorkspaceTest {
 protected:
  // Runs a tool with a fresh Context, so no write target has been decided on and the tool settles
  // it during the call.
  static ToolOutcome call(ToolOutcome (*fn)(const Context&, const Args&), Json args) {
    return fn(Context(), Args(std::move(args)));
  }
  // Builds the expected lines with the number padded to 5 places, as the tool prints them; it fits
  // only texts whose line i reads "line i".
  static std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("{:5d}| line {}\n", i, i);
    return out;
  }
};

TEST(DecodeText, Table) {
  // Inputs with zero bytes are given with their length, since a plain literal would end at the
  // first one. The lone surrogate is followed by "x", which must survive: only the half pair turns
  // into U+FFFD, the bytes EF BF BD.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"utf-8 mark", "\xEF\xBB\xBFhi", "hi"},
      {"utf-16le", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf-16be", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"odd byte dropped", std::string("\xFF\xFEh\0i", 5), "h"},
      {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"lone surrogate", std::string("\xFF\xFE\x3D\xD8x\0", 6), "\xEF\xBF\xBDx"},
      {"mark alone", "\xFF\xFE", ""},
      {"one byte", "\xFF", "\xFF"},
      {"accented", std::string("\xFF\xFE\xE9\0", 4), "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeText(c.in), c.want);
  }
}

TEST_F(FileToolsTest, ListDir) {
  fs::create_directories(at("d/zeta"));
  fs::create_directories(at("d/Alpha"));
  writeText(at("d/b.txt"), std::string(2048, 'x'));
  writeText(at("d/A.md"), "");
  // The target does not exist, so the link cannot be followed; it must still be listed, with size
  // 0.
  fs::create_symlink(at("d/missing"), at("d/broken"));
  ToolOutcome r = call(toolListDir, {{"path", "d"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text,
            at("d") + "\n  Alpha/\n  zeta/\n  A.md  (0 KB)\n  b.txt  (2 KB)\n  broken  (0 KB)\n");

  fs::create_directories(at("empty"));
  r = call(toolListDir, {{"path", "empty"}});
  EXPECT_EQ(r.text, at("empty") + "\n  (empty)\n");

  // Without a path the workspace itself is listed.
  r = call(toolListDir, {});
  EXPECT_TRUE(r.text.starts_with(ws_ + "\n  d/\n  empty/\n")) << r.text;

  // The numbers are padded to three digits so that sorting by name is sorting by number: the 400
  // entries shown end at f399, and 405 - 400 = 5 remain.
  for (int i = 0; i < 405; ++i) writeText(at(fmt::format("many/f{:03d}", i)), "");
  r = call(toolListDir, {{"path", "many"}});
  EXPECT_TRUE(r.text.ends_with("  f399  (0 KB)\n… and 5 more\n"))
      << r.text.substr(r.text.size() - 80);

  r = call(toolListDir, {{"path", "nope"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: reading " + at("nope") + ": no such file or directory");
}

TEST_F(FileToolsTest, ReadFileLines) {
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += fmt::format("line {}\n", i);
  writeText(at("big.txt"), text);
  const std::string head = at("big.txt") + " (1000 lines)\n";
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"max_lines", 5000}}, head + numbered(1, 800) + "… 200 more lines (use start_line=801)\n"},
      {{{"max_lines", 0}}, head + numbered(1, 800) + "… 200 more lines (use start_line=801)\n"},
      {{{"start_line", "3"}, {"max_lines", 2}},
       head + numbered(3, 4) + "… 996 more lines (use start_line=5)\n"},
      {{{"start_line", -5}, {"max_lines", 1}},
       head + numbered(1, 1) + "… 999 more lines (use start_line=2)\n"},
      {{{"start_line", 999}, {"max_lines", 3000}}, head + numbered(999, 1000)},
      {{{"start_line", 5000}}, head},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    c.args["path"] = "big.txt";
    ToolOutcome r = call(toolReadFile, c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.want);
  }
}

TEST_F(FileToolsTest, ReadFileKinds) {
  // The lone CR between "b" and "c" does not end a line, so there are two lines and the CR stays
  // in the second.
  writeText(at("crlf.txt"), "a\r\nb\rc\r\n");
  EXPECT_EQ(call(toolReadFile, {{"path", "crlf.txt"}}).text,
            at("crlf.txt") + " (2 lines)\n    1| a\n    2| b\rc\n");
  // The zero bytes of the UTF-16 letters must not make this a binary file, which holds only if the
  // check comes after the decoding.
  writeText(at("u16.txt"), std::string("\xFF\xFEh\0i\0\n\0", 8));
  EXPECT_EQ(call(toolReadFile, {{"path", "u16.txt"}}).text,
            at("u16.txt") + " (1 lines)\n    1| hi\n");
  writeText(at("empty.txt"), "");
  EXPECT_EQ(call(toolReadFile, {{"path", "empty.txt"}}).text,
            at("empty.txt") + " (0 lines)\n");
  // The last line counts although no line feed ends it.
  writeText(at("open.txt"), "a\nb");
  EXPECT_EQ(call(toolReadFile, {{"path", "open.txt"}}).text,
            at("open.txt") + " (2 lines)\n    1| a\n    2| b\n");

  // Eight bytes with a zero among them; the length is given so that the literal does not stop
  // there.
  writeText(at("blob.bin"), std::string("PNG\0data", 8));
  ToolOutcome r = call(toolReadFile, {{"path", "blob.bin"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, at("blob.bin") + " is a binary file (0 KB).");

  fs::create_directories(at("folder/inner"));
  EXPECT_EQ(call(toolReadFile, {{"path", "folder"}}).text, at("folder") + "\n  inner/\n");

  { std::ofstream(at("huge.log")); }
  // One byte over the limit, reached without writing 20 MiB.
  fs::resize_file(at("huge.log"), (20 << 20) + 1);
  r = call(toolReadFile, {{"path", "huge.log"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: file is 20 MB — too large to read whole; use search_files");

  // An endless device: reading it to the end would never finish, so it must be refused by its
  // kind.
  r = call(toolReadFile, {{"path", "/dev/zero"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: /dev/zero is not a regular file");

  r = call(toolReadFile, {{"path", "missing.txt"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: reading " + at("missing.txt") + ": no such file or directory");

  // 2000 lines of 101 bytes, with 7 more each for the number, come to about 216000 bytes, well
  // over the limit of 120000.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += std::string(100, 'w') + "\n";
  writeText(at("wide.txt"), wide);
  r = call(toolReadFile, {{"path", "wide.txt"}, {"max_lines", 3000}});
  EXPECT_TRUE(r.ok);
  // Asserted, since substr below throws when the text is shorter than 120000 bytes.
  ASSERT_GT(r.text.size(), 120000u);
  EXPECT_TRUE(r.text.substr(120000).starts_with("\n…[truncated ")) << r.text.substr(120000);
}

TEST_F(FileToolsTest, WriteFile) {
  ToolOutcome r = call(toolWriteFile, {{"path", "a/b/c.txt"}, {"content", "x\ny\n"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "Wrote " + at("a/b/c.txt") + " (4 bytes, 2 lines).");
  EXPECT_EQ(readText(at("a/b/c.txt")), "x\ny\n");

  // Empty content is a valid request and empties the file; only a call that lacks the argument is
  // refused.
  r = call(toolWriteFile, {{"path", "a/b/c.txt"}, {"content", ""}});
  EXPECT_EQ(r.text, "Wrote " + at("a/b/c.txt") + " (0 bytes, 0 lines).");
  EXPECT_EQ(readText(at("a/b/c.txt")), "");
  r = call(toolWriteFile, {{"path", "a/b/c.txt"}, {"content", "x\ny"}});
  EXPECT_EQ(r.text, "Wrote " + at("a/b/c.txt") + " (3 bytes, 2 lines).");

  // A file stands where the folder is needed, so the folder cannot be made and the image goes to
  // the nearest folder that exists. The reply has to name the new path, and the file in the way
  // must be left alone.
  writeText(at("Projects/game/assets"), "not a folder");
  r = call(toolWriteFile, {{"path", "Projects/game/assets/logo.svg"}, {"content", "<svg/>"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "Wrote " + at("Projects/game/logo.svg") +
                        " (6 bytes, 1 lines). Linux wouldn't create the folder "
                        "Projects/game/assets (not a directory), so it was saved as "
                        "Projects/game/logo.svg instead — use that path from now on.");
  EXPECT_EQ(readText(at("Projects/game/assets")), "not a folder");

  // The same obstacle outside the workspace: there is no move to another folder here, the write
  // simply fails.
  std::string blocked = home_.outside("blocked");
  writeText(blocked, "x");
  r = call(toolWriteFile, {{"path", blocked + "/f.txt"}, {"content", "y"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: mkdir " + blocked +
                        ": not a directory — save it in a folder that exists (e.g. directly in "
                        "the project folder).");
}

// The write goes to the file decided on for the path; a link put there after the decision is
// refused, not followed.
TEST_F(FileToolsTest, WritesTheDecidedFileNeverALinkMadeAfter) {
  const std::string far = home_.outside("far.txt");
  writeText(far, "kept");
  // Fixes the target while notes.md does not exist yet; the link made on the next line comes too
  // late to be followed.
  const Context decided = withWriteTarget(Context(), "notes.md", at("notes.md"));
  fs::create_symlink(far, at("notes.md"));
  ToolOutcome r = toolWriteFile(decided, Args(Json{{"path", "notes.md"}, {"content", "x"}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: writing " + at("notes.md") + ": " + at("notes.md") +
                        " is a symbolic link");
  // "kept" is the text behind the link, so following it would find a match and change the far
  // file.
  r = toolEditFile(decided,
                   Args(Json{{"path", "notes.md"}, {"old_text", "kept"}, {"new_text", "lost"}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(readText(far), "kept");

  // Undecided, the link's target is the file: a link inside the workspace writes its target.
  fs::create_directories(at("real"));
  // The link's target is relative and is taken from the folder that holds the link, here the
  // workspace.
  fs::create_symlink("real/page.md", at("page.md"));
  r = call(toolWriteFile, {{"path", "page.md"}, {"content", "in"}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Wrote " + at("real/page.md") + " (2 bytes, 1 lines).");
  EXPECT_EQ(r.written, at("real/page.md"));
  EXPECT_EQ(readText(at("real/page.md")), "in");
  // The write goes through the link to its target; it must not put a plain file in the link's
  // place.
  EXPECT_TRUE(fs::is_symlink(at("page.md")));
  r = call(toolEditFile, {{"path", "page.md"}, {"old_text", "in"}, {"new_text", "out"}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.written, at("real/page.md"));
  EXPECT_EQ(readText(at("real/page.md")), "out");
}

// A folder of the decided file swapped for a link after the decision (by a process the model
// started, say) is refused, for a file inside the workspace and an approved one outside alike;
// nothing lands where the link points. A folder link made before the decision is followed.
TEST_F(FileToolsTest, AFolderSwappedForALinkAfterTheDecisionIsRefused) {
  const std::string far = home_.outside("far");
  fs::create_directories(far);
  // A write and an edit are each tried on a folder inside the workspace and on one outside it.
  // Cases that share a folder run one after the other, so the loop clears it first and tidies up
  // at its end.
  struct Case {
    std::string name, folder;  // the folder that is swapped
    bool edit;
  } cases[] = {
      {"write inside", at("Projects/site"), false},
      {"edit inside", at("Projects/site"), true},
      {"write outside", home_.outside("mine"), false},
      {"edit outside", home_.outside("mine"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.folder);
    fs::create_directories(c.folder);
    const std::string file = c.folder + "/page.html";
    writeText(file, "old");
    // Written again for each case, so that a change made through the link shows up in the case
    // that caused it.
    writeText(far + "/page.html", "far");
    // The target is decided while the folder is still a real one. It is then moved aside, not
    // deleted, so that the original page can be checked as well.
    const Context decided = withWriteTarget(Context(), file, file);
    fs::rename(c.folder, c.folder + "-moved");
    fs::create_symlink(far, c.folder);
    // The edit looks for "far", the text behind the link, so that it cannot fail merely for want
    // of a match; the refusal has to come from the write.
    Json args = c.edit ? Json{{"path", file}, {"old_text", "far"}, {"new_text", "new"}}
                       : Json{{"path", file}, {"content", "new"}};
    ToolOutcome r = c.edit ? toolEditFile(decided, Args(args)) : toolWriteFile(decided, Args(args));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "error: writing " + file + ": " + c.folder + " is a symbolic link");
    EXPECT_EQ(readText(far + "/page.html"), "far");
    EXPECT_EQ(readText(c.folder + "-moved/page.html"), "old");
    // Removes the link itself and leaves the folder it points to, which the next case needs.
    fs::remove(c.folder);
    fs::remove_all(c.folder + "-moved");
  }

  // The user's own link, there before the write was decided, is followed as before.
  fs::create_symlink(far, at("shortcut"));
  // No target was decided beforehand, so the link is resolved during this call and `written` names
  // the file in the far folder.
  ToolOutcome r = call(toolWriteFile, {{"path", "shortcut/page.html"}, {"content", "via"}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.written, far + "/page.html");
  EXPECT_EQ(readText(far + "/page.html"), "via");
}

TEST(FileTools, RowsInTableOrder) {
  std::vector<ToolDef> rows = fileTools();
  std::vector<std::string> names, risks;
  for (const ToolDef& t : rows) {
    names.push_back(t.name);
    risks.push_back(t.risk);
    EXPECT_TRUE(t.run) << t.name;
    // The parameters of each row must be a JSON schema of type object.
    EXPECT_EQ(t.params["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_dir", "read_file", "search_files", "write_file",
                                             "edit_file"}));
  EXPECT_EQ(risks, (std::vector<std::string>{"read", "read", "read", "write", "write"}));
  // Pins the whole schema of read_file as text, with its keys in alphabetical order, so that a
  // change in the wording or in the required list is noticed.
  EXPECT_EQ(
      toJSON(rows[1].params),
      R"j({"properties":{"max_lines":{"description":"Max lines (default 800)","type":"integer"},)j"
      R"j("path":{"description":"File path","type":"string"},"start_line":{"description":)j"
      R"j("First line to read (1-based, default 1)","type":"integer"}},"required":["path"],)j"
      R"j("type":"object"})j");
  // list_dir needs no argument, yet its schema still has the "required" key, with an empty list.
  EXPECT_EQ(toJSON(rows[0].params["required"]), "[]");
}

}  // namespace
}  // namespace tavrin
