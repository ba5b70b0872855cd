/*
 * Exercises chat compaction against a scripted engine and a temporary home: the size estimate, the
 * decision that a chat is due, the choice of the cut, the transcript and the save. Tests that call
 * compactChat run one fold directly and see its error; those that call maybeCompact start a
 * background task and must wait on the pending and due counters, the saved chat or the log. The
 * pace, the turn body, the engine address and the log file are process-wide, so the fixture sets
 * them up and puts them back once no compaction is pending.
 */
#include "agent/upkeep/compaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "base/channel.h"
#include "base/ids.h"
#include "base/log.h"
#include "chat/store.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

Message bulkMsg(const std::string& role, size_t bytes, char fill = 'x') {
  Message m;
  m.id = newID();
  m.role = role;
  // (bytes + 40) / 3 tokens: 2960 bytes are 1000.
  m.content = std::string(bytes, fill);
  return m;
}

// `pairs` exchanges of a user and an assistant message of 1000 tokens each.
Chat longChat(int pairs) {
  // Users stand at even indexes and assistants at odd ones, so a valid cut is always even. Ten
  // pairs make 20000 tokens, well over the 7372 at which a chat is due with a context of 16384.
  Chat c;
  c.id = newID();
  c.edition = "tavrin";
  for (int i = 0; i < pairs; ++i) {
    c.messages.push_back(bulkMsg("user", 2960, 'u'));
    c.messages.push_back(bulkMsg("assistant", 2960, 'a'));
  }
  // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a Chat.
  EXPECT_TRUE(saveChat(c));
  return c;
}

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    resetUserFirstForTest();
    setTurnBodyForTest(nullptr);
    // The engine has to run before its address can be put in the environment.
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
    setLogFile(home_.path("test.log"));
    // The spaces around the text are deliberate: tests that compare the saved summary without them
    // also check the trimming.
    answer(R"({"summary":"  They planned a shop.  "})");
  }
  void TearDown() override {
    onUserTurnsEnd();
    // Background tasks still use this test's engine, store and log, so they must finish before the
    // hooks are reset and the members destroyed. Ending the user turns first lets waiting
    // compactions go on.
    EXPECT_TRUE(waitUntil([] { return compactionsPendingForTest() == 0; }, 30s));
    setCompactionPaceForTest(nullptr);
    setTurnBodyForTest(nullptr);
    ::unsetenv("TAVRIN_ENGINE_URL");
    setLogFile("");
  }
  // Replaces the whole script with one repeating reply, so a test may fold many chats in a row.
  // With `hang` the text is ignored and the reply never completes.
  void answer(const std::string& json, bool hang = false) {
    Json frames = Json::array({{{"content", json}}});
    if (hang) frames = Json::array({{{"hang", true}}});
    auto s =
        parseEngineScript(Json{{"replies", Json::array({{{"frames", frames}, {"repeat", true}}})}});
    ASSERT_TRUE(s);
    fake_.setScript(*s);
  }
  // Holds waiting compactions back: a user turn counts as active.
  void userTurnStarts() {
    onUserTurn(true);
    // Counted so that TearDown can end turns that a failed ASSERT left open; a leftover one would
    // hold back compactions in later tests.
    ++userTurns_;
  }
  void onUserTurnsEnd() {
    for (; userTurns_ > 0; --userTurns_) onUserTurn(false);
  }
  std::string transcriptSent() {
    auto reqs = fake_.requests();
    if (reqs.empty()) return "";
    Json body = *parseJSON(reqs.back().body);
    // Message 0 is the system prompt; message 1 carries the previous summary, the transcript and
    // the instructions.
    return body["messages"][1]["content"];
  }

  bool logContains(const std::string& needle) {
    // Opened afresh on each call, so polling through waitUntil sees lines written since the last
    // look.
    std::ifstream in(home_.path("test.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(needle) != std::string::npos;
  }

  TempHome home_;
  FakeEngine fake_;
  int userTurns_ = 0;
};

TEST_F(CompactionTest, MessageEstimate) {
  Message m = bulkMsg("assistant", 2960);
  EXPECT_EQ(messageTokens(m), 1000);
  m.reasoning = std::string(600, 'r');
  m.tool_calls.push_back({"c1", "write_file", std::string(31, '{')});
  m.tool_calls.push_back({"c2", "write_file", std::string(2, '{')});
  // That is 1100 + 10 + 0 = 1110. Each call's arguments are divided and rounded down separately:
  // 31 / 3 + 2 / 3 gives 10, where the 33 bytes taken together would give 11.
  EXPECT_EQ(messageTokens(m), (300 + 2960 + 40) / 3 + 10 + 0);
  EXPECT_EQ(messageTokens(m, false), 1000 + 10);
}

TEST_F(CompactionTest, StartsAtTheThreshold) {
  // Together with the open user turn this keeps a due chat waiting for about three seconds, long
  // enough to look at the counters before it goes on.
  CompactionPace hold{.checks = 300, .interval = 10ms};
  setCompactionPaceForTest(&hold);
  userTurnStarts();
  struct Case {
    int64_t nCtx;
    size_t bytes;  // one message of (bytes + 40) / 3 tokens
    bool starts;
  };
  // The limit is 45% of the context, rounded down. For 32768 it is 14745: 44192 bytes are 14744
  // tokens and 44195 are 14745. For 16384, which 0 and -5 fall back to, it is 7372: 22073 bytes
  // are 7371 tokens and 22076 are 7372.
  for (Case c : {Case{32768, 44192, false}, Case{32768, 44195, true}, Case{0, 22073, false},
                 Case{0, 22076, true}, Case{-5, 22076, true}}) {
    Chat chat;
    chat.id = newID();
    chat.messages.push_back(bulkMsg("user", c.bytes));
    ASSERT_TRUE(saveChat(chat));
    SCOPED_TRACE(testing::Message() << c.nCtx << " " << c.bytes);
    // Read anew for every case, because chats found due in earlier cases are still waiting and
    // stay counted.
    const size_t before = compactionsPendingForTest();
    const size_t dueBefore = compactionsDueForTest();
    maybeCompact(chat.id, c.nCtx);
    // The task decides; a chat not due is free again at once.
    if (c.starts) {
      EXPECT_TRUE(waitUntil([&] { return compactionsDueForTest() == dueBefore + 1; }));
      EXPECT_EQ(compactionsPendingForTest(), before + 1);
      // A second trigger while the first waits starts nothing.
      maybeCompact(chat.id, c.nCtx);
      EXPECT_EQ(compactionsPendingForTest(), before + 1);
      EXPECT_EQ(compactionsDueForTest(), dueBefore + 1);
    } else {
      EXPECT_TRUE(waitUntil([&] { return compactionsPendingForTest() == before; }));
      EXPECT_EQ(compactionsDueForTest(), dueBefore);
    }
  }
  // The waits end after their last check; one message folds nothing.
  onUserTurnsEnd();
  EXPECT_TRUE(waitUntil([] { return compactionsPendingForTest() == 0; }, 30s));
  EXPECT_TRUE(fake_.requests().empty());
}

// The check reads the chat in its own task: the turn that asks is not held up by the store.
TEST_F(CompactionTest, CheckReadsTheChatInItsOwnTask) {
  // A single check 1 ms long lets the compaction run almost at once after the store is released.
  CompactionPace quick{.checks = 1, .interval = 1ms};
  setCompactionPaceForTest(&quick);
  Chat chat = longChat(10);
  std::atomic<bool> holding{false}, asked{false};
  Channel<bool> release(1);
  // Another chat's save holds the store while the check is asked for.
  Chat other = longChat(1);
  std::thread holder([&] {
    (void)updateChat(other.id, [&](Chat&) {
      holding = true;
      release.recv();
    });
  });
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
  std::thread asker([&] {
    maybeCompact(chat.id, 16384);
    asked = true;
  });
  // EXPECT rather than ASSERT: even on failure the lines below must release the store and join
  // both threads, since destroying a joinable std::thread ends the process.
  EXPECT_TRUE(waitUntil([&] { return asked.load(); }, 5s));
  release.trySend(true);
  holder.join();
  asker.join();
  EXPECT_TRUE(waitUntil([&] { return loadChat(chat.id)->summary_upto > 0; }, 30s));
}

// A compaction task that cannot start leaves the chat free for the next check, and says so.
TEST_F(CompactionTest, FailedStartFreesTheChat) {
  CompactionPace quick{.checks = 1, .interval = 1ms};
  setCompactionPaceForTest(&quick);
  Chat chat = longChat(10);
  failCompactionStartsForTest(true);
  maybeCompact(chat.id, 16384);
  failCompactionStartsForTest(false);
  // Checked without waiting: a failed start has to free the chat before maybeCompact returns. If
  // its id stayed in the set, the second call below would start nothing.
  EXPECT_EQ(compactionsPendingForTest(), 0u);
  EXPECT_TRUE(logContains("[compact] chat " + chat.id + ": starting the compaction: "));
  maybeCompact(chat.id, 16384);
  EXPECT_TRUE(waitUntil([&] { return loadChat(chat.id)->summary_upto > 0; }, 30s));
}

// With keep 9830 the newest nine messages begin at index 11, an assistant's, so the cut moves on
// to 12; with 4915 the newest four begin at 16, already a user's. A start of -3 counts as 0. From
// 13 three messages fold, but from 14 the two before index 16 are left alone, and a start of 50,
// past the end, stays as it is.
TEST_F(CompactionTest, KeepsTheNewestPartFromAUserMessage) {
  struct Case {
    int64_t nCtx;
    int64_t upto;
    int64_t cut;  // wanted summary_upto; upto when nothing folds
  };
  // 20 messages of 1000 tokens: keep 9830 holds 9 of them, 4915 holds 4.
  for (Case c : {Case{32768, 0, 12}, Case{0, 0, 16}, Case{0, -3, 16}, Case{0, 13, 16},
                 Case{0, 14, 14}, Case{32768, 50, 50}}) {
    Chat chat = longChat(10);
    ASSERT_TRUE(updateChat(chat.id, [&](Chat& s) { s.summary_upto = c.upto; }));
    size_t requests = fake_.requests().size();
    // compactChat does not apply the 45% limit itself: from 13 only 7000 tokens are unsummarised,
    // below 7372, and the fold still happens.
    ASSERT_TRUE(compactChat(Context(), chat.id, c.nCtx == 0 ? 16384 : c.nCtx));
    auto saved = loadChat(chat.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->summary_upto, c.cut) << c.nCtx << " from " << c.upto;
    if (c.cut != c.upto) {
      EXPECT_EQ(saved->messages[static_cast<size_t>(c.cut)].role, "user");
      EXPECT_EQ(saved->summary, "They planned a shop.");
      EXPECT_EQ(fake_.requests().size(), requests + 1);
    } else {
      // Nothing to fold must also cost no model call.
      EXPECT_EQ(fake_.requests().size(), requests);
    }
  }
}

TEST_F(CompactionTest, NewestExchangeLargerThanKeepFoldsNothing) {
  Chat chat = longChat(4);
  // The last answer alone is (15000 + 40) / 3 = 5013 tokens, over the 4915 to keep, so no user
  // message starts a part that fits and there is nowhere to cut.
  ASSERT_TRUE(updateChat(chat.id, [](Chat& s) {
    s.messages.push_back(bulkMsg("user", 30));
    s.messages.push_back(bulkMsg("assistant", 3 * 5000));
  }));
  ASSERT_TRUE(compactChat(Context(), chat.id, 16384));
  EXPECT_EQ(loadChat(chat.id)->summary_upto, 0);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CompactionTest, TranscriptLinesAndPreviousSummary) {
  Chat chat;
  chat.id = newID();
  chat.summary = "Earlier: a bakery.";
  Message u = bulkMsg("user", 0);
  u.content = "Make the site";
  Message call = bulkMsg("assistant", 0);
  call.tool_calls.push_back({"c1", "write_file", R"({"path":"Projects/bakery/index.html"})"});
  Message failed = bulkMsg("tool", 0);
  failed.tool_ok = false;
  failed.content = "disk full\nsecond line";
  Message ok = bulkMsg("tool", 0);
  ok.tool_ok = true;
  ok.content = "written";
  Message a = bulkMsg("assistant", 0);
  a.content = "Done.";
  chat.messages = {u, call, failed, ok, a, bulkMsg("user", 1600, 'q')};
  // A call without text gives just its bracketed line, a failed result gives its first line, and a
  // successful result gives no line. The 1600-byte message is cut to 1500, and the note counts the
  // 100 left out.
  std::string t = compactionTranscript(chat, 0, chat.messages.size());
  EXPECT_EQ(t,
            "User: Make the site\n"
            "[Tavrin used write_file Projects/bakery/index.html]\n"
            "[that failed: disk full]\n"
            "Tavrin: Done.\n"
            "User: " +
                std::string(1500, 'q') + "\n…[truncated 100 chars]\n");

  // Sent after the previous summary, with the fold's own texts.
  for (int i = 0; i < 4; ++i) chat.messages.push_back(bulkMsg(i % 2 ? "assistant" : "user", 2960));
  ASSERT_TRUE(saveChat(chat));
  // Keep is 3000 here, so the cut falls on the user message at index 8 and all the messages of the
  // transcript above are folded.
  ASSERT_TRUE(compactChat(Context(), chat.id, 10000));
  std::string sent = transcriptSent();
  EXPECT_TRUE(
      sent.starts_with("Previous summary:\nEarlier: a bakery.\n\nConversation to fold in:\n"
                       "User: Make the site\n[Tavrin used write_file"))
      << sent.substr(0, 200);
  EXPECT_TRUE(
      sent.ends_with("open tasks and anything Tavrin promised. Specific and compact; no "
                     "filler."));
  Json body = *parseJSON(fake_.requests().back().body);
  EXPECT_EQ(body["max_tokens"], 700);
  EXPECT_EQ(body["messages"][0]["content"],
            "You keep the memory of a long conversation between a user and Tavrin, their AI. "
            "Never invent anything.");
}

TEST_F(CompactionTest, BadSummariesSaveNothing) {
  for (const char* reply :
       {R"({"summary":"   "})", R"({"summary":5})", R"({"other":"x"})", "not json at all"}) {
    // The four replies are a blank summary, a number in place of text, a missing field and text
    // that is not JSON.
    answer(reply);
    Chat chat = longChat(10);
    auto r = compactChat(Context(), chat.id, 16384);
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(loadChat(chat.id)->summary_upto, 0) << reply;
  }
  answer(R"({"summary":"   "})");
  EXPECT_EQ(compactChat(Context(), longChat(10).id, 16384).error().message(), "empty summary");
  EXPECT_FALSE(compactChat(Context(), "0123456789abcdef", 16384));  // no such chat
}

TEST_F(CompactionTest, TurnSavingDuringTheSummaryWinsAndLosesNothing) {
  Chat chat = longChat(10);
  // The summary takes a while; meanwhile a user turn runs in the chat and saves its answer.
  auto s = parseEngineScript(*parseJSON(
      R"({"replies":[{"delay_ms":0,"frames":[{"content":"{\"summary\":\"late\"}","delay_ms":400}]}]})"));
  ASSERT_TRUE(s);
  // The 400 ms delay leaves time for a turn to start and save while the summary is still on its
  // way.
  fake_.setScript(*s);
  std::atomic<bool> release{false};
  // Saves one message, then keeps the turn live until released, so the fold finds a live turn when
  // it tries to save.
  setTurnBodyForTest([&](Turn& t, Chat& c, const std::string&) {
    ASSERT_TRUE(
        updateChat(c.id, [](Chat& s) { s.messages.push_back(bulkMsg("assistant", 10, 'z')); }));
    while (!release && !t.ctx.err()) std::this_thread::sleep_for(5ms);
  });
  std::thread fold([&] {
    auto r = compactChat(Context(), chat.id, 16384);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "chat changed during compaction");
  });
  // The request in flight shows that the fold has already read the chat; a turn started earlier
  // would not test a change made in between.
  ASSERT_TRUE(waitUntil([&] { return !fake_.requests().empty(); }, 10s));
  auto turn = startTurn({.chat_id = chat.id, .text = "still here?"});
  ASSERT_TRUE(turn);
  // Joined before the release: were the turn allowed to end first, the fold might no longer meet a
  // live one.
  fold.join();
  release = true;
  // Draining the events waits for the turn to end, so its body no longer uses `release` or the
  // chat when they are checked or destroyed.
  while (turn->turn->events().recv()) {
  }
  auto saved = loadChat(chat.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->summary_upto, 0);
  // The 20 old messages, the user's "still here?" and the one the turn body added.
  EXPECT_EQ(saved->messages.size(), 22u);
  EXPECT_EQ(saved->messages.back().content, std::string(10, 'z'));
}

