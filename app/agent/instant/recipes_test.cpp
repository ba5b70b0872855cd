/*
 * Tests the recipe code from stems and parsing up to a whole turn, mostly against a made-up book
 * of twenty recipes whose word weights can be worked out by hand. The matching tests share one
 * parsed fixture book, while two streaming tests edit a copy of its recipes and parse that.
 * InstantRecipeTest stores a chat in a temporary home and compares the events, the stored chat and
 * the chat in memory. The last test runs the agent loop with the shipped book and a scripted model
 * server.
 */
#include "agent/instant/recipes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "agent/turn/turn.h"
#include "base/log.h"
#include "chat/store.h"
#include "tests/support/scripted_turn_test.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_events.h"

namespace tavrin {
namespace {

TEST(RecipeStem, Table) {
  struct Case {
    const char* word;
    const char* stem;
  };
  // The edge cases: "pies" is too short for the rule that turns "ies" into "y" and just loses its
  // "s", "bus" and "this" keep theirs through the "us" and "is" exceptions, and "coded" ends as
  // "cod", the stem that "code" gets too.
  const Case cases[] = {
      {"save", "sav"},    {"saved", "sav"},   {"saving", "sav"},
      {"saves", "sav"},   {"running", "run"}, {"properties", "property"},
      {"does", "doe"},    {"class", "class"}, {"bus", "bus"},
      {"this", "this"},   {"hopping", "hop"}, {"jumped", "jump"},
      {"pies", "pie"},    {"ran", "ran"},     {"coded", "cod"},
      {"filled", "fill"},
  };
  for (const Case& c : cases) EXPECT_EQ(stemWord(c.word), c.stem) << c.word;
}

TEST(RecipeTerms, DropsFillersStopWordsAndRepeats) {
  EXPECT_EQ(recipeTerms("How do I make a Roblox game that SAVES coins? saving Coins please"),
            (std::vector<std::string>{"sav", "coin"}));
  // A joined name stays whole beside its last part, so a question can match on either; the single
  // letter falls to the length rule.
  EXPECT_EQ(recipeTerms("GetAsync x"), (std::vector<std::string>{"getasync", "async"}));
  EXPECT_TRUE(recipeTerms("how do i make a roblox game please").empty());
}

TEST(RecipeBookParse, MalformedPartsAreSkippedTheRestKept) {
  // The two good parts differ in form: the first has CR LF line ends and a separator with trailing
  // blanks, the last has blank lines around it. The part with the blank answer shrinks to two
  // lines when trimmed and is refused for that.
  const std::string text =
      "# The book\nsome header text\n---\n"
      "### Q: first zebra\r\nkeys: alpha beta\r\nThe answer.\r\n---  \t\n"
      "keys: no question\nanswer\n---\n"
      "### Q no colon\nkeys: x\nanswer\n---\n"
      "### Q: empty answer\nkeys: y\n   \n---\t\n"
      "### Q: no keys\nanswer here\nmore\n---\n"
      "\n\n### Q: second zebra\nkeys: gamma\nLine one\n\nLine two\n\n";
  RecipeBook book = parseRecipeBook(text);
  ASSERT_EQ(book.list.size(), 2u);
  EXPECT_EQ(book.list[0].Q, "first zebra");
  EXPECT_EQ(book.list[0].A, "The answer.");
  EXPECT_EQ(book.list[1].Q, "second zebra");
  EXPECT_EQ(book.list[1].A, "Line one\n\nLine two");
  EXPECT_TRUE(book.list[0].terms.contains("alpha"));
  EXPECT_FALSE(book.list[0].text.contains("alpha"));
  EXPECT_TRUE(book.list[0].text.contains("answer"));
  EXPECT_EQ(book.df.at("zebra"), 2);
  EXPECT_EQ(book.df.at("gamma"), 1);
}

// Twenty recipes with words of their own, so a word's weight is ln(21) (one recipe), ln(11) (two)
// and ln(20/3 + 1) for a word of none.
struct FixtureRecipe {
  std::string q, keys, a;
};

std::string recipesBookText(const std::vector<FixtureRecipe>& rs) {
  // The opening line stands before the first separator, forms a part without recipe shape and is
  // skipped, so it doesn't shift the indexes the tests use.
  std::string out = "A fixture book.\n";
  for (const FixtureRecipe& r : rs) {
    out += "---\n### Q: " + r.q + "\nkeys: " + r.keys + "\n" + r.a + "\n";
  }
  return out;
}

// Order and sizes matter. The lemon and pear pairs are twins that tie, quince is one byte over the
// note limit and walnut exactly on it, and tests address entries 2, 5 and 7 by index. Reusing a
// word in another question or key line changes the weights that the expectations are built on.
std::vector<FixtureRecipe> fixture() {
  std::vector<FixtureRecipe> rs = {
      {"zebra", "", "Answer about zebras."},
      {"apple banana", "", "Apple and banana answer."},
      {"cherry grape", "melon kiwi", "Cherry, grape and melon here."},
      {"lemon lime", "peach", "Lemon lime peach."},
      {"lemon lime", "peach", "Lemon lime peach again."},
      {"quince", "", std::string(5201, 'q')},
      {"walnut", "", std::string(5200, 'w')},
      {"pear plum", "", "Pear plum."},
      {"pear plum", "", "Pear plum too."},
  };
  // Fills up to twenty with names that end in a letter from j to t, so each adds a word of its own
  // and none of the weights above move.
  for (int i = static_cast<int>(rs.size()); i < 20; ++i) {
    std::string w = "filler" + std::string(1, static_cast<char>('a' + i));
    rs.push_back({w, "", "Nothing else."});
  }
  return rs;
}

const RecipeBook& fixtureBook() {
  static const RecipeBook book = parseRecipeBook(recipesBookText(fixture()));
  return book;
}

const double kOne = std::log(21.0);
const double kTwo = std::log(11.0);
const double kNone = std::log(20.0 / 3 + 1);

TEST(RecipeMatch, ScoresHitsCoverageAndRunnerUp) {
  const RecipeBook& book = fixtureBook();
  ASSERT_EQ(book.list.size(), 20u);
  // Three terms remain once the filler is dropped: zebra and apple score 3.04 each in different
  // recipes and the unknown word weighs 2.04, so the best covers 3.04 / 8.13 = 0.37.
  RecipeMatch m = book.match("roblox zebra apple qwertyx");
  ASSERT_TRUE(m.best.recipe);
  EXPECT_EQ(m.best.recipe->Q, "zebra");  // equal scores: the earlier recipe stays ahead
  EXPECT_EQ(m.second.recipe->Q, "apple banana");
  EXPECT_EQ(m.best.hits, 1);
  EXPECT_NEAR(m.best.score, kOne, 1e-9);
  EXPECT_NEAR(m.best.coverage, kOne / (2 * kOne + kNone), 1e-9);

  m = book.match("pear plum");
  // Two words held by two recipes each give 2 x 2.40 = 4.80. The twins tie, so the earlier one at
  // index 7 wins.
  EXPECT_NEAR(m.best.score, 2 * kTwo, 1e-9);
  EXPECT_EQ(m.best.recipe, &book.list[7]);

  EXPECT_FALSE(book.match("how do i make a roblox game please").best.recipe);
  EXPECT_FALSE(book.match("nothing matches here").best.recipe);
  EXPECT_FALSE(RecipeBook{}.match("zebra").best.recipe);
}

TEST(RecipeMatch, SameWordsInAnotherOrderOrWithOtherFillersMatchTheSame) {
  const RecipeBook& book = fixtureBook();
  RecipeMatch a = book.match("how do I make a roblox cherry grape melon");
  RecipeMatch b = book.match("melon, grape and cherry in my roblox game please");
  EXPECT_EQ(a.best.recipe, b.best.recipe);
  // Exact equality of doubles holds here because the three words have the same weight, so any
  // order of adding gives the same sum.
  EXPECT_EQ(a.best.score, b.best.score);
  EXPECT_EQ(a.best.coverage, b.best.coverage);
  EXPECT_EQ(a.second.recipe, b.second.recipe);
}

TEST(RecipeMatch, InstantAndNoteThresholds) {
  const RecipeBook& book = fixtureBook();
  Chat chat;
  struct Case {
    const char* text;
    bool instant;
    bool note;
  };
  // Zebra with one unknown word covers 3.04 / 5.08 = 0.60, with two 0.43. Apple and banana reach
  // 6.09; one unknown word brings their coverage to 0.75 and three to just under 0.50, where only
  // the rule for two hits and a score of 6 still gives a note. Cherry, grape and melon with an
  // unknown word cover 9.13 / 11.17 = 0.82. Kiwi is a key word that the question and answer lack.
  // The lemon twins tie at 7.19, a margin of 0.
  const Case cases[] = {
      // One hit: never instant; a note at coverage >= 0.5 and score >= 2.5.
      {"roblox zebra", false, true},
      {"roblox zebra qwertyx", false, true},
      {"roblox zebra qwertyx plughx", false, false},
      // Two hits of weight ln(21): score 6.09, instant at coverage >= 0.95 only.
      {"roblox apple banana", true, true},
      {"roblox apple banana qwertyx", false, true},
      // Two hits under a score of 6: no instant answer.
      {"roblox pear plum", false, true},
      // Two hits at a score of 6 and more: a note even at a low coverage.
      {"roblox apple banana qwertyx plughx xyzzyx", false, true},
      // Three hits: coverage 0.85 is enough.
      {"roblox cherry grape melon", true, true},
      {"roblox cherry grape melon qwertyx", false, true},
      // A word the best recipe's question and answer lack.
      {"roblox cherry grape melon kiwi", false, true},
      // A margin under 1.
      {"roblox lemon lime peach", false, true},
  };
  for (const Case& c : cases) {
    RecipeMatch m = book.match(c.text);
    EXPECT_EQ(instantOK(c.text, m), c.instant) << c.text;
    EXPECT_EQ(!recipeNote(book, chat, c.text).empty(), c.note) << c.text;
  }
}

TEST(RecipeNote, CarriesTheRecipeAndSkipsLongAnswers) {
  const RecipeBook& book = fixtureBook();
  Chat chat;
  EXPECT_EQ(
      recipeNote(book, chat, "roblox zebra"),
      "\n\nTavrin's verified Roblox recipe for this kind of request (correct, secure, current "
      "APIs). Build your answer from it: keep its structure and safety checks, rename "
      "everything to the user's own names and values (their currency, items, prices), and "
      "leave out parts they don't need. Write the finished code once, then stop.\n### zebra\n"
      "Answer about zebras.");
  EXPECT_EQ(recipeNote(book, chat, "roblox walnut").size() > 5200, true);
  EXPECT_EQ(recipeNote(book, chat, "roblox quince"), "");
  // The match is built by hand because a one-word question could never reach three hits. It shows
  // that the length limit on notes doesn't bind instant answers.
  EXPECT_TRUE(instantOK(
      "roblox quince",
      RecipeMatch{.best = {.recipe = &book.list[5], .hits = 3, .score = 9, .coverage = 1}}));
  EXPECT_EQ(recipeNote(book, chat, "zebra"), "");  // not about Roblox
}

Message recipeMsg(std::string role, std::string content) {
  return Message{.role = std::move(role), .content = std::move(content)};
}

TEST(RecipeContext, LuaFenceAmongTheLastTenMessagesCounts) {
  // With 9 plain messages after it, the fenced one is the tenth counted back and still seen; with
  // 10 it is the eleventh. The tool messages hold fences too, so the test would fail if they were
  // searched or used up places.
  for (int older : {9, 10}) {
    Chat chat;
    chat.messages.push_back(recipeMsg("user", "fix\n```lua\nprint(1)\n```"));
    for (int i = 0; i < older; ++i) {
      chat.messages.push_back(recipeMsg(i % 2 ? "user" : "assistant", "plain words"));
      chat.messages.push_back(recipeMsg("tool", "```lua\n```"));
    }
    EXPECT_EQ(robloxContext(chat, "and now the door?"), older == 9) << older;
  }
  Chat chat;
  EXPECT_TRUE(robloxContext(chat, "a ProximityPrompt on my door"));
  EXPECT_TRUE(robloxContext(chat, "instance.new for parts"));
  // Both words contain a cue but run on past it, so the word boundary refuses them.
  EXPECT_FALSE(robloxContext(chat, "robloxian humanoids"));
  // 5994 + 5 = 5999 bytes fit the 6000 searched. With 5996 the text has 6001 bytes and the cut
  // leaves "obb", while the fence further down is found beyond that limit.
  chat.messages.push_back(recipeMsg("user", std::string(5994, 'x') + " obby"));
  EXPECT_TRUE(robloxContext(chat, "next"));
  chat.messages.back().content = std::string(5996, 'x') + " obby";
  EXPECT_FALSE(robloxContext(chat, "next"));
  chat.messages.back().content = std::string(100000, 'x') + "```lua";
  EXPECT_TRUE(robloxContext(chat, "next"));
}

TEST(RecipePieces, SixtyFourBytesThenToTheNextBreak) {
  std::string answer;
  for (int i = 0; i < 60; ++i) answer += i % 7 ? "word " : "line\n";
  // This run is longer than 64 bytes and has no break, so it must arrive whole inside the last
  // piece.
  answer += std::string(100, 'z');
  std::vector<std::string_view> pieces = recipePieces(answer);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    joined += pieces[i];
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), 64u);
      char next = pieces[i + 1][0];
      EXPECT_TRUE(next == ' ' || next == '\n') << i;
      EXPECT_EQ(pieces[i].substr(64).find_first_of(" \n"), std::string_view::npos) << i;
    }
  }
  EXPECT_EQ(joined, answer);
  EXPECT_TRUE(pieces.back().ends_with(std::string(100, 'z')));
  EXPECT_TRUE(recipePieces("").empty());
  EXPECT_EQ(recipePieces("short"), (std::vector<std::string_view>{"short"}));
}

