#include <gtest/gtest.h>

#include <atomic>

#include "agent/loop/run_agent.h"
#include "agent/turn/turn.h"
#include "chat/store.h"
#include "tests/support/scripted_turn_test.h"
#include "tests/support/turn_events.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

class NoteSaveTest : public ScriptedTurnTest {
 protected:
  void SetUp() override {
    ScriptedTurnTest::SetUp();
    script(R"({"replies": [{"frames": [{"content": "Done."}, {"finish": "stop"}]}]})");
  }
  void TearDown() override {
    setNoteSaveHoldForTest(nullptr);
    ScriptedTurnTest::TearDown();
  }
};

// The model is asked while the note the set-up put on the user's message is still being stored;
// the turn ends only once it is, and the answer's save keeps it.
TEST_F(NoteSaveTest, TheModelIsAskedBeforeTheNoteIsStored) {
  std::atomic<bool> askedFirst = false;
  setNoteSaveHoldForTest([&](const std::string&) {
    askedFirst = waitUntil([&] { return !fake_.requests().empty(); });
  });
  auto r = startTurn({.text = "Hi", .mode = "fast", .extra = "Be brief."});
  ASSERT_TRUE(r) << r.error().message();
  auto events = readAllEvents(*r->turn);
  EXPECT_TRUE(askedFirst);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");

  auto chat = loadChat(r->chat.id);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[0].note, "Be brief.");
  EXPECT_EQ(chat->messages[1].content, "Done.");
  const std::string sent = fake_.requests().at(0).json()["messages"].back()["content"];
  EXPECT_NE(sent.find("Be brief."), std::string::npos) << sent;
}

// A second turn whose note is unchanged writes no note; one with a new note stores it on its own
// message, not on the first.
TEST_F(NoteSaveTest, EachTurnsNoteLandsOnItsOwnMessage) {
  auto first = startTurn({.text = "Hi", .mode = "fast", .extra = "one"});
  ASSERT_TRUE(first) << first.error().message();
  readAllEvents(*first->turn);
  script(R"({"replies": [{"frames": [{"content": "Again."}, {"finish": "stop"}]}]})");
  auto second =
      startTurn({.chat_id = first->chat.id, .text = "More", .mode = "fast", .extra = "two"});
  ASSERT_TRUE(second) << second.error().message();
  readAllEvents(*second->turn);

  auto chat = loadChat(first->chat.id);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 4u);
  EXPECT_EQ(chat->messages[0].note, "one");
  EXPECT_EQ(chat->messages[2].note, "two");
  EXPECT_EQ(chat->messages[3].content, "Again.");
}

}  // namespace
}  // namespace tavrin
