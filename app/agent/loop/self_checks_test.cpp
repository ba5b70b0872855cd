/*
 * Drives checkAnswer with hand-built facts and checks the Correction it returns and the flags it
 * leaves behind. Each case starts from a fresh Scene, which owns the chat, the tool calls and the
 * canned results, and hands out facts and seams that point back into it. Because the checks run in
 * a fixed order and the first retry returns, a case has to keep the earlier checks quiet to reach
 * the one it is about. Many cases call checkAnswer again with the same flags, since those flags
 * are what limits a check to one firing per turn.
 */
#include "agent/loop/self_checks.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Stored in the scene's chat as an earlier assistant message, so giving it as the new answer is
// what makes the repeat checks fire.
const std::string kSaid = "Here is the complete plan for your shop, step by step.";

// Must outlive the facts and seams it hands out: they hold pointers to its members or capture
// `this`. A change to `calls`, `problems`, `fixes` or `luau` is therefore seen by facts and seams
// made earlier. With the defaults, `problems` and `luau` are empty, so the unfinished-files and
// Luau checks stay silent until a test fills them.
struct Scene {
  Chat chat;
  std::map<std::string, std::string> problems;
  std::vector<ToolCall> calls;
  std::vector<std::string> fixes;
  std::vector<std::string> luau;
  std::vector<std::string> reviewed;  // the answers sent to the review
  std::vector<std::string> notices;   // sent at once
  bool work = true;

  Scene() {
    chat.messages.push_back({.id = "u0", .role = "user", .content = "plan my shop"});
    chat.messages.push_back({.id = "a0", .role = "assistant", .content = kSaid});
    chat.messages.push_back({.id = "u1", .role = "user", .content = "make the button blue"});
  }

  // The stubs ignore the text they are asked about and return what the scene holds at the time of
  // the call. Only the review and notice stubs record their input, which lets a test count the
  // reviews and tell a notice sent at once from the one in the Correction.
  CheckSeams seams() {
    return {.codeProblems = [this](std::string_view) { return luau; },
            .workTurn = [this](const std::string&) { return work; },
            .review =
                [this](const std::string&, const std::string& a) {
                  reviewed.push_back(a);
                  return fixes;
                },
            .notice = [this](const std::string& t) { notices.push_back(t); }};
  }
  // With the default of zero tool runs the claim check is live, because `haveTools` is true. Tests
  // about other checks mostly pass 1 or more to keep it out of the way.
  TurnFacts turn(int toolRuns = 0, int trim = 0) {
    return {.chat = &chat,
            .lastUserText = "make the button blue",
            .olderGeneration = false,
            .haveTools = true,
            .toolRuns = toolRuns,
            .trim = trim,
            .problems = &problems};
  }
  // Leaves `cloud` false, so the final review is skipped unless a test sets `cloud` and
  // `brainName` itself. An empty `calls` makes the answer a final one; filling it turns the same
  // text into a tool step.
  AnswerFacts answer(std::string content, std::string finish = "stop") {
    return {.content = std::move(content), .toolCalls = &calls, .finish = std::move(finish)};
  }
};

// No tool has run here and tools are available, so the claim check does look at this text; it
// passes because the sentence claims no change.
TEST(CheckAnswer, KeepsAPlainAnswer) {
  Scene s;
  CorrectionFlags flags;
  Correction c = checkAnswer(flags, s.turn(), s.answer("Blue is a calm colour."), s.seams());
  EXPECT_FALSE(c.retry);
  EXPECT_EQ(c.instruction, "");
  EXPECT_TRUE(s.reviewed.empty());
}

