/*
 * Rates an earlier answer while a turn is streaming in the same chat, then stops the turn and
 * reads the chat back. A turn that saved its own older copy over the rating would be caught by
 * this. The fake engine sends one piece and then hangs, which keeps the turn open until the test
 * cancels it.
 */
#include "agent/upkeep/ratings.h"

#include <gtest/gtest.h>

#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "chat/store.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_home.h"
#include "tests/support/turn_events.h"

namespace tavrin {
namespace {

Message message(const std::string& id, const std::string& role, const std::string& content) {
  Message m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.time = 1;
  return m;
}

TEST(Ratings, RatingGivenWhileATurnRunsInTheChatIsKept) {
  TempHome home;
  initSettings();
  resetUserFirstForTest();
  setTurnBodyForTest(nullptr);
  FakeEngine fake;
  ASSERT_TRUE(fake.start());
  auto s = parseEngineScript(*parseJSON(R"({"replies": [{"frames": [{"content": "Working on"},
      {"hang": true}]}]})"));
  ASSERT_TRUE(s);
  fake.setScript(*s);
  ::setenv("TAVRIN_ENGINE_URL", fake.baseURL().c_str(), 1);

  Chat chat;
  chat.id = "rated";
  chat.title = "Rated";
  chat.edition = "tavrin";
  chat.messages = {
      message("u1", "user", "How do I make a part spin in Roblox Studio?"),
      message("a1", "assistant",
              "Rotate its CFrame a little every frame from a Script with RunService.")};
  ASSERT_TRUE(saveChat(chat));

  auto started = startTurn({.chat_id = "rated", .text = "And make it glow?"});
  ASSERT_TRUE(started) << started.error().message();
  bool rated = false;
  // Reads until the turn ends its events. With the model hanging, it is the cancel below that
  // brings this about; `rated` keeps later content events from rating again.
  while (auto ev = started->turn->events().recv()) {
    // The model is half way through its answer: the owner rates the earlier one, then stops.
    if (!rated && ev->value("type", "") == "content") {
      ASSERT_TRUE(rateMessage("rated", "a1", 1, ""));
      rated = true;
      started->turn->cancel();
    }
  }
  ::unsetenv("TAVRIN_ENGINE_URL");
  ASSERT_TRUE(rated);
  auto stored = loadChat("rated");
  ASSERT_TRUE(stored);
  // The two planted messages, the new question and the stopped answer, which keeps its partial
  // text.
  ASSERT_EQ(stored->messages.size(), 4u);
  EXPECT_EQ(stored->messages[1].rating, 1);
  EXPECT_EQ(stored->messages[3].content, "Working on\n\n*(stopped)*");
}

}  // namespace
}  // namespace tavrin
