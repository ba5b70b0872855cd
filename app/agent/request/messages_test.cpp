/*
 * Builds small chats in memory, turns them into request messages and compares the resulting JSON,
 * mostly byte for byte, so the exact wording of markers and headings is part of what is checked. A
 * system message leads every list buildMessages returns, which puts chat message i at out[i + 1]
 * as long as nothing was dropped or put in front. Tests that need cutting set nCtx to 1000, which
 * lands on the 1200-token floor and keeps the chats short. The note tests at the end go through
 * the chat store instead: they save a chat, set a note and load it again.
 */
#include "agent/request/messages.h"

#include <gtest/gtest.h>

#include "chat/store.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

// The id is the role plus the content's byte count, so messages of the same role and length share
// one: "pic 0" and "pic 1" both get "user5". A test that must tell messages apart by id sets its
// own. The size has to be read before the content is moved away.
Message sizedMsg(std::string role, std::string content) {
  Message m;
  m.id = role + std::to_string(content.size());
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The parameters run id, args, name, while the tool call is filled as id, name, args. The content
// is empty, so nothing of this message is left to send once its call is dropped.
Message callMsg(std::string id, std::string args = "{}", std::string name = "read_file") {
  Message m = sizedMsg("assistant", "");
  m.tool_calls.push_back({std::move(id), std::move(name), std::move(args)});
  return m;
}

// The id is that of the call being answered and must equal the one given to callMsg for the pair
// to be sent. The message's own id still comes from sizedMsg.
Message toolMsg(std::string id, std::string content) {
  Message m = sizedMsg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.tool_ok = true;
  return m;
}

std::vector<std::string> roles(const Json& list) {
  std::vector<std::string> out;
  for (const Json& m : list) out.push_back(m["role"]);
  return out;
}

// 16384 × 0.72 = 11796.48, cut to 11796; at trim level 1 the factor is 0.5, which gives 8192. The
// 300 prompt bytes cost 100 tokens and the tools another 100. The last two cases reach the floor:
// 90000 / 3 = 30000 takes the budget below zero, and 1000 × 0.72 is just 720.
TEST(MessageBudget, FollowsTheContextSizeAndTrimLevel) {
  EXPECT_EQ(messageBudget(0, 0, 0, 0), 11796);
  EXPECT_EQ(messageBudget(-5, 0, 0, 0), 11796);
  EXPECT_EQ(messageBudget(0, 0, 0, 1), 8192);
  EXPECT_EQ(messageBudget(0, 300, 100, 0), 11796 - 100 - 100);
  EXPECT_EQ(messageBudget(8192, 0, 0, 0), 5898);
  EXPECT_EQ(messageBudget(0, 90000, 0, 0), 1200);
  EXPECT_EQ(messageBudget(1000, 0, 0, 0), 1200);
}

TEST(ApproxTokens, CountsAPictureAsAbout1100) {
  Json text = Json{{"role", "user"}, {"content", std::string(300, 'a')}};
  EXPECT_EQ(approxTokens(text), static_cast<int64_t>(toJSON(text).size() / 3));
  // Two sizes far apart show that the URL's length does not count: at three bytes a token, the
  // longer one alone would add over 33000.
  for (size_t size : {100, 100000}) {
    Json pic = Json{
        {"role", "user"},
        {"content",
         Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", std::string(size, 'x')}}}},
                      Json{{"type", "text"}, {"text", "hi"}}})}};
    int64_t withoutPicture = approxTokens(pic) - 1100;
    // What remains for the role, the text part and the JSON around them must lie between 8 and 32
    // tokens. The range leaves room for how much of the picture part's own frame is counted.
    EXPECT_NEAR(withoutPicture, 20, 12) << size;
  }
}

