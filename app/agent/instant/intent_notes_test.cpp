/*
 * Checks how short messages are read, using small chats built by chatOf and no model. One table
 * covers userDelegates, where the same words change meaning with the assistant's last text.
 * Another compares the full output of intentNotes, so the wording, the order and the blank lines
 * between notes are all fixed. The last test follows the status facts from their callbacks into
 * the note.
 */
#include "agent/instant/intent_notes.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

// A chat of (role, content) pairs followed by the user's `text`.
Chat chatOf(std::vector<std::pair<std::string, std::string>> before, const std::string& text) {
  Chat c;
  // `before` is a copy, so the shared constants below stay as they are from case to case.
  for (auto& [role, content] : before) c.messages.push_back({.role = role, .content = content});
  // Has to come last: answeredBefore skips the final message as the one being answered.
  c.messages.push_back({.role = "user", .content = text});
  return c;
}

// Differs from kTold in the assistant's text alone: the "?" here is what makes "idk" count as
// leaving the choice to the assistant.
const std::vector<std::pair<std::string, std::string>> kAsked = {{"user", "make a shop"},
                                                                 {"assistant", "Which colour?"}};
const std::vector<std::pair<std::string, std::string>> kTold = {{"user", "make a shop"},
                                                                {"assistant", "Here it is."}};

TEST(UserDelegates, DependsOnWhetherTheAssistantAsked) {
  // 12 words, over the limit for short messages, so the result depends on the chat before it.
  const std::string longDecide = "whatever you think is best for the landing page of my shop";
  // In the last case the search goes back past a blank assistant message and a tool result to
  // "Which one?", whose "?" makes the answer true.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    std::string text;
    bool want;
  } cases[] = {
      {"idk after a question", kAsked, "idk", true},
      {"idk after a statement", kTold, "idk", false},
      {"idk first", {}, "idk", false},
      {"dunno with marks", kAsked, "  dunno...", true},
      {"idk inside a sentence", kAsked, "idk which one is cheaper", false},
      {"short you-decide after a statement", kTold, "whatever, make me a website", true},
      {"long you-decide after a statement", kTold, longDecide, false},
      {"long you-decide after a question", kAsked, longDecide, true},
      {"long you-decide first", {}, longDecide, true},
      {"no phrase", kAsked, "build me a site", false},
      {"blank assistant messages are passed over",
       {{"user", "a"}, {"assistant", "Which one?"}, {"tool", "ok"}, {"assistant", "  "}},
       "idk",
       true},
  };
  for (const Case& c : cases) {
    // The text is passed twice, as the chat's last message and by itself, which is how
    // userDelegates expects it.
    EXPECT_EQ(userDelegates(chatOf(c.before, c.text), c.text), c.want) << c.name;
  }
}

TEST(IntentNotes, NotesForShortCasualMessages) {
  // Written out in full because the constants in intent_notes.cpp are in an unnamed namespace and
  // cannot be reached from here.
  const std::string keepGoing =
      "\n\nThe user wants you to keep going: pick up the last task exactly where it stopped and "
      "do the next concrete step now. Don't restart, recap or repeat an earlier message.";
  const std::string correction =
      "\n\nThe user is correcting your last answer. Acknowledge it in a few words at most, then "
      "fix exactly what they said right now (redo the work with the fix applied).";
  const std::string makeIt =
      "\n\nMake it now with smart choices of your own (name, style, content, sensible defaults). "
      "Don't ask questions first; say what you chose in one line after, and offer to change "
      "anything.";
  // 1 + 44 = 45 words, over the correction limit of 40. The opening "no" would match, so the
  // length alone keeps the note away.
  std::string noStart = "no";
  for (int i = 0; i < 44; ++i) noStart += " word";
  // The assistant's text is empty and a tool result follows it, a chat in which work was done but
  // nothing was said. "ok, keep going!" must still count as coming after an answer.
  const std::vector<std::pair<std::string, std::string>> afterTool = {
      {"user", "go"}, {"assistant", ""}, {"tool", "done"}};
  // The cases with an empty `before` show which notes need an earlier answer: "continue" and "no,
  // that's not it" give nothing there, while "make me a website for my bakery" still gets its
  // note.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    std::string text;
    std::string want;
  } cases[] = {
      {"continue after an answer", kTold, "continue", keepGoing},
      {"ok keep going after a tool", afterTool, "ok, keep going!", keepGoing},
      {"continue first", {}, "continue", ""},
      {"continue with more words", kTold, "continue but make it blue", ""},
      {"correction after an answer", kTold, "no, that's not it", correction},
      {"correction anywhere", kTold, "the header doesn't look right", correction},
      {"correction first", {}, "no, that's not it", ""},
      {"45 words starting with no", kTold, noStart, ""},
      {"make it", {}, "make me a website for my bakery", makeIt},
      {"make it, delegated", {}, "whatever, make me a website", ""},
      {"correction then make it", kTold, "no, build me a game instead", correction + makeIt},
      {"nothing", kTold, "tell me a joke", ""},
  };
  for (const Case& c : cases) {
    // All the sources in the facts are unset here, which is allowed.
    EXPECT_EQ(intentNotes(chatOf(c.before, c.text), c.text, {}), c.want) << c.name;
  }
}

TEST(IntentNotes, StatusNoteCarriesTheFacts) {
  // Captured by reference in `report`, so it counts the calls made through `facts` across the
  // whole test.
  int calls = 0;
  StatusFacts facts{.report =
                        [&] {
                          ++calls;
                          return std::string("No missions yet.");
                        },
                    .ledger = [] { return std::string("💰 No money recorded yet."); },
                    .projects = [] { return std::string("Bakery, Shop"); }};
  // The chat holds nothing but the question, since a status note needs no earlier answer. The
  // expected text also fixes the order: report, ledger, projects.
  EXPECT_EQ(
      intentNotes(chatOf({}, "how's the business going?"), "how's the business going?", facts),
      "\n\nThe user is asking how things are going. What's actually happening right now:\n"
      "No missions yet.\n💰 No money recorded yet.\nRecent projects: Bakery, Shop\nAnswer "
      "like a partner in a few natural lines with these real facts (never say nothing is "
      "running if this shows work).");
  // Empty facts are left out with their lead.
  facts.ledger = [] { return std::string(); };
  // Unset, while the ledger above is set but returns an empty string: the two ways a fact can be
  // left out.
  facts.projects = nullptr;
  const std::string note = intentNotes(chatOf(kTold, "any sales?"), "any sales?", facts);
  // "Answer like" must follow the report directly, so neither a blank line nor a "Recent
  // projects:" label may remain.
  EXPECT_NE(note.find("right now:\nNo missions yet.\nAnswer like"), std::string::npos) << note;
  // The facts are gathered only for a status question.
  calls = 0;
  intentNotes(chatOf(kTold, "tell me a joke"), "tell me a joke", facts);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tavrin