TEST_F(CompactionTest, UserTurnCancelsTheSummary) {
  CompactionPace quick{.checks = 1, .interval = 1ms};
  setCompactionPaceForTest(&quick);
  // The reply never ends, so the task can finish in time only by being cancelled.
  answer("", true);
  Chat chat = longChat(10);
  maybeCompact(chat.id, 16384);
  ASSERT_TRUE(waitUntil([&] { return !fake_.requests().empty(); }, 10s));
  userTurnStarts();  // preempts the background job
  ASSERT_TRUE(waitUntil([] { return compactionsPendingForTest() == 0; }, 10s));
  EXPECT_EQ(loadChat(chat.id)->summary_upto, 0);
  ASSERT_TRUE(waitUntil([&] { return logContains("[compact] context canceled"); }, 5s));
}

// A long chat, one turn through the agent loop: the chat is folded after it, and the next turn's
// request carries the summary in place of the folded messages.
TEST_F(CompactionTest, AfterATurnTheNextRequestCarriesTheSummary) {
  CompactionPace quick{.checks = 3, .interval = 1ms};
  setCompactionPaceForTest(&quick);
  // Only the summary request asks for a JSON schema, so the first reply answers it and the second
  // serves the turns.
  auto s = parseEngineScript(*parseJSON(R"({"replies":[
      {"match":{"body_contains":"json_schema"},"repeat":true,
       "frames":[{"content":"{\"summary\":\"They planned a shop.\"}"}]},
      {"repeat":true,"frames":[{"content":"Sure."},{"finish":"stop"}]}]})"));
  ASSERT_TRUE(s) << s.error().message();
  fake_.setScript(*s);
  Chat chat = longChat(10);
  // Message 0 is folded by any compaction that starts at the beginning, so its text must be gone
  // from the next turn's request.
  ASSERT_TRUE(updateChat(chat.id, [](Chat& c) { c.messages[0].content = "FIRST-MESSAGE-MARKER"; }));

  auto first = startTurn({.chat_id = chat.id, .text = "and now?"});
  ASSERT_TRUE(first);
  while (first->turn->events().recv()) {
  }
  ASSERT_TRUE(waitUntil([&] { return loadChat(chat.id)->summary_upto > 0; }, 30s));
  auto saved = loadChat(chat.id);
  EXPECT_EQ(saved->summary, "They planned a shop.");
  EXPECT_EQ(saved->messages[static_cast<size_t>(saved->summary_upto)].role, "user");
  // The line is logged just after the save.
  EXPECT_TRUE(waitUntil([&] { return logContains("[compact] chat " + chat.id + ": summarized "); }));

  // The compaction must be over before the second turn starts, or that turn could cancel it, and
  // its request could be mistaken for the turn's below.
  ASSERT_TRUE(waitUntil([] { return compactionsPendingForTest() == 0; }, 30s));
  auto second = startTurn({.chat_id = chat.id, .text = "thanks"});
  ASSERT_TRUE(second);
  while (second->turn->events().recv()) {
  }
  auto reqs = fake_.requests();
  ASSERT_FALSE(reqs.empty());
  const std::string& body = reqs.back().body;
  EXPECT_NE(body.find("They planned a shop."), std::string::npos);
  EXPECT_EQ(body.find("FIRST-MESSAGE-MARKER"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