TEST(ApproxTokens, IsTheEncodedLengthOverThree) {
  // Quotes, backslashes, control characters and multi-byte text can take more bytes encoded than
  // stored, so an estimate made from the raw string length would drift from toJSON here.
  for (std::string text :
       {std::string("plain"), std::string("q\"b\\n\nt\tc\x01\x1f<a>&"),
        std::string("é ü 漢字 \u2028 \u2029 end"), std::string(1000, 'x') + "\u2029"}) {
    Json m = Json{{"role", "tool"},
                  {"content", text},
                  {"n", 12.5},
                  {"ok", true},
                  {"list", Json::array({1, nullptr, "s"})},
                  {"empty", Json::object()}};
    // Padding by 0, 1 and 2 bytes takes the length through each remainder of 3, so a count that is
    // off by a single byte fails in at least one round.
    for (size_t pad = 0; pad < 3; ++pad) {
      m["pad"] = std::string(pad, 'p');
      EXPECT_EQ(approxTokens(m), static_cast<int64_t>(toJSON(m).size() / 3)) << text;
    }
  }
  Json tools = Json::array({Json{{"type", "function"}}});
  EXPECT_EQ(toolTokens(tools), static_cast<int64_t>(toJSON(tools).size() / 3));
}

TEST(BuildMessages, SmallChatGoesWholeWithContextInFront) {
  Chat c;
  c.messages = {sizedMsg("user", "hello"), sizedMsg("assistant", "hi!"), sizedMsg("user", "more")};
  c.messages[1].reasoning = "think";
  Json out = buildMessages(c, "SYS", "Today is Monday.", {});
  ASSERT_EQ(roles(out), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  EXPECT_EQ(out[0]["content"], "SYS");
  EXPECT_EQ(out[1]["content"],
            "[Tavrin context — background for you, not written by the user]\nToday is "
            "Monday.\n[/Tavrin context]\n\nhello");
  EXPECT_EQ(toJSON(out[2]), R"({"role":"assistant","content":"hi!","reasoning_content":"think"})");
  Json bare = buildMessages(c, "SYS", "", {});
  EXPECT_EQ(bare[1]["content"], "hello");
}

TEST(BuildMessages, OlderToolOutputOver600BytesIsCut) {
  Chat c;
  c.messages = {sizedMsg("user", "start"),           callMsg("a"),
                toolMsg("a", std::string(601, 'x')), callMsg("b"),
                toolMsg("b", std::string(600, 'y')), sizedMsg("assistant", "ok")};
  // The reasoning is worth about 1000 tokens and the two tool outputs about 400, against a budget
  // of 1200. Dropping the reasoning alone brings the list back under it, so the harder second
  // stage must not run and every message must survive.
  c.messages[5].reasoning = std::string(3000, 'r');  // puts the list just over the budget
  for (int i = 0; i < 3; ++i) {
    c.messages.push_back(sizedMsg("user", "q" + std::to_string(i)));
    c.messages.push_back(sizedMsg("assistant", "a" + std::to_string(i)));
  }
  Json out = buildMessages(c, "", "", {.nCtx = 1000});  // budget 1200 tokens
  ASSERT_EQ(out.size(), c.messages.size() + 1);
  // 601 bytes is one over the limit and loses its last byte to the marker, while the 600-byte
  // output below stays whole: the limit itself is still allowed.
  EXPECT_EQ(out[3]["content"], std::string(600, 'x') + "\n…[older tool output trimmed]");
  EXPECT_EQ(out[5]["content"], std::string(600, 'y'));
  EXPECT_FALSE(out[6].contains("reasoning_content"));

  // Under the budget nothing is cut.
  Json roomy = buildMessages(c, "", "", {});
  // With nCtx unset the budget is 11796 tokens, far above this chat's size.
  EXPECT_EQ(roomy[3]["content"], std::string(601, 'x'));
  EXPECT_TRUE(roomy[6].contains("reasoning_content"));
}

TEST(BuildMessages, StageTwoCutsHarderAndShrinksLongArguments) {
  Chat c;
  // The arguments alone come to about 1700 tokens. Cutting the tool output in the first stage
  // therefore cannot reach 1200, and the second stage has to run.
  std::string args = R"({"path":"Projects/site/index.html","content":")" + std::string(5000, 'c') +
                     R"(","theme":"neon"})";
  c.messages = {sizedMsg("user", "build"), callMsg("w", args, "write_file"),
                toolMsg("w", std::string(2000, 'o'))};
  for (int i = 0; i < 2; ++i) {
    c.messages.push_back(sizedMsg("user", "q"));
    c.messages.push_back(sizedMsg("assistant", "a"));
  }
  Json out = buildMessages(c, "", "", {.nCtx = 1000});
  ASSERT_EQ(out.size(), 8u);
  // The long content value is gone while the short path and theme stay, and the result is still a
  // valid JSON object, with a note telling the model that something was removed.
  EXPECT_EQ(out[2]["tool_calls"][0]["function"]["arguments"],
            R"({"note":"arguments trimmed to save memory","path":"Projects/site/index.html",)"
            R"("theme":"neon"})");
  // The shorter marker tells this stage from the first, which would have kept 600 bytes.
  EXPECT_EQ(out[3]["content"], std::string(220, 'o') + "\n…[trimmed]");
}