// The limit of two comes from the trim level the caller passes in, not from a flag: levels 0 and 1
// retry, level 2 does not.
TEST(CheckAnswer, LengthStopRetriesTwiceWithHarderTrimming) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<ToolCall> calls;
    int trim;
    bool want;
  };
  // A length stop alone is not enough to retry: half a sentence or fully decoded calls are kept.
  // One cut call among several condemns the whole answer, as with c2 after a sound c1. The fenced
  // call is kept although it needs repair, because nothing in it was left open.
  const Case cases[] = {
      {"blank answer", "  ", {}, 0, true},
      {"blank answer at trim 1", "", {}, 1, true},
      {"blank answer at trim 2", "", {}, 2, false},
      {"an answer with text", "Half a sentence", {}, 0, false},
      {"arguments that do not parse", "", {{"c1", "write_file", "[oops"}}, 0, true},
      {"whole calls", "", {{"c1", "write_file", R"({"path":"a.txt"})"}}, 0, false},
      {"arguments cut inside a text",
       "",
       {{"c1", "read_file", R"({"path":"a.txt"})"},
        {"c2", "write_file", R"({"path":"a.txt","content":"half a fi)"}},
       0,
       true},
      {"arguments cut after a comma", "", {{"c1", "write_file", R"({"path":"a.txt",)"}}, 0, true},
      {"a fenced call with a trailing comma",
       "",
       {{"c1", "write_file", "```json\n{\"path\":\"a.txt\",\"content\":\"x\",}\n```"}},
       0,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene s;
    s.calls = k.calls;
    CorrectionFlags flags;
    Correction c = checkAnswer(flags, s.turn(1, k.trim), s.answer(k.content, "length"), s.seams());
    EXPECT_EQ(c.retry, k.want);
    EXPECT_EQ(c.raiseTrim, k.want);
    EXPECT_EQ(c.notice, k.want ? "Memory was full — tidied up and retrying…" : "");
    EXPECT_EQ(c.instruction, "");
  }
}

TEST(CheckAnswer, ABlankFinalAnswerIsAskedForOnce) {
  struct Case {
    const char* name;
    std::string content;
    std::string finish;
    std::vector<ToolCall> calls;
    bool want;
  };
  const Case cases[] = {
      {"thinking only, finish stop", "", "stop", {}, true},
      {"white space only", " \n ", "stop", {}, true},
      {"no finish reason", "", "", {}, true},
      {"a call and no text", "", "tool_calls", {{"c1", "read_file", "{}"}}, false},
      {"a length stop is the memory check's", "", "length", {}, true},
      {"text", "Blue.", "stop", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene s;
    s.calls = k.calls;
    CorrectionFlags flags;
    Correction c = checkAnswer(flags, s.turn(1), s.answer(k.content, k.finish), s.seams());
    EXPECT_EQ(c.retry, k.want);
    // The length stop raises the trim level and sends a notice, and it does not use
    // `blankRetried`, so the same facts would retry again and the expectations below do not hold
    // for it.
    if (k.finish == "length") continue;
    EXPECT_FALSE(c.raiseTrim);
    EXPECT_EQ(c.notice, "");
    // Once per turn: the next blank answer is left to the loop.
    c = checkAnswer(flags, s.turn(1), s.answer(k.content, k.finish), s.seams());
    EXPECT_FALSE(c.retry);
  }
}

TEST(CheckAnswer, UnfinishedFilesAreNamedOnce) {
  Scene s;
  // The map orders by full path, and 'P' sorts before 'n', so main.lua is listed first although
  // the instruction shows base names only. The second text has 300 bytes and is cut at 240, hence
  // the 60 in the expected marker.
  s.problems["/w/Projects/game/main.lua"] = "line 3: 'end' expected";
  s.problems["/w/notes.js"] = std::string(300, 'x');
  CorrectionFlags flags;
  Correction c = checkAnswer(flags, s.turn(2), s.answer("All finished."), s.seams());
  EXPECT_TRUE(c.retry);
  EXPECT_TRUE(c.forceTools);
  EXPECT_EQ(c.notice, "Found a problem in my work — fixing it before I finish…");
  EXPECT_EQ(c.instruction,
            "\n\nBEFORE FINISHING: these files still have problems — fix them with edit_file now, "
            "then summarize:\n- main.lua: line 3: 'end' expected\n- notes.js: " +
                std::string(240, 'x') + "\n…[truncated 60 chars]");
  // Not twice, not in done mode, not for an older generation, not with tool calls.
  EXPECT_FALSE(checkAnswer(flags, s.turn(2), s.answer("All finished."), s.seams()).retry);
  CorrectionFlags done{.doneMode = true};
  EXPECT_FALSE(checkAnswer(done, s.turn(2), s.answer("All finished."), s.seams()).retry);
  // These flags stay unspent after the older-generation call, so in the last call it is the tool
  // call that holds the check back, not `problemsFired`.
  CorrectionFlags fresh;
  TurnFacts older = s.turn(2);
  older.olderGeneration = true;
  EXPECT_FALSE(checkAnswer(fresh, older, s.answer("All finished."), s.seams()).retry);
  s.calls = {{"c1", "read_file", R"({"path":"main.lua"})"}};
  EXPECT_FALSE(checkAnswer(fresh, s.turn(2), s.answer("Checking."), s.seams()).retry);
}

TEST(CheckAnswer, AClaimedChangeIsAskedForOnceWithTools) {
  struct Case {
    const char* name;
    std::string answer;
    std::string asked;
    int toolRuns;
    bool haveTools;
    bool want;
  };
  // Each row after the first changes one condition of the first, which shows that all of them are
  // needed for the check to fire.
  const Case cases[] = {
      {"claimed", "Done! The button is now blue.", "make the button blue", 0, true, true},
      {"a tool ran", "Done! The button is now blue.", "make the button blue", 1, true, false},
      {"a question", "Done! The button is now blue.", "can you make it blue?", 0, true, false},
      {"no claim", "Which button do you mean?", "make the button blue", 0, true, false},
      {"no tools", "Done! The button is now blue.", "make the button blue", 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene s;
    TurnFacts t = s.turn(k.toolRuns);
    t.lastUserText = k.asked;
    t.haveTools = k.haveTools;
    CorrectionFlags flags;
    Correction c = checkAnswer(flags, t, s.answer(k.answer), s.seams());
    EXPECT_EQ(c.retry, k.want);
    EXPECT_EQ(c.forceTools, k.want);
    EXPECT_EQ(c.notice, "");
    if (k.want) {
      EXPECT_EQ(c.instruction,
                "\n\nIMPORTANT: you must actually perform the user's request with a tool call "
                "(e.g. edit_site for website changes) — never claim a change you didn't make.");
      // The second claim is kept.
      EXPECT_FALSE(checkAnswer(flags, t, s.answer(k.answer), s.seams()).retry);
    }
  }
}

TEST(CheckAnswer, LuauProblemsAreFixedOnce) {
  Scene s;
  s.luau = {"line 2: while true do never waits", "line 5: 'end' expected"};
  CorrectionFlags flags;
  Correction c =
      checkAnswer(flags, s.turn(1), s.answer("```lua\nwhile true do end\n```"), s.seams());
  EXPECT_TRUE(c.retry);
  // The answer has to be written again as text, so no tool call is forced, unlike after unfinished
  // files or a claimed change.
  EXPECT_FALSE(c.forceTools);
  EXPECT_EQ(c.notice, "Found a problem in my code — fixing it before I answer…");
  EXPECT_EQ(c.instruction,
            "\n\nBEFORE ANSWERING: your Luau code had these problems — write the answer again "
            "with them fixed:\n- line 2: while true do never waits\n- line 5: 'end' expected");
  // The stub still reports both problems; only `luauFired` lets this answer through.
  EXPECT_FALSE(checkAnswer(flags, s.turn(1), s.answer("```lua\n```"), s.seams()).retry);
}

TEST(CheckAnswer, OnlyTheProductsCloudWorkIsReviewed) {
  struct Case {
    const char* name;
    bool cloud;
    std::string brain;
    std::string answer;
    bool work;
    bool reviewed;
  };
  const std::string code = "Here:\n```lua\nprint(1)\n```";
  // The rows sit on the limits in reviewWanted: 1501 bytes pass and 1500 do not, and a label of 6
  // bytes passes while one of 5 does not. The code sample is short, so its fence alone is what
  // qualifies it.
  const Case cases[] = {
      {"own cloud with code", true, "Tavrin Zedur", code, true, true},
      {"own cloud, long text", true, "Tavrin VodOrad", std::string(1501, 'w'), true, true},
      {"short plain text", true, "Tavrin Zedur", std::string(1500, 'w'), true, false},
      {"another label", true, "Other brain", code, true, false},
      {"label too short", true, "Tavri", code, true, false},
      {"bare Tavrin", true, "Tavrin", code, true, true},
      {"local answer", false, "Tavrin Zedur", code, true, false},
      {"no work asked", true, "Tavrin Zedur", code, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene s;
    s.work = k.work;
    // Fixes are always on offer, so a retry happens exactly when the review ran.
    s.fixes = {"the loop never ends", "name the file"};
    AnswerFacts a = s.answer(k.answer);
    a.cloud = k.cloud;
    a.brainName = k.brain;
    CorrectionFlags flags;
    Correction c = checkAnswer(flags, s.turn(1), a, s.seams());
    EXPECT_EQ(s.reviewed.size(), k.reviewed ? 1u : 0u);
    EXPECT_EQ(c.retry, k.reviewed);
    if (!k.reviewed) continue;
    EXPECT_EQ(s.notices, std::vector<std::string>{"Double-checking the work…"});
    EXPECT_EQ(c.notice, "Found something to fix — improving it before I answer…");
    EXPECT_EQ(c.instruction,
              "\n\nBEFORE ANSWERING: a final review of your answer found these problems — give "
              "the full answer again with them fixed:\n- the loop never ends\n- name the file");
    // One review a turn.
    EXPECT_FALSE(checkAnswer(flags, s.turn(1), a, s.seams()).retry);
    EXPECT_EQ(s.reviewed.size(), 1u);
  }
}

// `reviewed` is set before the review runs, so an empty result uses up the turn's one review just
// as a list of fixes does.
TEST(CheckAnswer, AReviewThatFindsNothingCountsAsDone) {
  Scene s;
  AnswerFacts a = s.answer("```lua\nprint(1)\n```");
  a.cloud = true;
  a.brainName = "Tavrin Zedur";
  CorrectionFlags flags;
  EXPECT_FALSE(checkAnswer(flags, s.turn(1), a, s.seams()).retry);
  EXPECT_TRUE(flags.reviewed);
  checkAnswer(flags, s.turn(1), a, s.seams());
  EXPECT_EQ(s.reviewed.size(), 1u);
}

// The retry carries neither notice nor instruction; `repeatRetry` is the only trace of it, and it
// also lets the second repeat through.
TEST(CheckAnswer, ARepeatedAnswerIsRetriedOnce) {
  Scene s;
  CorrectionFlags flags;
  Correction c = checkAnswer(flags, s.turn(1), s.answer(kSaid), s.seams());
  EXPECT_TRUE(c.retry);
  EXPECT_TRUE(flags.repeatRetry);
  EXPECT_EQ(c.notice, "");
  EXPECT_EQ(c.instruction, "");
  EXPECT_FALSE(checkAnswer(flags, s.turn(1), s.answer(kSaid), s.seams()).retry);
}

// Repeated tool steps are kept and only counted. The first raises `repeatedToolSteps` to 1 and
// changes nothing else; the second reaches 2, which sets done mode and returns the closing
// instruction.
TEST(CheckAnswer, TheSecondRepeatedToolStepEndsTheWork) {
  Scene s;
  s.calls = {{"c1", "read_file", R"({"path":"a.txt"})"}};
  CorrectionFlags flags;
  Correction first = checkAnswer(flags, s.turn(1), s.answer(kSaid), s.seams());
  EXPECT_FALSE(first.retry);
  EXPECT_EQ(first.instruction, "");
  EXPECT_FALSE(flags.doneMode);
  Correction second = checkAnswer(flags, s.turn(1), s.answer(kSaid), s.seams());
  EXPECT_FALSE(second.retry);
  EXPECT_TRUE(flags.doneMode);
  EXPECT_EQ(second.instruction,
            "\n\nYou were repeating the same step. Stop working on it now and tell the user in "
            "2-3 lines what's done and what (if anything) didn't work.");
  // A blank tool step never counts.
  CorrectionFlags other;
  // The scene still holds the read_file call, so these are tool steps without text and not blank
  // final answers.
  checkAnswer(other, s.turn(1), s.answer(""), s.seams());
  checkAnswer(other, s.turn(1), s.answer(""), s.seams());
  EXPECT_FALSE(other.doneMode);
}

TEST(CheckAnswer, DoneModeSkipsTheWorkChecks) {
  Scene s;
  s.problems["/w/a.lua"] = "broken";
  s.luau = {"broken"};
  // Outside done mode this one answer would meet the conditions of the unfinished-files, claim,
  // Luau and review checks, so a single call shows that done mode holds back all four.
  AnswerFacts a = s.answer("Done! The button is now blue.\n```lua\nx()\n```");
  a.cloud = true;
  a.brainName = "Tavrin Zedur";
  s.fixes = {"fix"};
  CorrectionFlags flags{.doneMode = true};
  EXPECT_FALSE(checkAnswer(flags, s.turn(0), a, s.seams()).retry);
  EXPECT_TRUE(s.reviewed.empty());
  // The length stop and the repeated answer still apply.
  EXPECT_TRUE(checkAnswer(flags, s.turn(0), s.answer("", "length"), s.seams()).retry);
  EXPECT_TRUE(checkAnswer(flags, s.turn(0), s.answer(kSaid), s.seams()).retry);
}

}  // namespace
}  // namespace tavrin
