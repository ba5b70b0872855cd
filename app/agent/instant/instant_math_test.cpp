/*
 * Pins down the instant sums at two levels. Tables of cases call pureMath, fmtNum and exactMath
 * directly, with no chat involved. The InstantTurnTest cases then run whole turns through
 * startTurn, read the events and reload the chat from storage. A scripted model stands behind
 * those turns, and the number of requests it received shows whether the calculator or the model
 * answered.
 */
#include "agent/instant/instant_math.h"

#include <gtest/gtest.h>

#include <cmath>

#include "agent/turn/turn.h"
#include "chat/store.h"
#include "tests/support/scripted_turn_test.h"
#include "tests/support/turn_events.h"

namespace tavrin {
namespace {

TEST(PureMath, AnswersPlainSums) {
  // `display` keeps the user's commas and zeros while `value` ignores them: "2024-05-01" is shown
  // as "2024 - 05 - 01" and counts as 2024 - 5 - 1 = 2018.
  struct Case {
    const char* text;
    const char* display;
    double value;
  } cases[] = {
      {"what's 12 x 7?", "12 × 7", 84},
      {"can you calculate 1,250*3 please", "1,250 × 3", 3750},
      {"15% of 2,000", "15% of 2,000", 300},
      {"-5 * 3", "-5 × 3", -15},
      {"0.1 + 0.2", "0.1 + 0.2", 0.30000000000000004},
      {"12345.678 + 1", "12345.678 + 1", 12346.678},
      {"  hey how much is 10/4 =  ", "10 ÷ 4", 2.5},
      {"ok so what is 2^10 for me real quick", "2 ^ 10", 1024},
      // Commas are thousands separators wherever they stand.
      {"1,2,3 + 4", "1,2,3 + 4", 127},
      // Dates and dashed numbers read as subtractions.
      {"2024-05-01", "2024 - 05 - 01", 2018},
      {"(1+2)*3", "(1 + 2) × 3", 9},
      {"7 ÷ 2", "7 ÷ 2", 3.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = pureMath(c.text);
    // Must be an ASSERT, as the lines below dereference `m`. It ends the test at the first case
    // that fails.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->display, c.display);
    // Allows a difference of a few units in the last place, which decimal fractions such as
    // 12345.678 + 1 may need.
    EXPECT_DOUBLE_EQ(m->value, c.value);
  }
}

TEST(PureMath, LeavesEverythingElseToTheModel) {
  // 4 + 73 + 4 = 81 bytes, one over the limit. The text is otherwise a valid sum, so the length
  // alone makes pureMath refuse it.
  const std::string long81 = "1 + " + std::string(73, '1') + " + 1";
  ASSERT_EQ(long81.size(), 81u);
  const std::string long80 = long81.substr(1);
  ASSERT_TRUE(pureMath(long80));
  // The texts fail at different steps: the long one, the line feed and the blank ones at the first
  // guard, "hello" and "5%" on their characters, "((((1))))" for want of an operator, and "7 / 0"
  // and "1.2.3 + 1" in the calculator.
  for (const std::string& text :
       {long81, std::string("1 +\n2"), std::string("7 / 0"), std::string("((((1))))"),
        std::string("hello"), std::string(""), std::string("   "),
        std::string("I paid 40 + 15 for shipping, is that ok?"), std::string("12 apples + 3"),
        std::string("1.2.3 + 1"), std::string("5%")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(pureMath(text));
  }
  // Too large to be a number: pureMath reads it, instantMath declines it.
  auto huge = pureMath("2^99999");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->value));
}

// 999 and 1234 sit on either side of the first separator. 1e-11 lies below the tenth decimal and
// becomes 0, while 2.5e-7 survives and must print without an exponent. Infinity must come through
// without a comma.
TEST(FmtNum, ShortestPlainFormWithSeparatorsInTheIntegerPart) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},
      {84, "84"},
      {999, "999"},
      {1234, "1,234"},
      {-1234567.5, "-1,234,567.5"},
      {0.1 + 0.2, "0.3"},
      {12346.678, "12,346.678"},
      {1.0 / 3, "0.3333333333"},
      {2.5e-7, "0.00000025"},
      {1e-11, "0"},
      {1e20, "100,000,000,000,000,000,000"},
      {-0.5, "-0.5"},
      {INFINITY, "+Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmtNum(c.x), c.want) << c.x;
  }
  // .25 is exact in binary, so the expected text does not hang on rounding.
  EXPECT_EQ(plainNum(1234567.25), "1234567.25");
}

TEST(ExactMath, FindsUpToFourCalculationsInsideAMessage) {
  // `want` repeats each sum as written and gives its value without separators, so "1,000 * 3"
  // comes with 3000. "just 42" yields nothing because the pattern needs at least one operator.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"I paid 40 + 15 for shipping, is that ok?", "40 + 15 = 55"},
      {"is 1,000 * 3 right?", "1,000 * 3 = 3000"},
      // Only a lower-case x is an operator.
      {"12X3 and 2x4", "2x4 = 8"},
      // A trailing comma belongs to the number as written.
      {"first 3x3, then", "3x3, = 9"},
      {"meeting on 2024-05-01", "2024-05-01 = 2018"},
      // Four found; the one the calculator rejects is left out, the fifth is not looked at.
      {"2x3 and 10 / 4 and 7/0 and 1 + 1 and 2 + 2", "2x3 = 6; 10 / 4 = 2.5; 1 + 1 = 2"},
      {"(2 + 3) * 4 is what", "(2 + 3) * 4 = 20"},
      {"no numbers here", ""},
      {"just 42", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exactMath(c.text), c.want) << c.text;
  }
}