TEST(BuildMessages, FourImageMessagesSendThreePictures) {
  Chat c;
  for (int i = 0; i < 4; ++i) {
    Message m = sizedMsg("user", "pic " + std::to_string(i));
    m.images = {"p" + std::to_string(i) + ".png"};
    c.messages.push_back(m);
    c.messages.push_back(sizedMsg("assistant", "nice"));
  }
  // Message 6 is the newest one with images and now names two files, one of which the callback
  // below cannot read.
  c.messages[6].images.push_back("missing.png");
  BuildOptions o{.vision = true, .imageURL = [](const std::string& name) -> std::string {
                   return name == "missing.png" ? "" : "data:image/png;base64,QUJD";
                 }};
  Json out = buildMessages(c, "", "", o);
  EXPECT_EQ(out[1]["content"], "[1 image(s) attached earlier]\npic 0");
  // The user messages sit at 1, 3, 5 and 7 in the request, so these are the three newest. Index 1
  // got the text line instead.
  for (int i : {3, 5, 7}) {
    ASSERT_TRUE(out[i]["content"].is_array()) << i;
    EXPECT_EQ(out[i]["content"].size(), 2u) << i;  // one picture (the missing one left out), text
    EXPECT_EQ(out[i]["content"][0]["image_url"]["url"], "data:image/png;base64,QUJD");
    EXPECT_EQ(out[i]["content"].back()["type"], "text");
  }
  o.vision = false;
  Json text = buildMessages(c, "", "", o);
  // The count comes from the stored names, so the unreadable picture is included: 2, not 1.
  EXPECT_EQ(text[7]["content"], "[2 image(s) attached earlier]\npic 3");
}

TEST(BuildMessages, UnansweredToolCallsNeverGoOut) {
  Chat c;
  c.messages = {sizedMsg("user", "look"), callMsg("done"), toolMsg("done", "listing"),
                sizedMsg("user", "now write"), callMsg("cut")};  // the turn stopped mid-call
  Json out = buildMessages(c, "", "", {});
  ASSERT_EQ(roles(out), (std::vector<std::string>{"system", "user", "assistant", "tool", "user"}));
  EXPECT_EQ(out[2]["tool_calls"][0]["id"], "done");
  for (const Json& m : out) {
    if (m.contains("tool_calls")) {
      for (const Json& call : m["tool_calls"]) EXPECT_NE(call["id"], "cut");
    }
  }
  // A text answer keeps its text when its only call went unanswered; a result without its call
  // (cut away by the summary) goes too.
  c.messages[4].content = "Writing it now.";
  // The cut at 2 removes the user message and the "done" call but leaves its result first in the
  // sent range, where it has no partner. The "cut" call is still unanswered, so its message goes
  // out as text without a tool_calls key.
  c.summary = "earlier";
  c.summary_upto = 2;
  out = buildMessages(c, "", "", {});
  ASSERT_EQ(roles(out), (std::vector<std::string>{"system", "user", "assistant"}));
  EXPECT_EQ(toJSON(out[2]), R"({"role":"assistant","content":"Writing it now."})");
}

