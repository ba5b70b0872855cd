/*
 * Runs the memory store against real files in a temporary data directory. The tests go through
 * loadMemory, addMemory and deleteMemory and then look at the list, at the bytes of memory.json,
 * or at both. The first group covers the rules for adding, deleting and the size of the list. The
 * later ones put damaged, unreadable or strange files in place and check what is reported, what is
 * kept and what stays untouched, and the last adds from several threads at once.
 */
#include "chat/memory_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "store/data_dir.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

class MemoryStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own data directory.
  TempHome home_;
  const std::string& home() const { return home_.dir(); }

  // The raw bytes of memory.json; the result is dereferenced unchecked, so call it only when the
  // file exists.
  std::string file() { return *readFile(home() + "/memory.json"); }
  static std::vector<std::string> texts() {
    std::vector<std::string> out;
    std::vector<MemoryItem> items = loadMemory().value();
    for (const auto& m : items) out.push_back(m.text);
    return out;
  }
};

TEST_F(MemoryStoreTest, AddTrimsAndStoresInFileFormat) {
  auto item = addMemory("  Likes Tea \n");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->text, "Likes Tea");
  EXPECT_EQ(item->id.size(), 16u);
  EXPECT_GT(item->created, 0);
  // Fixes the layout on disk: two-space indent, members in the order id, text, created, and no
  // newline at the end.
  EXPECT_EQ(file(), "[\n  {\n    \"id\": \"" + item->id + "\",\n    \"text\": \"Likes Tea\",\n" +
                        "    \"created\": " + std::to_string(item->created) + "\n  }\n]");
}

TEST_F(MemoryStoreTest, CaseVariantReturnsTheStoredItemAndWritesNothing) {
  auto first = addMemory("  Likes Tea ");
  ASSERT_TRUE(first.has_value());
  // The time is compared as well as the bytes, because a rewrite with the same contents would
  // leave the bytes equal.
  auto mtime = std::filesystem::last_write_time(home() + "/memory.json");
  std::string before = file();
  for (std::string variant : {"likes tea", "LIKES TEA", " likes TEA\t"}) {
    SCOPED_TRACE(variant);
    auto again = addMemory(variant);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->text, "Likes Tea");
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(std::filesystem::last_write_time(home() + "/memory.json"), mtime);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Likes Tea"}));
  // Unicode case folding, not just ASCII.
  ASSERT_TRUE(addMemory("Wohnt in der STRASSE").has_value());
  EXPECT_EQ(addMemory("wohnt in der straße")->text, "Wohnt in der STRASSE");
  EXPECT_EQ(texts().size(), 2u);
}

