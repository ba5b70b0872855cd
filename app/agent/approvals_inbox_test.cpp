/*
 * Checks the approvals inbox by its effects: the text it renders, the "approvals" events it
 * broadcasts and the texts that reach the owner. The inbox, the hook and the event hub are shared
 * by the whole process, so the fixture resets the inbox and puts its own hook and subscription in
 * place for one test. Decisions travel from the inbox through a registered turn to the slot its
 * waiter reads.
 */
#include "agent/approvals_inbox.h"

#include <gtest/gtest.h>

#include "agent/turn.h"
#include "http/event_hub.h"

namespace tavrin {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetInboxForTest();
    setOwnerTextHook([this](std::string t) { texts_.push_back(std::move(t)); });
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    // The hook captures this fixture, so it must be cleared before the fixture and its texts_ are
    // destroyed.
    setOwnerTextHook(nullptr);
    eventHub().unsubscribe(events_);
  }
  // The last "approvals" broadcast's list.
  Json lastBroadcast() {
    Json last;
    // Empties the queue, so the next call sees only later events; without an "approvals" event
    // among them the result stays null.
    while (auto ev = events_->tryRecv()) {
      auto j = parseJSON(**ev);
      if (j && (*j)["kind"] == "approvals") last = (*j)["data"];
    }
    return last;
  }

  std::vector<std::string> texts_;
  std::shared_ptr<EventHub::Queue> events_;
};

TEST_F(InboxTest, ListsAndBroadcastsEveryWaitingCall) {
  EXPECT_EQ(inboxText(), "Nothing is waiting for approval.");
  inboxAdd({.call_id = "a", .title = "A", .risk = "exec", .source = ""});
  inboxAdd({.call_id = "b", .title = "B", .risk = "write", .tool = "write_file"});
  EXPECT_EQ(inboxText(),
            "2 waiting:\n• A\n• B\nReply \"approve\" or \"deny\" (applies to the newest).");
  Json list = lastBroadcast();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].contains("tool"));
  EXPECT_EQ(list[1]["tool"], "write_file");
  EXPECT_TRUE(texts_.empty());  // chat approvals are not texted

  // The queue was emptied above, so the 2 entries seen next come from a new event: removing an
  // unknown id still broadcasts the list.
  inboxRemove("nosuch");
  EXPECT_EQ(lastBroadcast().size(), 2u);  // broadcast unchanged
  inboxRemove("a");
  EXPECT_EQ(lastBroadcast()[0]["call_id"], "b");
  inboxRemove("b");
  EXPECT_EQ(lastBroadcast(), Json::array());
}

TEST_F(InboxTest, MissionAndPhoneApprovalsAreTextedWithAShortPreview) {
  inboxAdd({.call_id = "m",
            .title = "Shop — restock",
            .preview = std::string(1000, 'p'),
            .source = "mission"});
  inboxAdd({.call_id = "p", .title = "Call", .preview = "short", .source = "phone"});
  ASSERT_EQ(texts_.size(), 2u);
  EXPECT_EQ(texts_[0], "🔐 Tavrin needs your OK\nShop — restock\n\n" + std::string(600, 'p') +
                           "\n…[truncated 400 chars]\n\nReply \"approve\" or \"deny\".");
  EXPECT_EQ(texts_[1], "🔐 Tavrin needs your OK\nCall\n\nshort\n\nReply \"approve\" or \"deny\".");
}

TEST_F(InboxTest, ResolveLatestSkipsCallsWhoseTurnIsGone) {
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "c"});
  registerTurn(turn);
  auto slot = turn->addApproval("old");
  inboxAdd({.call_id = "old", .turn_id = turn->id});
  inboxAdd({.call_id = "gone", .turn_id = "no-such-turn"});
  EXPECT_FALSE(inboxResolve("gone", "once"));
  EXPECT_FALSE(inboxResolve("missing", "once"));
  // "gone" is newer, but its turn id is not registered, so the decision passes over it to "old".
  auto taken = inboxResolveLatest("once");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->call_id, "old");
  EXPECT_EQ(slot->tryRecv(), "once");
  // The waiter removes its entry, not the resolve.
  EXPECT_EQ(inboxList().size(), 2u);
  turn->removeApproval("old");
  // Both entries are still listed, but now neither has a slot to take a decision.
  EXPECT_FALSE(inboxResolveLatest("deny"));
  removeTurn(turn->id);
}

}  // namespace
}  // namespace tavrin