// instantRecipe on a stored chat in a temporary home.
class InstantRecipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeText(home_.path("logs/tavrin.log"), "");
    setLogFile(home_.path("logs/tavrin.log"));
  }
  // Lets go of the log file before home_ is destroyed, which happens after TearDown.
  void TearDown() override { setLogFile(""); }

  // The chat has to be stored because instantRecipe saves through updateChat. EXPECT is used since
  // a fatal ASSERT can't stand in a function that returns a value.
  Chat storedChat(const std::string& text, std::vector<std::string> images = {}) {
    Chat chat;
    chat.id = newID();
    chat.title = "t";
    chat.messages.push_back(
        Message{.id = newID(), .role = "user", .content = text, .images = std::move(images)});
    EXPECT_TRUE(saveChat(chat));
    return chat;
  }

  std::shared_ptr<Turn> turnFor(const Chat& chat, TurnOptions o = {}) {
    o.chatID = chat.id;
    return std::make_shared<Turn>(withCancel(Context::background()), o);
  }

  static bool noPause(const Context& ctx) { return !ctx.done(); }

  TempHome home_;
};

TEST_F(InstantRecipeTest, StreamsSavesAndLogsTheAnswer) {
  const std::string q = "  how do i make roblox cherry grape melon??  \n";
  Chat chat = storedChat(q);
  auto turn = turnFor(chat);
  ASSERT_TRUE(instantRecipe(fixtureBook(), *turn, chat, noPause));
  std::vector<Json> ev = queuedEvents(*turn);
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front()["type"], "assistant_start");
  EXPECT_EQ(ev.back()["type"], "stats");
  const std::string id = ev.front()["id"];
  std::string joined;
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["type"], "content");
    EXPECT_EQ(ev[i]["id"], id);
    joined += ev[i]["delta"].get<std::string>();
  }
  // 41 bytes once the outer blanks are gone, so the closing line is the one at index 1.
  const size_t len = std::string("how do i make roblox cherry grape melon??").size();
  const std::string want =
      "Cherry, grape and melon here.\n\n" + std::string(recipeClosers()[len % 4]);
  EXPECT_EQ(joined, want);
  EXPECT_EQ(ev.back()["stats"]["brain"], "recipe");
  EXPECT_TRUE(ev.back()["stats"]["seconds"].is_number_float());

  auto stored = loadChat(chat.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->messages.size(), 2u);
  EXPECT_EQ(stored->messages[1].id, id);
  EXPECT_EQ(stored->messages[1].role, "assistant");
  EXPECT_EQ(stored->messages[1].content, want);
  EXPECT_EQ(stored->messages[1].stats.at("brain"), "recipe");
  EXPECT_EQ(chat.messages.size(), 2u);
  EXPECT_NE(readText(home_.path("logs/tavrin.log")).find("[recipe] instant answer: cherry grape"),
            std::string::npos);
}

