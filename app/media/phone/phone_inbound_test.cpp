#include "media/phone/phone_inbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/loop/approvals_inbox.h"
#include "agent/turn/turn.h"
#include "chat/store.h"
#include "missions/status_report.h"
#include "tests/support/phone_fixture.h"
#include "tests/support/proc_status.h"

namespace tavrin {
namespace {

class PhoneInbound : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    resetTurnStateForTest();
    connectNtfy();
  }
  void TearDown() override {
    PhoneTest::TearDown();
    setTurnBodyForTest(nullptr);
  }
  // The answers on ntfy, oldest first.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const Json& s : phone_.sent("ntfy")) out.push_back(s["message"].get<std::string>());
    return out;
  }
  std::string lastAnswer() const {
    auto a = answers();
    return a.empty() ? "" : a.back();
  }
  // A turn body that answers `reply` (or "echo: <message>" when empty).
  static void replyWith(std::string reply) {
    setTurnBodyForTest([reply](Turn& t, Chat& chat, const std::string&) {
      t.send(turnEvent("assistant_start"));
      Json e = turnEvent("content");
      e["delta"] = reply == "-" ? "" : reply.empty() ? "echo: " + chat.messages.back().content : reply;
      t.send(std::move(e));
    });
  }
};

TEST(ApprovalWord, MatchesTheWholeTrimmedWord) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"Yes!", "once"},       {"OK.", "once"},      {" go ahead ", "once"}, {"do it", "once"},
      {"APPROVED", "once"},   {"y", "once"},        {"No", "deny"},         {"don't", "deny"},
      {"stop!!", "deny"},     {"reject.", "deny"},  {"go", std::nullopt},   {"yes please", std::nullopt},
      {"", std::nullopt},     {"status", std::nullopt}, {"don’t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(approvalWord(c.text), c.want) << c.text;
}

TEST(PairingMatches, NeedsExactlyOneRunOfSixOrMoreDigitsEqualToTheCode) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"123456", true},         {"/start 123456", true},   {"my code is 123456!", true},
      {"12 123456 7", true},    {"1234567", false},        {"111111 222222 123456", false},
      {"123456 123456", false}, {"12345", false},          {"", false},
      {"0123456", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pairingMatches(c.text, "123456"), c.want) << c.text;
  EXPECT_FALSE(pairingMatches("123456", ""));
}

TEST_F(PhoneInbound, ShortcutWordsAnswerAtOnce) {
  replyWith("turn");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Status", statusReport()},
      {" status ", statusReport()},
      {"help", "Text me anything. Shortcuts: status · profit · pause · resume · approve · deny · "
               "approvals"},
      {"pause", "⏸ Paused 0 mission(s). Text \"resume\" to continue."},
      {"go", "▶️ Resumed 0 mission(s)."},
      {"approvals", "Nothing is waiting for approval."},
      {"Yes!", "Nothing is waiting for approval."},
      {"status?", "turn"},
  };
  for (const Case& c : cases) {
    handleInbound("ntfy", c.text);
    EXPECT_EQ(lastAnswer(), c.want) << c.text;
  }
}

TEST_F(PhoneInbound, PhoneTurnsContinueOneChatAndAnswerPlainText) {
  replyWith("**Bold** answer with `code`, C# and __init__.py, 2**10 = 1024.\n## Next");
  handleInbound("ntfy", "make hello.txt");
  EXPECT_EQ(lastAnswer(), "Bold answer with code, C# and __init__.py, 2**10 = 1024.\nNext");
  const std::string first = loadMsg().phone_chat_id;
  ASSERT_FALSE(first.empty());
  auto chat = loadChat(first);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->title, "📱 Phone");
  EXPECT_EQ(chat->source, "phone");

  replyWith("-");
  handleInbound("ntfy", "and again");
  EXPECT_EQ(lastAnswer(), "Done.");
  EXPECT_EQ(loadMsg().phone_chat_id, first);
  EXPECT_EQ(loadChat(first)->messages.front().content, "make hello.txt");

  ASSERT_TRUE(deleteChat(first));
  replyWith("");
  handleInbound("ntfy", "Fresh Start");
  EXPECT_EQ(lastAnswer(), "echo: Fresh Start");
  EXPECT_NE(loadMsg().phone_chat_id, first);
  EXPECT_FALSE(loadMsg().phone_chat_id.empty());
}

