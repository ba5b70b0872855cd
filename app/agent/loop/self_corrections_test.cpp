// The agent loop's self-corrections end to end: turns answered by the scripted model server, each
// checked by its events and the request bodies the server recorded.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/agent_pace.h"
#include "agent/request/gen_speed.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "chat/store.h"
#include "runtime/cloud/providers.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fakehttp.h"
#include "tests/support/search_page.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fixtures.h"
#include "tests/support/turn_events.h"
#include "tests/support/turn_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Fragments of the notes the loop puts into the last user message of a request. The tests look for
// them there by exact match, so a rewording in the loop has to be repeated here.
const char* const kClaimNote = "IMPORTANT: you must actually perform the user's request";
const char* const kBadJSONNote = "IMPORTANT: your last tool call was not valid JSON";
const char* const kDoneNote = "The job is DONE and Zivudirad is handling everything from here.";
const char* const kRepeatNote = "IMPORTANT: your previous draft repeated an earlier message";

// Fixture for one agent loop talking to a scripted engine. A test hands over its replies with
// script(), runs a turn, then compares three views of it: the events the turn sent, the request
// bodies the engine recorded, and the chat as it was stored. The loop finds the engine through
// TAVRIN_ENGINE_URL, which is set for the length of one test.
class SelfCorrectionTest : public ::testing::Test {
 protected:
  // The turn state and the measured speed outlive a single test, so both are reset first. The pace
  // is read before it is replaced, because TearDown puts that saved value back.
  void SetUp() override {
    resetTurnStateForTest();
    resetGenSpeedForTest();
    pace_ = agentPace();
    // Restart waits are multiples of restartUnit, so with 40 ms the first three last 40, 80 and
    // 120 ms and the drop tests stay quick.
    setAgentPaceForTest({.restartUnit = 40ms, .researchLimit = 2s});
    ToolRows rows;
    rows.launch.push_back(fakeToolRow("launch_business", "read"));
    assembleTools(std::move(rows));
    // A fatal failure in SetUp keeps the test body from running, so no turn is started without a
    // server behind it.
    ASSERT_TRUE(fake_.start());
    ::setenv("TAVRIN_ENGINE_URL", fake_.baseURL().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    setAgentPaceForTest(pace_);
    assembleTools();
  }

  // ASSERT_TRUE leaves just this helper, not the calling test: a script that does not parse marks
  // the test as failed, but its body runs on with whatever the server held before.
  void script(const Json& j) {
    auto s = parseEngineScript(j);
    ASSERT_TRUE(s) << s.error().message();
    fake_.setScript(*s);
  }

  // The chat requests' bodies, in order.
  std::vector<Json> bodies() {
    std::vector<Json> out;
    // Requests to other paths are skipped, so that b[0] is the first draft's request and b[1] the
    // one after it.
    for (const FakeRequest& r : fake_.requests()) {
      if (r.path.ends_with("/chat/completions")) out.push_back(r.json());
    }
    return out;
  }
  // Searches from the end, since tool results and earlier answers can stand around the user's
  // message that carries the notes. Content that is not a plain string comes back as the whole
  // message in JSON, where newlines and quotes are escaped. Without a user message the result is
  // empty, so a count of any note in it is 0.
  static std::string lastUser(const Json& body) {
    for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
      if ((*it)["role"] == "user") {
        return (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : toJSON(*it);
      }
    }
    return "";
  }
  // Steps on by one character after a hit, so overlapping hits count too: "aa" in "aaa" is found
  // at 0 and 1 and gives 2.
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // The event types without the stream's own reports, statistics and the mode.
  static std::vector<std::string> mainTypes(const std::vector<Json>& events) {
    // Text pieces are dropped as well, so an expected list does not depend on how many pieces an
    // answer arrived in. What stays is the outline of the turn: starts, discards, notices, tool
    // steps, errors and the end.
    std::vector<std::string> out;
    for (const std::string& t : eventTypes(events)) {
      if (t != "progress" && t != "reasoning" && t != "mode" && t != "tool_pending" &&
          t != "tool_args" && t != "stats" && t != "content") {
        out.push_back(t);
      }
    }
    return out;
  }
  // An event without a text adds an empty string, so the length of the result is still the number
  // of events of that type.
  static std::vector<std::string> texts(const std::vector<Json>& events, const char* type) {
    std::vector<std::string> out;
    for (const Json& e : eventsOfType(events, type)) out.push_back(e.value("text", ""));
    return out;
  }

  // Runs a turn to its end and returns its events. An unset mode becomes "fast", so that no test
  // depends on the automatic choice by accident. chatID_ is set to the turn's chat for later
  // loadChat calls or a follow-up turn; when the start fails it keeps its old value and the list
  // is empty.
  std::vector<Json> turn(ChatRequest req) {
    if (req.mode.empty()) req.mode = "fast";
    auto r = startTurn(std::move(req));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    chatID_ = r->chat.id;
    return readAllEvents(*r->turn);
  }

  // The default match puts no condition on the request. Tests that tie a reply to one draft of the
  // turn pass {"step", n}, with n counted from 1.
  static Json reply(Json frames, Json match = Json::object()) {
    return Json{{"match", std::move(match)}, {"frames", std::move(frames)}};
  }
  // The frames of one complete answer: its text, the finish reason and a timings frame, which the
  // writing speed is measured from.
  static Json text(const std::string& t, const std::string& finish = "stop") {
    return Json::array({Json{{"content", t}}, Json{{"finish", finish}}, Json{{"timings", true}}});
  }

  // Declared first, so it is created before the server and the other members and destroyed after
  // them.
  TempHome home_;
  FakeEngine fake_;
  // The pace found by SetUp, kept for TearDown.
  AgentPace pace_;
  std::string chatID_;
};

// An answer that claims a change without having called a tool is thrown away and asked for again
// with a tool call demanded. The second reply makes the same kind of claim and calls nothing
// either, yet it is kept, so this correction happens once in a turn and cannot loop.
TEST_F(SelfCorrectionTest, AClaimedChangeIsAskedForWithToolsRequired) {
  script({{"replies", Json::array({reply(text("Done! The button is now blue.")),
                                   reply(text("Done, the button is now blue for real."))})}});
  auto events = turn({.text = "make the button blue"});
  EXPECT_EQ(mainTypes(events),
            (std::vector<std::string>{"assistant_start", "discard", "assistant_start", "done"}));
  // This retry is silent: the user sees the draft replaced without an explanation.
  EXPECT_TRUE(texts(events, "notice").empty());
  // The discard carries the id of the assistant_start it takes back, which tells a client which
  // draft to remove.
  EXPECT_EQ(eventsOfType(events, "discard")[0]["id"], events[0]["id"]);
  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FALSE(b[0].contains("tool_choice"));
  EXPECT_EQ(b[1]["tool_choice"], "required");
  EXPECT_EQ(count(lastUser(b[0]), kClaimNote), 0u);
  EXPECT_EQ(count(lastUser(b[1]), kClaimNote), 1u);
  // Only the kept answer is stored.
  auto chat = loadChat(chatID_);
  // One user message and one answer; a stored draft would make it three.
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].content, "Done, the button is now blue for real.");
}