TEST_F(InstantRecipeTest, TheCloserFollowsTheTrimmedLength) {
  const std::string base = "roblox cherry grape melon";  // 25 bytes
  for (size_t len : {40, 41, 42, 43}) {
    // Question marks add length but no terms, and the outer space and tab don't count, so lengths
    // 40 to 43 give indexes 0 to 3.
    Chat chat = storedChat(" " + base + std::string(len - base.size(), '?') + "\t");
    auto turn = turnFor(chat);
    ASSERT_TRUE(instantRecipe(fixtureBook(), *turn, chat, noPause));
    EXPECT_TRUE(chat.messages.back().content.ends_with(recipeClosers()[len - 40])) << len;
  }
}

TEST_F(InstantRecipeTest, LongAnswerStreamsInPiecesEndingBeforeABreak) {
  std::vector<FixtureRecipe> rs = fixture();
  std::string a;
  for (int i = 0; i < 80; ++i) a += i % 9 ? "cherry " : "grape\n";
  // The text still holds the three words of the question, which instantOK looks for, and at 556
  // bytes it needs several pieces.
  rs[2].a = a + "melon";
  RecipeBook book = parseRecipeBook(recipesBookText(rs));
  Chat chat = storedChat("roblox cherry grape melon");
  auto turn = turnFor(chat);
  ASSERT_TRUE(instantRecipe(book, *turn, chat, noPause));
  std::vector<Json> content = eventsOfType(queuedEvents(*turn), "content");
  ASSERT_GT(content.size(), 5u);
  for (size_t i = 0; i + 1 < content.size(); ++i) {
    const std::string piece = content[i]["delta"];
    const std::string next = content[i + 1]["delta"];
    EXPECT_GE(piece.size(), 64u);
    EXPECT_TRUE(next[0] == ' ' || next[0] == '\n');
  }
}