TEST_F(MemoryStoreTest, BlankTextAddsNothing) {
  // The last entry is a no-break space in UTF-8, so trimming has to know Unicode white space and
  // not just ASCII.
  for (std::string blank : {"", "   ", "\n\t", "\xC2\xA0"}) {
    SCOPED_TRACE(blank);
    auto r = addMemory(blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
  }
  // The blank text is refused before the store reads or writes, so not even an empty list is
  // created.
  EXPECT_FALSE(std::filesystem::exists(home() + "/memory.json"));
}

TEST_F(MemoryStoreTest, The201stItemDropsTheOldest) {
  // Adds fact 0 to fact 200, one more than the store holds, so fact 0 has to go.
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(addMemory("fact " + std::to_string(i)).has_value());
  auto items = loadMemory().value();
  ASSERT_EQ(items.size(), kMaxMemoryItems);
  EXPECT_EQ(items.front().text, "fact 1");
  EXPECT_EQ(items.back().text, "fact 200");
}

// The query is not trimmed, and the spaces in the table decide the result. "TEA " is found in
// "Hates TEA bags" but not in "Likes Tea", which ends right after the word; " tea" is found in
// both.
TEST_F(MemoryStoreTest, DeleteRules) {
  struct Case {
    std::string name;
    std::string query;  // "@0" stands for the id of the first item
    int removed;
    std::vector<std::string> left;
  } cases[] = {
      {"three bytes remove nothing", "tea", 0, {"Likes Tea", "Hates TEA bags", "Owns a cat"}},
      {"four bytes match in any case", "TEA ", 1, {"Likes Tea", "Owns a cat"}},
      {"four bytes match in any case", " tea", 2, {"Owns a cat"}},
      {"longer text", "likes", 1, {"Hates TEA bags", "Owns a cat"}},
      {"exact id", "@0", 1, {"Hates TEA bags", "Owns a cat"}},
      {"id in another case is not an id",
       "@0upper",
       0,
       {"Likes Tea", "Hates TEA bags", "Owns a cat"}},
      {"no match", "zebra", 0, {"Likes Tea", "Hates TEA bags", "Owns a cat"}},
      {"unicode lower-casing", "ÉCOLE", 0, {"Likes Tea", "Hates TEA bags", "Owns a cat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.query);
    // Every case starts from the same three items, whatever the one before it removed.
    std::filesystem::remove(home() + "/memory.json");
    auto first = addMemory("Likes Tea");
    ASSERT_TRUE(addMemory("Hates TEA bags").has_value());
    ASSERT_TRUE(addMemory("Owns a cat").has_value());
    std::string query = c.query;
    if (query == "@0") query = first->id;
    if (query == "@0upper") {
      // An upper-cased id no longer equals the stored one. It is long enough for the text search,
      // but no text contains it, so nothing may be removed.
      query = first->id;
      for (auto& ch : query) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (query == first->id) continue;  // an id of digits only has no other case
    }
    auto removed = deleteMemory(query);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(texts(), c.left);
  }
}

TEST_F(MemoryStoreTest, DeleteMatchesUnicodeLowerCase) {
  ASSERT_TRUE(addMemory("Goes to ÉCOLE daily").has_value());
  // The stored É and the typed é meet only if both sides are lower-cased as Unicode; an ASCII
  // conversion would leave É as it is.
  EXPECT_EQ(*deleteMemory("école"), 1);
}

TEST_F(MemoryStoreTest, EmptyListIsWrittenAsNull) {
  ASSERT_TRUE(addMemory("Likes Tea").has_value());
  EXPECT_EQ(*deleteMemory("likes"), 1);
  EXPECT_EQ(file(), "null");
  EXPECT_TRUE(loadMemory().value().empty());
  // A delete that matches nothing still rewrites the file.
  std::filesystem::remove(home() + "/memory.json");
  // The missing file reads as an empty list, and the delete then writes that list out, which
  // creates the file again.
  EXPECT_EQ(*deleteMemory("nothing"), 0);
  EXPECT_EQ(file(), "null");
}

// A list with entries that are not items is broken as a whole: reading the good entries alone
// would drop the others at the next write.
TEST_F(MemoryStoreTest, BrokenFileReadsAsEmptyAndIsReplaced) {
  for (std::string broken :
       {"{\"id\":", "{\"id\":\"x\"}", "42", "[1, \"two\", {\"text\":\"ok\"}]"}) {
    SCOPED_TRACE(broken);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // loadMemory opens the file.
    std::ofstream(home() + "/memory.json") << broken;
    auto items = loadMemory().value();
    ASSERT_EQ(items.size(), 0u);
    ASSERT_TRUE(addMemory("fresh").has_value());
    EXPECT_EQ(texts().back(), "fresh");
  }
}

// Only "no such file" reads as empty: a file that cannot be read must never be replaced by one
// holding just the new item.
TEST_F(MemoryStoreTest, UnreadableFileIsReportedAndNeverWrittenOver) {
  // 150 items stay under the cap of 200, so a lost item could not be put down to the dropping of
  // old ones.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(addMemory("fact " + std::to_string(i)).has_value());
  const std::string path = home() + "/memory.json";
  const std::string before = file();
  for (int err : {EIO, EACCES, EMFILE}) {
    SCOPED_TRACE(err);
    // Declared inside the loop so that it ends with each pass; the checks after the loop need to
    // read the file normally.
    FileFaultForTest fault(FileStep::kRead, path, err);
    auto added = addMemory("a new fact");
    ASSERT_FALSE(added.has_value());
    // rfind with position 0 tests for a prefix: the message names the store's step first, then the
    // path, and ends with a reason that is left open here.
    EXPECT_EQ(added.error().message().rfind("reading memory: reading " + path + ": ", 0), 0u)
        << added.error().message();
    EXPECT_FALSE(deleteMemory("fact 1").has_value());
    EXPECT_FALSE(loadMemory().has_value());
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(loadMemory().value().size(), 150u);
}

TEST_F(MemoryStoreTest, FileThatDoesNotDecodeIsKeptBeforeItIsReplaced) {
  const std::string path = home() + "/memory.json";
  for (std::string broken : {"[{\"id\":\"a\",\"text\":\"cut", "{\"id\":\"x\"}",
                             // Valid JSON of the wrong shape: facts as plain strings, or one
                             // entry among sound items that is not an item.
                             "[\"likes tea\", \"lives in Oslo\"]",
                             "[{\"id\":\"a\",\"text\":\"tea\",\"created\":1}, \"Oslo\"]"}) {
    SCOPED_TRACE(broken);
    // Clears the copies of the previous pass, so that the ones found below belong to this text
    // alone.
    for (const auto& e : std::filesystem::directory_iterator(home())) std::filesystem::remove(e);
    std::ofstream(path) << broken;
    ASSERT_TRUE(addMemory("fresh").has_value());
    EXPECT_EQ(texts(), std::vector<std::string>{"fresh"});
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("memory.json.broken-")) kept.push_back(*readFile(e.path().string()));
    }
    // Exactly one copy, holding the damaged text byte for byte.
    EXPECT_EQ(kept, std::vector<std::string>{broken});
    // Later writes replace a sound file without another copy.
    ASSERT_TRUE(addMemory("second").has_value());
    // The second add reads a file that decodes, so it must not make a copy and the count stays at
    // 1.
    int copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      copies += e.path().filename().string().starts_with("memory.json.broken-");
    }
    EXPECT_EQ(copies, 1);
  }
}

// Whatever stands where memory.json should be: no call blocks or reads it, each says why, and
// nothing is written over it (nor through a link).
TEST_F(MemoryStoreTest, StrangeFileIsReportedAndLeftAlone) {
  const std::string path = home() + "/memory.json";
  // Lies outside the data directory, so a write that followed a link would show up as a change to
  // this file.
  const std::string outside = home_.root().string() + "/outside.json";
  const std::string text = R"([{"id":"a","text":"outside","created":1}])";
  for (StrangeFile kind : allStrangeFiles()) {
    SCOPED_TRACE(strangeName(kind));
    // 16 << 20 is 16 MiB, the size above which the store refuses to read the file.
    ASSERT_TRUE(plantStrangeFile(kind, path, outside, text, 16 << 20));
    EXPECT_FALSE(loadMemory().has_value());  // a FIFO would block here for good
    EXPECT_FALSE(addMemory("a new fact").has_value());
    EXPECT_FALSE(deleteMemory("outside").has_value());
    EXPECT_TRUE(strangeFileUntouched(kind, path, outside, text, 16 << 20));
  }
}

// Four threads add 25 different facts each, 100 in all and below the cap. If the lock did not span
// both read and write, two adds could start from the same list and the final count would fall
// short.
TEST_F(MemoryStoreTest, ConcurrentAddsKeepEveryItem) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(addMemory(fmt::format("t{} fact {}", t, i)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(loadMemory().value().size(), 100u);
}

}  // namespace
}  // namespace tavrin
