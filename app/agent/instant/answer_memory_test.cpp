/*
 * Checks the word extraction, the similarity score and the answer memory kept in answers.json. The
 * memory tests work in the home directory of HomeTest, fill the file through rememberAnswer or by
 * writing it directly, and then look at the loaded entries, the raw file or both. Remembering and
 * forgetting write the file before they return, while a recall leaves its raised count to a
 * background thread. A test that depends on the file's content or time after a successful recall
 * therefore calls waitAnswerWritesForTest first.
 */
#include "agent/instant/answer_memory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/thread_start.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

// At 64 bytes it is over the 40-byte minimum, below which rememberAnswer stores nothing.
const std::string kAnswer = "Use a RemoteEvent and validate every request on the server side.";

// The bytes of é and ü are not word bytes, so "café" ends at "caf" and "über_cool-stuffs" splits
// into "ber", "cool" and "stuffs", which then loses its "s". In the "Hello" row, "42" and "x1"
// drop out because they have only 2 bytes.
TEST(AnswerWords, AsciiRunsWithoutStopWordsOrPluralS) {
  struct Case {
    const char* text;
    WordSet want;
  } cases[] = {
      {"wants", {"want"}},
      {"want", {}},
      {"games", {"game"}},
      {"class", {"class"}},
      {"apis", {"apis"}},
      {"café", {"caf"}},
      {"What is Roblox?", {"roblox"}},
      {"Hello, WORLD 42 x1 abc", {"abc", "hello", "world"}},
      {"the roblox GAMES and roblox game", {"game", "roblox"}},
      {"über_cool-stuffs", {"ber", "cool", "stuff"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words(c.text), c.want) << c.text;
  }
}

// The second row shares 2 words and its smaller set has 5, giving 0.4. The third shares 1 of 2,
// which counts as 0 and not 0.5. The same two-word minimum returns before the division when a set
// is empty.
TEST(AnswerWords, SimilarityNeedsTwoSharedWords) {
  struct Case {
    WordSet a, b;
    double want;
  } cases[] = {
      {{"obby", "roblox"}, {"beginner", "obby", "roblox", "tip"}, 1.0},
      {{"aa1", "bb1", "cc1", "dd1", "ee1"}, {"aa1", "bb1", "xx1", "xx2", "xx3", "xx4"}, 0.4},
      {{"aa1", "bb1"}, {"aa1", "cc1"}, 0},
      {{}, {"aa1", "bb1"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(similarity(c.a, c.b), c.want);
    EXPECT_DOUBLE_EQ(similarity(c.b, c.a), c.want);
  }
}

class AnswerMemoryTest : public HomeTest {
 protected:
  // A recall's write runs on a detached thread that looks up the file's path only when it wakes,
  // so it must finish here or it could run during the next test.
  void TearDown() override {
    waitAnswerWritesForTest();
    HomeTest::TearDown();
  }
  std::string file() const { return home("answers.json"); }
  // Shows the entries in memory, read again only if the file changed, so a raised count appears
  // here even before it is written. A failed load is reported and gives an empty list.
  std::vector<SavedAnswer> stored() {
    auto list = loadAnswers();
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<SavedAnswer>{};
  }
};

TEST_F(AnswerMemoryTest, StoresCompactJSONAndRecallsASimilarQuestion) {
  rememberAnswer("  How do I secure remote events in Roblox?  ", "  " + kAnswer + "\n", "boost",
                 "m1");
  // The two checks below leave out the value of "t", which is the time of storing.
  const std::string text = readText(file());
  EXPECT_TRUE(text.starts_with(R"([{"q":"How do I secure remote events in Roblox?","a":")" +
                               kAnswer + R"(","src":"boost","t":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"uses":0,"msg_id":"m1"}])")) << text;

  // The question reduces to "secure", "remote" and "event", all three among the stored question's
  // four words, so it scores 3 of 3.
  const std::string note = recallAnswer("secure my remote events please");
  EXPECT_EQ(note,
            "\n\nFrom your memory, a good past answer to a similar question (reuse what fits this "
            "question, fix anything that doesn't, never copy blindly):\nQ: How do I secure remote "
            "events in Roblox?\nA: " +
                kAnswer);
  // The recall counts, in the file too once its background write has run.
  waitAnswerWritesForTest();
  EXPECT_NE(readText(file()).find(R"("uses":1)"), std::string::npos);
  EXPECT_EQ(stored()[0].uses, 1);
}

TEST_F(AnswerMemoryTest, RecallNeedsSixtyPercentOfTheSmallerSet) {
  rememberAnswer("roblox obby", kAnswer, "liked", "");                                   // 2 words
  rememberAnswer("alpha1 bravo1 charlie1 delta1 echo1 foxtrot1", kAnswer, "liked", "");  // 6 words
  ASSERT_EQ(stored().size(), 2u);
  // 2 of 2 words: 1.0.
  EXPECT_NE(recallAnswer("best roblox obby tips for beginners").find("Q: roblox obby"),
            std::string::npos);
  // 2 of 5 against 6: 0.4.
  EXPECT_EQ(recallAnswer("alpha1 bravo1 golf1 hotel1 india1"), "");
  // One meaningful word: neither stored nor recalled.
  rememberAnswer("what is roblox?", kAnswer, "boost", "");
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(recallAnswer("what is roblox?"), "");
  // No file is written for a miss.
  waitAnswerWritesForTest();
  // Taken after the first recall's pending write has run; otherwise that write could change the
  // time and look like one caused by the miss.
  const auto before = std::filesystem::last_write_time(file());
  EXPECT_EQ(recallAnswer("nothing matching here"), "");
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
}

TEST_F(AnswerMemoryTest, OldestOfEqualMatchesIsRecalled) {
  rememberAnswer("roblox obby jump", kAnswer + " first", "boost", "m1");
  // Shares 2 of 3 words with the first question, about 0.67, so it is added beside it and replaces
  // nothing.
  rememberAnswer("roblox obby lava", kAnswer + " second", "boost", "m2");
  // Both entries score 2 of 2, and only a strictly higher score displaces an earlier candidate.
  EXPECT_TRUE(recallAnswer("roblox obby").ends_with(" first"));
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uses, 1);
  EXPECT_EQ(list[1].uses, 0);
}