// The engine fails on the tool call's arguments every time. Three retries are allowed, so four
// requests go out, and the fourth failure ends the turn with an error followed by done.
TEST_F(SelfCorrectionTest, MalformedToolCallsAreRetriedThreeTimes) {
  // Some text arrives before the error frame, so there is a partial draft to discard.
  Json bad = Json::array(
      {Json{{"content", "Let me write"}}, Json{{"error", "Failed to parse tool call arguments"}}});
  script({{"replies", Json::array({Json{{"repeat", true}, {"frames", bad}}})}});
  auto events = turn({.text = "write the file"});
  EXPECT_EQ(mainTypes(events),
            (std::vector<std::string>{"assistant_start", "discard", "notice", "assistant_start",
                                      "discard", "notice", "assistant_start", "discard", "notice",
                                      "assistant_start", "error", "done"}));
  EXPECT_EQ(texts(events, "notice"),
            std::vector<std::string>(3, "Fixing a malformed tool call and retrying…"));
  auto b = bodies();
  ASSERT_EQ(b.size(), 4u);
  // The notes add up over the retries: the first request has none, the second one, and the fourth
  // has three.
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(count(lastUser(b[i]), kBadJSONNote), i) << i;
  }
  // Just the user's message remains; no half answer is saved after the error.
  EXPECT_EQ(loadChat(chatID_)->messages.size(), 1u);
}