TEST(BuildMessages, SummaryCutOnlyInsideTheChat) {
  Chat c;
  c.messages = {sizedMsg("user", "one"), sizedMsg("assistant", "two"), sizedMsg("user", "three"),
                sizedMsg("assistant", "four")};
  c.summary = "They said one and two.";
  // Four messages allow cuts at 1 to 3. Each value here lies outside, so all four are sent and the
  // summary is not mentioned anywhere.
  for (int64_t upto : {-3, 0, 4, 99}) {
    c.summary_upto = upto;
    Json out = buildMessages(c, "SYS", "ctx", {});
    EXPECT_EQ(out.size(), 5u) << upto;
    EXPECT_EQ(toJSON(out).find("summary"), std::string::npos) << upto;
  }
  c.summary_upto = 2;
  Json withContext = buildMessages(c, "SYS", "ctx", {});
  ASSERT_EQ(withContext.size(), 3u);
  EXPECT_EQ(withContext[1]["content"],
            "[Tavrin context — background for you, not written by the user]\nctx\n\nEarlier in "
            "this conversation (summary):\nThey said one and two.\n[/Tavrin context]\n\nthree");
  Json noContext = buildMessages(c, "SYS", "", {});
  EXPECT_EQ(noContext[0]["content"],
            "SYS\n\n## Earlier in this conversation (summary)\nThey said one and two.");
}

TEST(BuildMessages, DropsOldestExchangesAndSaysSo) {
  Chat c;
  // Each message is about 510 tokens, the whole chat over 6000. One exchange plus the last
  // question fits into 1200 and two do not.
  for (int i = 0; i < 6; ++i) {
    c.messages.push_back(sizedMsg("user", std::string(1500, 'u')));
    c.messages.push_back(sizedMsg("assistant", std::string(1500, 'a')));
  }
  c.messages.push_back(sizedMsg("user", "last question"));
  Json out = buildMessages(c, "SYS", "", {.nCtx = 1000});
  EXPECT_LT(out.size(), c.messages.size() + 1);
  EXPECT_EQ(out.back()["content"], "last question");
  // Dropping goes by whole exchanges, so the list must not begin with an answer whose question was
  // removed.
  EXPECT_EQ(out[1]["role"], "user");
  EXPECT_EQ(out[0]["content"],
            "SYS\n\n(Earlier parts of this conversation were trimmed to fit memory.)");
  int64_t total = 0;
  // The system message is left out of the sum because messageBudget has already subtracted the
  // prompt.
  for (size_t i = 1; i < out.size(); ++i) total += approxTokens(out[i]);
  EXPECT_LE(total, 1200);

  // One huge last message: never removed, sent as it is.
  Chat big;
  big.messages = {sizedMsg("user", "hi"), sizedMsg("assistant", "yo"),
                  sizedMsg("user", std::string(9000, 'z'))};
  Json kept = buildMessages(big, "", "", {.nCtx = 1000});
  // About 3000 tokens against 1200: the request stays over budget rather than lose the question
  // being asked.
  EXPECT_EQ(kept.back()["content"], std::string(9000, 'z'));
}