TEST_F(AnswerMemoryTest, VerySimilarQuestionReplacesTheOldEntryAtTheEnd) {
  rememberAnswer("roblox obby lava jump", kAnswer + " one", "boost", "m1");
  rememberAnswer("python list sorting", kAnswer + " two", "boost", "m2");
  // Word order and punctuation do not count, so this scores 4 of 4 against "m1". That entry is
  // erased and the new one appended, which leaves "m2" in front; the position matters because the
  // size limit drops entries from the front.
  rememberAnswer("jump lava obby roblox!", kAnswer + " three", "liked", "m3");
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].msg_id, "m2");
  EXPECT_EQ(list[1].msg_id, "m3");
  EXPECT_EQ(list[1].src, "liked");
  // 3 of 4 shared (0.75) is not a replacement.
  rememberAnswer("roblox obby lava swim", kAnswer, "boost", "m4");
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(AnswerMemoryTest, LimitsAndCuts) {
  const std::string q = "roblox obby question";
  // The spaces are trimmed before the length is checked, so they do not lift the answer to 40
  // bytes.
  rememberAnswer(q, std::string(39, 'a') + "   ", "boost", "short");  // 39 bytes: out
  rememberAnswer("roblox obby " + std::string(1989, 'q'), kAnswer, "boost", "long");  // 2001: out
  EXPECT_FALSE(std::filesystem::exists(file()));
  rememberAnswer(q, std::string(40, 'a'), "boost", "forty");
  rememberAnswer("unity shader " + std::string(700, 'w'), std::string(3000, 'b'), "boost", "big");
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].a.size(), 40u);
  EXPECT_EQ(list[1].a, std::string(2400, 'b'));
  EXPECT_EQ(list[1].q.substr(0, 600), ("unity shader " + std::string(700, 'w')).substr(0, 600));
  // The question has 13 + 700 = 713 bytes, of which 600 are kept and 113 reported as cut. The
  // answer is cut without a marker.
  EXPECT_TRUE(list[1].q.ends_with("\n…[truncated 113 chars]")) << list[1].q;
}