TEST_F(SelfCorrectionTest, BlankLengthStopsTrimHarderTwiceThenKeepTheAnswer) {
  // One repeating reply serves every request here: it stops for length without having written a
  // word.
  script({{"replies", Json::array({Json{{"repeat", true},
                                        {"frames", Json::array({Json{{"finish", "length"}},
                                                                Json{{"timings", true}}})}}})}});
  // Calls startTurn directly, because the check on tight below needs the turn object, which turn()
  // does not hand out.
  auto r = startTurn({.text = "hello", .mode = "fast"});
  ASSERT_TRUE(r);
  auto events = readAllEvents(*r->turn);
  // Raised twice, never past 2 (read once the turn's work has ended).
  EXPECT_EQ(r->turn->tight, 2);
  // The third length stop is followed by a notice but no discard, so that answer is kept and
  // stored, empty as it is.
  EXPECT_EQ(mainTypes(events),
            (std::vector<std::string>{"assistant_start", "discard", "notice", "assistant_start",
                                      "discard", "notice", "assistant_start", "notice", "done"}));
  EXPECT_EQ(
      texts(events, "notice"),
      (std::vector<std::string>{
          "Memory was full — tidied up and retrying…", "Memory was full — tidied up and retrying…",
          "Reply hit the context limit. Start a new chat or raise the context size in "
          "Settings."}));
  EXPECT_EQ(bodies().size(), 3u);
  EXPECT_EQ(loadChat(r->chat.id)->messages.size(), 2u);
}

// Covers a model that stops normally without any answer text. Unlike the length stop above, a
// blank that comes twice is discarded both times and leaves nothing in the chat.
TEST_F(SelfCorrectionTest, ABlankAnswerIsAskedForAgainOnceAndNeverSaved) {
  // Reasoning alone does not count as an answer.
  const Json blank = Json::array({Json{{"reasoning", "Let me think about that."}},
                                  Json{{"finish", "stop"}}, Json{{"timings", true}}});
  const std::string notice =
      "The brain gave an empty answer. Ask again, or put the question another way.";
  // stored counts the user's message too, so 1 means that no answer was saved and 2 that one was.
  struct Case {
    std::string name;
    Json replies;
    std::vector<std::string> types;
    std::vector<std::string> notices;
    size_t stored;
  } cases[] = {
      {"blank twice: the notice and nothing stored",
       Json::array({Json{{"repeat", true}, {"frames", blank}}}),
       {"assistant_start", "discard", "assistant_start", "discard", "notice", "done"},
       {notice},
       1},
      {"blank, then an answer: the answer is kept",
       Json::array({reply(blank, {{"step", 1}}), reply(text("Blue is calm."), {{"step", 2}})}),
       {"assistant_start", "discard", "assistant_start", "done"},
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"replies", c.replies}});
    auto events = turn({.text = "what colour is calm?"});
    EXPECT_EQ(mainTypes(events), c.types);
    EXPECT_EQ(texts(events, "notice"), c.notices);
    // Both cases need exactly one retry, whether or not it helps.
    EXPECT_EQ(bodies().size(), 2u);
    auto chat = loadChat(chatID_);
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->messages.size(), c.stored);
    // messages[1] exists only in the case that keeps an answer.
    if (c.stored == 2) {
      EXPECT_EQ(chat->messages[1].content, "Blue is calm.");
    }
    // The server's record spans the loop, so without clearing it the second case would count 4
    // requests instead of 2.
    fake_.http().clearRecord();
  }
}

// After a successful launch call the next request forbids tools and carries the done note, so the
// model can do nothing but tell the user about it. The first request must show neither, which
// proves that the call caused the change.
TEST_F(SelfCorrectionTest, ALaunchedBusinessPutsTheTurnInDoneMode) {
  Json call = {{"index", 0},
               {"id", "call_1"},
               {"name", "launch_business"},
               {"arguments", R"({"what":"a T-shirt brand"})"}};
  script({{"replies", Json::array({reply(Json::array({Json{{"tool_calls", Json::array({call})}},
                                                      Json{{"finish", "tool_calls"}}}),
                                         {{"step", 1}}),
                                   reply(text("Your brand is live."), {{"step", 2}})})}});
  auto events = turn({.text = "start a T-shirt business"});
  EXPECT_EQ(events.back()["type"], "done");
  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FALSE(b[0].contains("tool_choice"));
  EXPECT_EQ(b[1]["tool_choice"], "none");
  EXPECT_EQ(count(lastUser(b[1]), kDoneNote), 1u);
  EXPECT_EQ(count(lastUser(b[0]), kDoneNote), 0u);
}