// Whole turns with the instant answer in the loop's seam; the scripted model answers the rest.
class InstantTurnTest : public ScriptedTurnTest {
 protected:
  // One repeating reply serves however many requests a test causes; OtherTurnsGoToTheModel makes
  // six. Its text differs from any sum's answer, so the two cannot be confused.
  void SetUp() override {
    ScriptedTurnTest::SetUp();
    script(R"({"replies": [{"repeat": true, "frames": [{"content": "From the model"},
            {"finish": "stop"}]}]})");
  }
};

TEST_F(InstantTurnTest, PlainSumIsTheWholeTurn) {
  auto r = startTurn({.text = "can you calculate 1,250*3 please"});
  ASSERT_TRUE(r) << r.error().message();
  auto events = readAllEvents(*r->turn);
  EXPECT_EQ(eventTypes(events),
            (std::vector<std::string>{"assistant_start", "content", "stats", "done"}));
  // The id is made anew for each answer, so it is taken from the first event and compared with the
  // others and with the stored message.
  const std::string id = events[0]["id"];
  EXPECT_EQ(events[1]["id"], id);
  EXPECT_EQ(events[1]["delta"], "1,250 × 3 = 3,750");
  EXPECT_EQ(events[2]["id"], id);
  EXPECT_EQ(events[2]["stats"]["brain"], "calc");
  // The elapsed time differs from run to run, so its type is checked and not its value.
  EXPECT_TRUE(events[2]["stats"]["seconds"].is_number());
  // Shows that the model was not asked at all, which the event list alone would not prove.
  EXPECT_TRUE(fake_.requests().empty());

  // Read back from storage, so the checks below do not rest on the copy that startTurn returned.
  auto chat = loadChat(r->chat.id);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[0].content, "can you calculate 1,250*3 please");
  const Message& answer = chat->messages[1];
  EXPECT_EQ(answer.id, id);
  EXPECT_EQ(answer.role, "assistant");
  EXPECT_EQ(answer.content, "1,250 × 3 = 3,750");
  EXPECT_EQ(answer.stats.at("brain"), "calc");
  EXPECT_GT(answer.time, 0);
}

// A sum's answer is saved with the message, in one write before the turn starts: the chat that
// startTurn returns, and the file, already hold both, and the turn only shows the answer.
TEST_F(InstantTurnTest, MessageAndAnswerAreSavedTogether) {
  auto first = startTurn({.text = "what's 12 x 7?"});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->chat.messages.size(), 2u);
  EXPECT_EQ(first->chat.messages[1].content, "12 × 7 = 84");
  // Loaded before the events are read, to see what is stored without waiting for the turn to
  // finish.
  auto stored = loadChat(first->chat.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->messages.size(), 2u);
  auto events = readAllEvents(*first->turn);
  EXPECT_EQ(eventTypes(events),
            (std::vector<std::string>{"assistant_start", "content", "stats", "done"}));
  // Equal ids show that the turn replayed the stored message: a freshly computed answer would
  // carry a new one.
  EXPECT_EQ(events[0]["id"], first->chat.messages[1].id);
  EXPECT_EQ(events[1]["delta"], "12 × 7 = 84");
  EXPECT_EQ(events[2]["stats"]["brain"], "calc");

  // A later sum in the same chat: the earlier messages stay, nothing is saved twice.
  auto second = startTurn({.chat_id = first->chat.id, .text = "2 + 2"});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->chat.messages.size(), 4u);
  events = readAllEvents(*second->turn);
  // Loaded after the turn has ended this time. Two messages from each sum make 4; a turn that
  // appended its answer again would leave 5.
  stored = loadChat(first->chat.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->messages.size(), 4u);
  EXPECT_EQ(stored->messages[2].content, "2 + 2");
  EXPECT_EQ(stored->messages[3].content, "2 + 2 = 4");
  EXPECT_EQ(events[0]["id"], stored->messages[3].id);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(InstantTurnTest, OtherTurnsGoToTheModel) {
  auto first = startTurn({.text = "what's 12 x 7?"});
  ASSERT_TRUE(first);
  // Lets the first turn finish before the regenerate case continues its chat.
  readAllEvents(*first->turn);
  ASSERT_TRUE(fake_.requests().empty());

  // The first four cases involve a good sum, so the flag, image, source or role alone sends them
  // to the model. The last two are allowed through but have no finite value: "7 / 0" is rejected
  // and "2^99999" is infinite.
  struct Case {
    const char* name;
    ChatRequest request;
  } cases[] = {
      {"regenerate", {.chat_id = first->chat.id, .regenerate = true}},
      {"image", {.text = "2 + 2", .images = {"data:image/png;base64,iVBORw0KGgo="}}},
      {"mission", {.text = "2 + 2", .source = "mission"}},
      {"role", {.text = "2 + 2", .role = "builder"}},
      {"division by zero", {.text = "7 / 0"}},
      {"too large", {.text = "2^99999"}},
  };
  size_t sent = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = startTurn(c.request);
    ASSERT_TRUE(r) << r.error().message();
    auto contents = eventsOfType(readAllEvents(*r->turn), "content");
    ASSERT_FALSE(contents.empty());
    EXPECT_EQ(contents.back()["delta"], "From the model");
    // Each turn must add exactly one request, so a case answered by the calculator cannot hide
    // behind an earlier count.
    EXPECT_EQ(fake_.requests().size(), ++sent);
  }
}

}  // namespace
}  // namespace tavrin