TEST_F(AnswerMemoryTest, NewestFifteenHundredAreKept) {
  Json list = Json::array();
  // Seeds the file to exactly the limit with one write, where 1500 calls of rememberAnswer would
  // each rewrite the whole list. The entry added afterwards makes 1501, so number0 is dropped.
  for (int i = 0; i < 1500; ++i) {
    list.push_back({{"q", "question number" + std::to_string(i) + " topic" + std::to_string(i)},
                    {"a", kAnswer},
                    {"src", "boost"},
                    {"t", i},
                    {"uses", 0}});
  }
  writeText(file(), toJSON(list));
  rememberAnswer("roblox obby newest", kAnswer, "boost", "new");
  auto all = stored();
  ASSERT_EQ(all.size(), 1500u);
  EXPECT_EQ(all.front().q, "question number1 topic1");
  EXPECT_EQ(all.back().msg_id, "new");
}

TEST_F(AnswerMemoryTest, ForgetRemovesTheEntryOfThatMessage) {
  rememberAnswer("roblox obby lava", kAnswer, "liked", "m1");
  rememberAnswer("python list sorting", kAnswer, "liked", "m2");
  forgetAnswer("m1");
  auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].msg_id, "m2");
  const std::string before = readText(file());
  forgetAnswer("unknown");
  // Entries can be stored with an empty message id, so forgetAnswer returns early on an empty id
  // and does not match it against them.
  forgetAnswer("");
  EXPECT_EQ(readText(file()), before);
}

TEST_F(AnswerMemoryTest, BadFilesReadAsEmptyAndAreReplacedAtTheNextWrite) {
  struct Case {
    const char* name;
    std::string text;
    bool keptAsBroken;
  } cases[] = {
      {"garbage", "{{{ not json", true},
      {"object", R"({"q": "roblox obby lava", "a": "x"})", true},
      {"entries that are not answers", R"([1, "x", null, {"q": 5, "a": ["roblox obby lava"]}])",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's broken copy, which the directory scan below would otherwise find.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    writeText(file(), c.text);
    // A miss queues no write, so the bad file is still in place for rememberAnswer to copy aside
    // and replace.
    EXPECT_EQ(recallAnswer("roblox obby lava"), "");
    rememberAnswer("roblox obby lava", kAnswer, "boost", "m1");
    auto parsed = parseJSON(readText(file()));
    ASSERT_TRUE(parsed && parsed->is_array());
    const Json& last = parsed->back();
    EXPECT_EQ(last["msg_id"], "m1");
    bool broken = false;
    for (const auto& e : std::filesystem::directory_iterator(home_)) {
      if (e.path().filename().string().starts_with("answers.json.broken-")) {
        broken = true;
        EXPECT_EQ(readText(e.path().string()), c.text);
      }
    }
    EXPECT_EQ(broken, c.keptAsBroken);
  }
}

TEST_F(AnswerMemoryTest, SeesChangesMadeToTheFileByOthers) {
  rememberAnswer("roblox obby lava", kAnswer, "boost", "m1");
  EXPECT_NE(recallAnswer("roblox obby lava"), "");
  waitAnswerWritesForTest();
  // The new text differs in size from the file last written, so the next call reads it again. Its
  // answer has only 28 bytes: the 40-byte minimum applies when storing, not when reading.
  writeText(file(), R"([{"q":"python list sorting","a":"sorted() returns a new list.","src":)"
                    R"("liked","t":1,"uses":7}])");
  EXPECT_EQ(recallAnswer("roblox obby lava"), "");
  EXPECT_TRUE(recallAnswer("python list sorting").ends_with("A: sorted() returns a new list."));
  // The 7 read from the file plus this recall, whether or not the background write has run yet.
  EXPECT_EQ(stored()[0].uses, 8);
}

TEST_F(AnswerMemoryTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(startThread([t] {
      for (int i = 0; i < 5; ++i) {
        // Gives 20 different numbers (0 to 4, 10 to 14, 20 to 24, 30 to 34), so no two questions
        // share a word and none replaces another. Fewer than 20 entries at the end would mean that
        // a write was lost between threads.
        const std::string n = std::to_string(t * 10 + i);
        rememberAnswer("topic" + n + " subject" + n, kAnswer, "boost", "m" + n);
        recallAnswer("topic0 subject0");
      }
    }));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored().size(), 20u);
}

}  // namespace
}  // namespace tavrin