// The first turn stores an answer and the second turn, in the same chat, gets the identical text.
// The loop compares the draft with the earlier answer, discards it and tries once more.
TEST_F(SelfCorrectionTest, ARepeatedAnswerIsRetriedOnceWithPenalties) {
  const std::string same = "Here is everything you need to know about saving player data.";
  script({{"replies", Json::array({Json{{"repeat", true}, {"frames", text(same)}}})}});
  turn({.text = "tell me about saving"});
  // Passing chat_id continues the first turn's chat; in a new chat there would be no earlier
  // message to repeat.
  auto events = turn({.chat_id = chatID_, .text = "and again"});
  EXPECT_EQ(mainTypes(events),
            (std::vector<std::string>{"assistant_start", "discard", "assistant_start", "done"}));
  auto b = bodies();
  // One request for the first turn, then b[1] as the second turn's draft and b[2] as its retry.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NE(b[1]["temperature"], 1.0);  // the sampled value before the retry
  EXPECT_EQ(b[2]["presence_penalty"], 1.5);
  EXPECT_EQ(b[2]["temperature"], 1.0);
  EXPECT_EQ(count(lastUser(b[2]), kRepeatNote), 1u);
  // The retry said it again: kept.
  auto chat = loadChat(chatID_);
  // Two turns with a question and an answer each; index 3 is the second answer.
  ASSERT_EQ(chat->messages.size(), 4u);
  EXPECT_EQ(chat->messages[3].content, same);
}

// The model writes a file with a syntax error and then calls the job finished. That answer is
// discarded, and the next request names the file and demands a tool call. The third reply edits
// nothing and is still kept, so a file the model fails to mend does not hold the turn forever.
TEST_F(SelfCorrectionTest, AFileLeftBrokenIsFixedBeforeTheAnswer) {
  // The function is never closed with "end", which the check of written files has to catch.
  Json write = {{"index", 0},
                {"id", "call_1"},
                {"name", "write_file"},
                {"arguments", R"({"path":"main.lua","content":"function f()\n  print(1)\n"})"}};
  // Step 1 writes the file, step 2 is the early answer, and step 3 answers the request to fix it.
  script({{"replies", Json::array({reply(Json::array({Json{{"tool_calls", Json::array({write})}},
                                                      Json{{"finish", "tool_calls"}}}),
                                         {{"step", 1}}),
                                   reply(text("Your script is ready."), {{"step", 2}}),
                                   reply(text("Fixed and ready."), {{"step", 3}})})}});
  auto events = turn({.text = "make main.lua"});
  EXPECT_EQ(mainTypes(events),
            (std::vector<std::string>{"assistant_start", "tool_call", "tool_running", "tool_result",
                                      "file", "assistant_start", "discard", "notice",
                                      "assistant_start", "done"}));
  EXPECT_EQ(texts(events, "notice"),
            std::vector<std::string>{"Found a problem in my work — fixing it before I finish…"});
  auto b = bodies();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2]["tool_choice"], "required");
  const std::string sent = lastUser(b[2]);
  // Matches just up to the file name, since the text of the problem comes from the checker.
  EXPECT_NE(sent.find("BEFORE FINISHING: these files still have problems — fix them with "
                      "edit_file now, then summarize:\n- main.lua: "),
            std::string::npos)
      << sent;
}