TEST_F(InstantRecipeTest, StopPartWaySavesNothing) {
  std::vector<FixtureRecipe> rs = fixture();
  // The breaks are placed so that the first piece ends at byte 420 and the second at 821, leaving
  // a third unsent when the pause cancels the turn after the second.
  rs[2].a = "Cherry grape melon. " + std::string(400, 'a') + " " + std::string(400, 'b') + " end";
  RecipeBook book = parseRecipeBook(recipesBookText(rs));
  Chat chat = storedChat("roblox cherry grape melon");
  auto turn = turnFor(chat);
  int pieces = 0;
  auto pause = [&](const Context& ctx) {
    if (++pieces == 2) turn->cancel();
    return !ctx.done();
  };
  ASSERT_TRUE(instantRecipe(book, *turn, chat, pause));
  std::vector<Json> ev = queuedEvents(*turn);
  EXPECT_EQ(eventTypes(ev), (std::vector<std::string>{"assistant_start", "content", "content"}));
  auto stored = loadChat(chat.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.size(), 1u);
  EXPECT_EQ(chat.messages.size(), 1u);
}

TEST_F(InstantRecipeTest, RejectionsGoToTheModelWithoutEvents) {
  const std::string good = "roblox cherry grape melon";
  struct Case {
    const char* name;
    std::string text;
    TurnOptions options;
    bool secondUser = false;
    bool image = false;
    std::string chatSource;
  };
  // 25 bytes and 195 question marks make the longest text still accepted; one more is refused
  // below.
  std::string at220 = good + std::string(220 - good.size(), '?');
  const Case cases[] = {
      {"second user message", good, {}, true},
      {"picture", good, {}, false, true},
      {"221 bytes", at220 + "?", {}},
      {"fence", good + " ```", {}},
      {"two line breaks", "roblox cherry\ngrape\nmelon", {}},
      {"regenerate", good, {.regen = true}},
      {"mission turn", good, {.source = "mission"}},
      {"mission chat", good, {}, false, false, "mission"},
      {"role", good, {.role = "builder"}},
      {"extra", good, {}},
      {"stop words only", "how do i make a roblox game please", {}},
      {"word the recipe lacks", good + " kiwi", {}},
      {"no roblox word", "cherry grape melon", {}},
      {"emoji", good + " 🍒", {}},
      {"other script", good + " вишня", {}},
      {"invalid utf-8", good + " \xff\xfe", {}},
  };
  for (const Case& c : cases) {
    Chat chat = storedChat(
        c.text, c.image ? std::vector<std::string>{"a.png"} : std::vector<std::string>{});
    // Changes only the chat in memory, which is what instantRecipe inspects before it answers.
    if (c.secondUser) chat.messages.push_back(recipeMsg("user", good));
    chat.source = c.chatSource;
    auto turn = turnFor(chat, c.options);
    if (std::string(c.name) == "extra") turn->extra = "Be brief.";
    EXPECT_FALSE(instantRecipe(fixtureBook(), *turn, chat, noPause)) << c.name;
    // No event may have gone out, or the model's answer would follow on one already begun.
    EXPECT_TRUE(queuedEvents(*turn).empty()) << c.name;
  }
  // 220 bytes, one line break and curly quotes can still be answered.
  for (const std::string& text : {at220, std::string("roblox cherry\ngrape melon"),
                                  std::string("roblox \u201ccherry grape\u201d melon \u2014 ok")}) {
    Chat chat = storedChat(text);
    auto turn = turnFor(chat);
    EXPECT_TRUE(instantRecipe(fixtureBook(), *turn, chat, noPause)) << text;
  }
}