TEST(BuildMessages, ContextBlockStandsAloneBeforeAnAssistantStart) {
  Chat c;
  c.messages = {sizedMsg("assistant", "Welcome back."), sizedMsg("user", "hey")};
  Json out = buildMessages(c, "SYS", "ctx", {});
  ASSERT_EQ(roles(out), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  EXPECT_EQ(out[1]["content"],
            "[Tavrin context — background for you, not written by the user]\nctx\n[/Tavrin "
            "context]");
}

TEST(BuildMessages, NoteRidesBehindTheUserText) {
  Chat c;
  c.messages = {sizedMsg("user", "what time is it")};
  c.messages[0].note = "Right now it is noon.";
  Json out = buildMessages(c, "", "", {});
  EXPECT_EQ(out[1]["content"],
            "what time is it\n\n[Tavrin's note on this message — not from the user; use it, never "
            "mention it]\nRight now it is noon.");
  // A note of nothing but white space counts as no note, so not even its heading is added.
  c.messages[0].note = "  \n";
  EXPECT_EQ(buildMessages(c, "", "", {})[1]["content"], "what time is it");
}

TEST(WithContextBlock, PutsTheBlockFirst) {
  Json parts = Json::array({Json{
      {"role", "user"},
      {"content", Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "u"}}}}})}}});
  // Inside a list content the block becomes its own text part and keeps its trailing blank; the
  // new message made for an empty list below holds the trimmed text.
  Json out = withContextBlock(parts, "B ");
  ASSERT_EQ(out[0]["content"].size(), 2u);
  EXPECT_EQ(out[0]["content"][0], (Json{{"type", "text"}, {"text", "B "}}));
  Json empty = withContextBlock(Json::array(), "  B \n");
  EXPECT_EQ(toJSON(empty), R"([{"role":"user","content":"B"}])");
}

// These tests save and load chats, which the ones above never do, so only they use the fixture.
class UserNoteTest : public HomeTest {};

TEST_F(UserNoteTest, StoresTheNoteOnTheLastUserMessage) {
  Chat c;
  c.id = "notechat";
  c.messages = {sizedMsg("user", "first"), sizedMsg("assistant", "a"), sizedMsg("user", "second"),
                sizedMsg("assistant", "b")};
  c.messages[2].id = "u2";
  ASSERT_TRUE(saveChat(c).has_value());
  // The chat has to be saved first, because the note is written by updating the stored copy. The
  // target is the last user message, index 2, although an assistant message follows it.
  ASSERT_TRUE(setUserNote(c, "remember the deadline").has_value());
  EXPECT_EQ(c.messages[2].note, "remember the deadline");
  auto stored = loadChat("notechat");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->messages[2].note, "remember the deadline");
  EXPECT_EQ(stored->messages[0].note, "");

  Chat none;
  none.id = "nouser";
  none.messages = {sizedMsg("assistant", "hi")};
  EXPECT_TRUE(setUserNote(none, "x").has_value());  // nothing to do, nothing saved
  EXPECT_FALSE(loadChat("nouser").has_value());
}

TEST_F(UserNoteTest, StoresTheContextBlockInTheSameSave) {
  Chat c;
  c.id = "ctxchat";
  c.messages = {sizedMsg("user", "hello")};
  ASSERT_TRUE(saveChat(c).has_value());
  c.ctx = "projects: none";
  c.ctx_ed = "standard";
  // The note unchanged: the context block alone is stored.
  ASSERT_TRUE(setUserNote(c, "", true).has_value());
  auto stored = loadChat("ctxchat");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ctx, "projects: none");
  EXPECT_EQ(stored->ctx_ed, "standard");

  c.ctx = "projects: one";
  // Note and context both differ from the stored chat now, and one call must bring both across.
  ASSERT_TRUE(setUserNote(c, "a note", true).has_value());
  stored = loadChat("ctxchat");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ctx, "projects: one");
  EXPECT_EQ(stored->messages[0].note, "a note");

  // A chat that is not stored: the failed save is reported.
  Chat gone;
  gone.id = "gonechat";
  gone.messages = {sizedMsg("user", "hi")};
  // The empty note changes nothing, so it is withContext that forces the write and lets the
  // missing chat show up as an error.
  EXPECT_FALSE(setUserNote(gone, "", true).has_value());
}

}  // namespace
}  // namespace tavrin