// Here the faulty code stands in the answer itself and no file was written. The first draft loops
// without ever waiting; the second calls task.wait on each pass and is accepted.
TEST_F(SelfCorrectionTest, BrokenLuauInAnAnswerIsWrittenAgain) {
  script({{"replies",
           Json::array({reply(text("Use this:\n```lua\nwhile true do\n  part.Color = x\nend\n```"),
                              {{"step", 1}}),
                        reply(text("Use this:\n```lua\nwhile true do\n  task.wait(1)\nend\n```"),
                              {{"step", 2}})})}});
  auto events = turn({.text = "how do I loop forever in Luau"});
  EXPECT_EQ(mainTypes(events), (std::vector<std::string>{"assistant_start", "discard", "notice",
                                                         "assistant_start", "done"}));
  EXPECT_EQ(texts(events, "notice"),
            std::vector<std::string>{"Found a problem in my code — fixing it before I answer…"});
  const std::string sent = lastUser(bodies().at(1));
  EXPECT_NE(sent.find("BEFORE ANSWERING: your Luau code had these problems — write the answer "
                      "again with them fixed:\n- "),
            std::string::npos)
      << sent;
  // The correction is a new text, so no tool call is demanded, unlike for a broken file.
  EXPECT_FALSE(bodies()[1].contains("tool_choice"));
}

// The final review of cloud answers: the own cloud is a second scripted server, which answers
// the chat steps in turn and the review at its /v1/review.
class ReviewTest : public SelfCorrectionTest {
 protected:
  // The base fixture comes first, since it starts the local engine and resets the turn state. The
  // cloud state is reset after its address is set, so nothing learned from an earlier address is
  // carried over.
  void SetUp() override {
    SelfCorrectionTest::SetUp();
    ASSERT_TRUE(cloud_.start());
    ::setenv("TAVRIN_CLOUD_URL", cloud_.baseURL().c_str(), 1);
    resetCloudStateForTest();
    // Sends the turn to the cloud instead of the local engine, whose script is left without
    // replies so that an answer can come from the cloud alone.
    updateSettings([](Settings& s) { s.cloud_boost = "always"; });
    script({{"replies", Json::array()}});
  }
  // Undoes the cloud's part first, then hands over to the base fixture.
  void TearDown() override {
    ::unsetenv("TAVRIN_CLOUD_URL");
    resetCloudStateForTest();
    SelfCorrectionTest::TearDown();
  }
  // The cloud's answers, each under the brain label `label` (empty: the cloud names none).
  void scriptCloud(const std::string& label) {
    Json replies = Json::array();
    for (const std::string& a : answers_) {
      Json r = {{"frames", text(a)}};
      if (!label.empty()) r["headers"] = {{"X-Tavrin-Brain", label}};
      replies.push_back(std::move(r));
    }
    // The scripted review objects every time it is asked, so a turn that ends with the first
    // answer was not reviewed.
    auto s = parseEngineScript(
        Json{{"replies", std::move(replies)},
             {"review", {{"ok", false}, {"fixes", Json::array({"the loop never waits"})}}}});
    ASSERT_TRUE(s) << s.error().message();
    cloud_.setScript(*s);
  }
  size_t reviews() {
    size_t n = 0;
    for (const FakeRequest& r : cloud_.requests()) n += r.path == "/v1/review";
    return n;
  }

  FakeEngine cloud_;
  // The draft and its improved version, in the order the cloud gives them.
  std::vector<std::string> answers_ = {"```python\nwhile True: pass\n```",
                                       "```python\nwhile True: time.sleep(1)\n```"};
};

TEST_F(ReviewTest, TheProductsCloudAnswerIsReviewedAndAnsweredAgain) {
  scriptCloud("");  // the cloud's own default label, "Tavrin Zedur"
  auto events = turn({.text = "write a game loop script in python for my little arcade game"});
  // The draft is withdrawn only after the review has found something: the first notice comes
  // before the discard, the second after it.
  EXPECT_EQ(mainTypes(events), (std::vector<std::string>{"assistant_start", "notice", "discard",
                                                         "notice", "assistant_start", "done"}));
  EXPECT_EQ(texts(events, "notice"),
            (std::vector<std::string>{"Double-checking the work…",
                                      "Found something to fix — improving it before I answer…"}));
  // The improved answer is not sent to review again, although the script would have objected to it
  // too.
  EXPECT_EQ(reviews(), 1u);
  auto chat = loadChat(chatID_);
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].content, answers_[1]);
  EXPECT_EQ(chat->messages[1].stats.at("brain_name"), "Tavrin Zedur");
}

