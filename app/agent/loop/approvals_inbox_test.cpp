#include "agent/loop/approvals_inbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/agent_hooks.h"
#include "agent/loop/execute_tool.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn_registry.h"
#include "base/ids.h"
#include "http/event_hub.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"
#include "tools/args.h"

namespace tavrin {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  // An approval reads the settings and the workspace: both in a folder of the test's own.
  TempHome home_;

  void SetUp() override {
    resetInboxForTest();
    setAgentHooks({.ownerText = [this](std::string t) { texts_.push_back(std::move(t)); }});
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    setAgentHooks({});
    eventHub().unsubscribe(events_);
  }
  // The last "approvals" broadcast's list.
  Json lastBroadcast() {
    Json last;
    while (auto ev = events_->tryRecv()) {
      auto j = parseJSON((*ev)->json());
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
  inboxAdd({.call_id = "b", .title = "B *now* in C#", .risk = "write", .tool = "write_file"});
  // The listing is for the phone, which shows Markdown raw.
  EXPECT_EQ(inboxText(),
            "2 waiting:\n• A\n• B now in C#\nReply \"approve\" or \"deny\" (applies to "
            "the newest).");
  Json list = lastBroadcast();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].contains("tool"));
  EXPECT_EQ(list[1]["tool"], "write_file");
  EXPECT_TRUE(texts_.empty());  // chat approvals are not texted

  inboxRemove("", "nosuch");
  EXPECT_EQ(lastBroadcast().size(), 2u);  // broadcast unchanged
  inboxRemove("", "a");
  EXPECT_EQ(lastBroadcast()[0]["call_id"], "b");
  inboxRemove("", "b");
  EXPECT_EQ(lastBroadcast(), Json::array());
}

TEST_F(InboxTest, MissionAndPhoneApprovalsAreTextedWithAShortPreview) {
  inboxAdd({.call_id = "m",
            .title = "Shop — restock",
            .preview = std::string(1000, 'p'),
            .source = "mission"});
  inboxAdd({.call_id = "p", .title = "Call", .preview = "short", .source = "phone"});
  // A phone shows Markdown raw: the title goes without its marks, the preview (what will run) as
  // it is.
  inboxAdd({.call_id = "t",
            .title = "Shop — *Glow* **Candles** `launch` in C# 2**10",
            .preview = "echo '## **x**'",
            .source = "mission"});
  ASSERT_EQ(texts_.size(), 3u);
  EXPECT_EQ(texts_[0], "🔐 Tavrin needs your OK\nShop — restock\n\n" + std::string(600, 'p') +
                           "\n…[truncated 400 chars]\n\nReply \"approve\" or \"deny\".");
  EXPECT_EQ(texts_[1], "🔐 Tavrin needs your OK\nCall\n\nshort\n\nReply \"approve\" or \"deny\".");
  EXPECT_EQ(texts_[2],
            "🔐 Tavrin needs your OK\nShop — Glow Candles launch in C# 2**10\n\necho '## "
            "**x**'\n\nReply \"approve\" or \"deny\".");
}

TEST_F(InboxTest, ResolveLatestSkipsCallsWhoseTurnIsGone) {
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "c"});
  registerTurn(turn);
  auto slot = turn->addApproval("old");
  inboxAdd({.call_id = "old", .turn_id = turn->id});
  inboxAdd({.call_id = "gone", .turn_id = "no-such-turn"});
  EXPECT_FALSE(inboxResolve("gone", "once"));
  EXPECT_FALSE(inboxResolve("missing", "once"));
  auto taken = inboxResolveLatest("once");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->call_id, "old");
  EXPECT_EQ(slot->tryRecv(), "once");
  // The waiter removes its entry, not the resolve.
  EXPECT_EQ(inboxList().size(), 2u);
  turn->removeApproval("old");
  EXPECT_FALSE(inboxResolveLatest("deny"));
  removeTurn(turn->id);
}

// Call ids come from the model, so two chats can wait on "call_1" at once: each wait is its own
// entry, answering one leaves the other listed, and resolving by the id reaches the one still
// waiting.
TEST_F(InboxTest, SameCallIDInTwoTurnsStaysApart) {
  resetUserFirstForTest();
  struct Waiter {
    std::shared_ptr<Turn> turn;
    std::string decision;
    std::thread thread;
  };
  std::vector<Waiter> waiters(2);
  for (Waiter& w : waiters) {
    w.turn = std::make_shared<Turn>(withCancel(Context()),
                                    TurnOptions{.chatID = newID(), .source = "auto"});
    registerTurn(w.turn);
  }
  // Whatever fails below, the waits end and their threads are joined.
  struct EndWaits {
    std::vector<Waiter>& waiters;
    ~EndWaits() {
      for (Waiter& w : waiters) {
        w.turn->cancel();
        if (w.thread.joinable()) w.thread.join();
        removeTurn(w.turn->id);
      }
    }
  } endWaits{waiters};
  for (size_t i = 0; i < waiters.size(); ++i) {
    Waiter& w = waiters[i];
    w.thread = std::thread([&w] {
      w.decision = waitApproval(*w.turn, "call_1", "run_command", "{}", "Run", Args(), "exec");
    });
    ASSERT_TRUE(waitUntil([&] { return inboxList().size() == i + 1; }));
  }
  Waiter& older = waiters[0];
  Waiter& newer = waiters[1];

  // The newer call is answered in its own chat: only its entry goes.
  EXPECT_TRUE(newer.turn->approve("call_1", "deny"));
  newer.thread.join();
  EXPECT_EQ(newer.decision, "deny");
  std::vector<PendingApproval> left = inboxList();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].turn_id, older.turn->id);

  // An entry whose turn no longer waits on the id is passed over.
  inboxAdd({.call_id = "call_1", .turn_id = newer.turn->id});
  auto taken = inboxResolveLatest("once");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->turn_id, older.turn->id);
  older.thread.join();
  EXPECT_EQ(older.decision, "once");
  inboxRemove(newer.turn->id, "call_1");
  EXPECT_TRUE(inboxList().empty());
}

TEST_F(InboxTest, ResolveByCallIDGoesPastTurnsThatDoNotTakeIt) {
  auto stale = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "a"});
  auto waiting = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "b"});
  registerTurn(stale);
  registerTurn(waiting);
  auto slot = waiting->addApproval("call_1");
  inboxAdd({.call_id = "call_1", .turn_id = stale->id});
  inboxAdd({.call_id = "call_1", .turn_id = waiting->id});
  EXPECT_TRUE(inboxResolve("call_1", "once"));
  EXPECT_EQ(slot->tryRecv(), "once");
  waiting->removeApproval("call_1");
  EXPECT_FALSE(inboxResolve("call_1", "once"));

  // Removal names the turn as well as the call.
  inboxRemove(waiting->id, "call_1");
  ASSERT_EQ(inboxList().size(), 1u);
  EXPECT_EQ(inboxList()[0].turn_id, stale->id);
  removeTurn(stale->id);
  removeTurn(waiting->id);
}

}  // namespace
}  // namespace tavrin