// The agent loop with the recipe book, against the scripted model server.
using RecipeLoopTest = ScriptedTurnTest;

TEST_F(RecipeLoopTest, FirstQuestionAnsweredAtOnceThenTheNoteRidesToTheModel) {
  auto first = startTurn({.text = "how do I make a double jump in roblox"});
  ASSERT_TRUE(first) << first.error().message();
  std::vector<Json> events = readAllEvents(*first->turn);
  std::vector<std::string> types = eventTypes(events);
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types.front(), "assistant_start");
  EXPECT_EQ(types[types.size() - 2], "stats");
  EXPECT_EQ(types.back(), "done");
  EXPECT_GT(eventsOfType(events, "content").size(), 3u);
  // The model server got no request, so the answer came from the book alone. The closing done
  // event comes from the loop, not from instantRecipe.
  EXPECT_TRUE(fake_.requests().empty());
  const std::string chatID = first->chat.id;
  auto chat = loadChat(chatID);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].stats.at("brain"), "recipe");
  EXPECT_NE(chat->messages[1].content.find("JumpRequest"), std::string::npos);

  script(
      R"({"replies": [{"frames": [{"content": "Sure."}, {"finish": "stop"}, {"timings": true}]}]})");
  // The second user message rules out an instant answer. This text names no Roblox word, so the
  // context comes from the earlier messages, which hold "roblox" and a Lua fence.
  auto second = startTurn({.chat_id = chatID, .text = "and a sprint when holding shift?"});
  ASSERT_TRUE(second) << second.error().message();
  readAllEvents(*second->turn);
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string sent = reqs[0].json()["messages"].back()["content"];
  EXPECT_NE(sent.find("Tavrin's verified Roblox recipe"), std::string::npos) << sent;
  EXPECT_NE(sent.find("### How do I make a sprint"), std::string::npos) << sent;
  chat = loadChat(chatID);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->messages.back().stats.at("recipe"), true);
}

}  // namespace
}  // namespace tavrin