// Same question and same answers as in the test before; the label is the one difference, so the
// label decides whether a review takes place.
TEST_F(ReviewTest, AnotherBrainsAnswerIsNotReviewed) {
  scriptCloud("Other brain");
  auto events = turn({.text = "write a game loop script in python for my little arcade game"});
  EXPECT_EQ(mainTypes(events), (std::vector<std::string>{"assistant_start", "done"}));
  EXPECT_EQ(reviews(), 0u);
}

// The connection breaks after "Half". The partial draft is discarded, and after a wait the request
// is sent again.
TEST_F(SelfCorrectionTest, ADroppedAnswerIsPickedUpAfterAWait) {
  script({{"replies",
           Json::array({reply(Json::array({Json{{"content", "Half"}}, Json{{"drop", true}}}),
                              {{"step", 1}}),
                        reply(text("The whole answer."), {{"step", 2}})})}});
  auto events = turn({.text = "hello"});
  EXPECT_EQ(mainTypes(events), (std::vector<std::string>{"assistant_start", "discard", "notice",
                                                         "assistant_start", "done"}));
  EXPECT_EQ(texts(events, "notice"),
            std::vector<std::string>{"The brain stopped answering — picking up where I left off…"});
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first wait is one restart unit, 40 ms here. Only a lower bound is checked, as a busy
  // machine can stretch the gap but not shorten it.
  EXPECT_GE(reqs[1].at - reqs[0].at, 40ms);
  EXPECT_EQ(loadChat(chatID_)->messages.back().content, "The whole answer.");
}

// With every connection dropped, three restarts are allowed. The fourth drop brings no further
// discard but the error, with done as the last event.
TEST_F(SelfCorrectionTest, FourDropsEndTheTurnWithTheError) {
  script({{"replies", Json::array({Json{{"repeat", true},
                                        {"frames", Json::array({Json{{"content", "Half"}},
                                                                Json{{"drop", true}}})}}})}});
  auto events = turn({.text = "hello"});
  auto types = mainTypes(events);
  EXPECT_EQ(std::count(types.begin(), types.end(), "discard"), 3);
  EXPECT_EQ(types[types.size() - 2], "error");
  EXPECT_EQ(bodies().size(), 4u);
  // The waits grew: 1, 2, then 3 units.
  auto reqs = fake_.requests();
  // The wait before the fourth request is 3 units of 40 ms, so at least 120 ms.
  EXPECT_GE(reqs[3].at - reqs[2].at, 120ms);
}

TEST_F(SelfCorrectionTest, AStopDuringTheRestartWaitEndsTheTurnAtOnce) {
  // With a unit of one hour the test can finish only if a cancel breaks the wait itself.
  setAgentPaceForTest({.restartUnit = std::chrono::hours(1), .researchLimit = 2s});
  script({{"replies", Json::array({Json{{"repeat", true},
                                        {"frames", Json::array({Json{{"content", "Half"}},
                                                                Json{{"drop", true}}})}}})}});
  auto r = startTurn({.text = "hello", .mode = "fast"});
  ASSERT_TRUE(r);
  std::vector<Json> events;
  // The notice is sent before the wait begins, so cancelling on it hits the turn as it goes to
  // sleep. Reading goes on until the stream closes, to catch what follows the stop.
  while (auto ev = r->turn->events().recv()) {
    if ((*ev)["type"] == "notice") r->turn->cancel();
    events.push_back(std::move(*ev));
  }
  EXPECT_EQ(events.back()["type"], "done");
  // A stop by the user is a normal end: no error is reported and no second request goes out.
  EXPECT_TRUE(eventsOfType(events, "error").empty());
  EXPECT_EQ(bodies().size(), 1u);
}

// Fresh information: the real web_search row against a stand-in search page.
class FreshTest : public SelfCorrectionTest {
 protected:
  // Points the search tool at a local page server. Each test sets its own route there, and the
  // engine gives one fixed answer to any request, so what varies is the search.
  void SetUp() override {
    SelfCorrectionTest::SetUp();
    ASSERT_TRUE(web_.start());
    ::setenv("TAVRIN_DDG_BASE", web_.baseURL().c_str(), 1);
    script({{"replies", Json::array({Json{{"repeat", true}, {"frames", text("Here you go.")}}})}});
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_DDG_BASE");
    SelfCorrectionTest::TearDown();
  }
  FakeHttp web_;
};

// Heading of the block of search results that the loop adds to the user's message.
const char* const kHeading = "## Fresh web results for this request";

// A question about current events is searched before the model is asked, so the results already
// stand in the first request.
TEST_F(FreshTest, ACurrentQuestionGetsTheWebResults) {
  updateSettings([](Settings& s) { s.internet_tools = true; });
  web_.route("GET", "/html/", [](const FakeRequest&) {
    return FakeReply::text(
        200, searchResultsPage({{"Election live", "https://news.example/e", "Polls close at 8"}}),
        "text/html; charset=utf-8");
  });
  auto events = turn({.text = "what's the latest news on the election"});
  EXPECT_EQ(texts(events, "notice"),
            std::vector<std::string>{"🔎 Checked the web for up-to-date info"});
  const std::string sent = lastUser(bodies().at(0));
  EXPECT_EQ(count(sent, kHeading), 1u) << sent;
  EXPECT_NE(sent.find("Polls close at 8"), std::string::npos);
  // A question about nothing current searches nothing.
  const size_t searched = web_.requests().size();
  turn({.text = "tell me a joke about cats"});
  EXPECT_EQ(web_.requests().size(), searched);
}

// The search page never answers. Once researchLimit, 200 ms here, has passed, the turn goes on
// without results: no notice, no heading, but a normal answer.
TEST_F(FreshTest, AHangingSearchIsLeftBehind) {
  updateSettings([](Settings& s) { s.internet_tools = true; });
  setAgentPaceForTest({.restartUnit = 40ms, .researchLimit = 200ms});
  web_.route("GET", "/html/", [](const FakeRequest&) { return FakeReply::noAnswer(); });
  auto events = turn({.text = "what's the latest news on the election"});
  EXPECT_TRUE(texts(events, "notice").empty());
  EXPECT_EQ(count(lastUser(bodies().at(0)), kHeading), 0u);
  EXPECT_EQ(loadChat(chatID_)->messages.back().content, "Here you go.");
}

// internet_tools is not switched on here, so this also fixes that it is off in a fresh home. The
// route would answer, so a search would show up in the record.
TEST_F(FreshTest, WithoutInternetToolsNothingIsSearched) {
  web_.route("GET", "/html/", [](const FakeRequest&) {
    return FakeReply::text(200, searchResultsPage({{"X", "https://x.example", "y"}}), "text/html");
  });
  auto events = turn({.text = "what's the latest news on the election"});
  EXPECT_TRUE(texts(events, "notice").empty());
  EXPECT_TRUE(web_.requests().empty());
}

// In "auto" mode the turn reports its choice in a single mode event: a greeting gets "fast", a
// question about a failing script gets "think".
TEST_F(SelfCorrectionTest, AutoModeIsChosenFromTheMessage) {
  script({{"replies", Json::array({Json{{"repeat", true}, {"frames", text("Hi!")}}})}});
  struct Case {
    std::string text;
    std::string mode;
  };
  for (const Case& c :
       {Case{"hi there", "fast"}, Case{"why does my datastore script error?", "think"}}) {
    auto events = turn({.text = c.text, .mode = "auto"});
    auto modes = eventsOfType(events, "mode");
    ASSERT_EQ(modes.size(), 1u) << c.text;
    EXPECT_EQ(modes[0]["mode"], c.mode);
  }
  // "think" on a model without the effort flag: a thinking budget, not capped outside lean mode.
  Json think = bodies().back();
  EXPECT_EQ(think["thinking_budget_tokens"], 6000);
  EXPECT_FALSE(think.contains("reasoning_effort"));
  // The first body belongs to the greeting, whose fast mode turns the model's reasoning off.
  EXPECT_EQ(bodies().front()["reasoning_effort"], "none");
}

TEST_F(SelfCorrectionTest, LocalAnswersFeedTheWritingSpeed) {
  script({{"replies", Json::array({Json{{"repeat", true}, {"frames", text("Hi!")}}})}});
  // SetUp has reset the speed, so a changed figure must come from this turn.
  turn({.text = "hello"});
  EXPECT_NE(genTPS(), 8);  // the fake's timings give a measured speed
}

}  // namespace
}  // namespace tavrin