TEST_F(PhoneInbound, AFailedTurnIsAnsweredWithItsError) {
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    Json e = turnEvent("error");
    e["text"] = "the brain isn't available";
    t.send(std::move(e));
  });
  handleInbound("ntfy", "do something");
  EXPECT_EQ(lastAnswer(), "⚠ the brain isn't available");
  EXPECT_FALSE(loadMsg().phone_chat_id.empty());
}

// The turn holds the inbound lock while it waits for the owner's approval; the approval word
// reaches it all the same, and the turn goes on.
TEST_F(PhoneInbound, ApprovalWordsSkipTheQueueOfAWaitingTurn) {
  setTurnBodyForTest([](Turn& t, Chat&, const std::string&) {
    auto decision = t.addApproval("c1");
    inboxAdd({.call_id = "c1", .turn_id = t.id, .title = "Run *make* hello", .source = "phone"});
    auto d = decision->recv(t.ctx);
    inboxRemove(t.id, "c1");
    t.removeApproval("c1");
    t.send(turnEvent("assistant_start"));
    Json e = turnEvent("content");
    e["delta"] = "ran it (" + d.value_or("none") + ")";
    t.send(std::move(e));
  });
  handleInboundAsync("ntfy", "make hello.txt");
  ASSERT_TRUE(waitUntil([] { return !inboxList().empty(); }));
  handleInboundAsync("ntfy", "status");  // waits behind the turn
  handleInbound("ntfy", "yes");
  ASSERT_TRUE(waitUntil([&] { return answers().size() >= 3; }));
  auto a = answers();
  EXPECT_EQ(a[0], "✅ Approved: Run make hello");
  EXPECT_EQ(a[1], "ran it (once)");
  EXPECT_EQ(a[2], statusReport());
}

// A flood of messages waits in one bounded queue per channel for one worker: past the limit the
// oldest are dropped (and logged), the rest are handled one at a time in their order.
TEST_F(PhoneInbound, AFloodOfMessagesWaitsForOneWorkerPerChannel) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inTurn{0}, most{0};
  setTurnBodyForTest([&](Turn& t, Chat& chat, const std::string&) {
    const int now = ++inTurn;
    most = std::max(most.load(), now);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    t.send(turnEvent("assistant_start"));
    Json e = turnEvent("content");
    e["delta"] = "echo: " + chat.messages.back().content;
    t.send(std::move(e));
    --inTurn;
  });
  handleInboundAsync("ntfy", "m0");
  ASSERT_TRUE(waitUntil([&] { return inTurn.load() == 1; }));
  const long threads = procStatusKiB("Threads");
  for (int i = 1; i <= 500; ++i) handleInboundAsync("ntfy", "m" + std::to_string(i));
  EXPECT_LE(procStatusKiB("Threads"), threads + 4);
  EXPECT_EQ(inboundTasksForTest(), 1);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitUntil([] { return inboundTasksForTest() == 0; }));
  std::vector<std::string> want = {"echo: m0"};
  for (int i = 500 - static_cast<int>(kInboundQueued) + 1; i <= 500; ++i) {
    want.push_back("echo: m" + std::to_string(i));
  }
  EXPECT_EQ(answers(), want);
  EXPECT_EQ(most.load(), 1);
  EXPECT_NE(logText().find("[phone] more than 20 messages waiting on ntfy: dropped the oldest"),
            std::string::npos);
}

TEST_F(PhoneInbound, HugeTextsAreCutBeforeTheTurn) {
  replyWith("");
  handleInbound("ntfy", std::string(100 << 10, 'z'));
  auto chat = loadChat(loadMsg().phone_chat_id);
  ASSERT_TRUE(chat);
  EXPECT_LT(chat->messages.front().content.size(), size_t{17} << 10);
}

// A key texted to be connected reaches the turn whole, and the log only learns where a message
// came from and how long it was.
TEST_F(PhoneInbound, TheLogKeepsNoCopyOfAnInboundText) {
  replyWith("");
  const std::string text = "connect stripe rk_live_51Hq8sSecretPartOfTheKey";
  handleInbound("ntfy", text);
  EXPECT_EQ(lastAnswer(), "echo: " + text);
  const std::string log = logText();
  EXPECT_EQ(log.find("rk_live_51Hq8s"), std::string::npos) << log;
  EXPECT_NE(log.find("[phone] inbound via ntfy: 47 bytes"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrin
