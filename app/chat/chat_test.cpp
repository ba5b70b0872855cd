/*
 * Pins the JSON form of a chat in both directions. The encoding tests build a Chat, Message or
 * list by hand and compare the exact text, so member order, left-out members and escaping are all
 * part of what is expected. The decoding tests parse a text first and then hand the value to
 * chatFromJSON or messageFromJSON, checking the fields that come out. The round trip joins the two
 * by encoding, decoding and encoding again.
 */
#include "chat/chat.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Chat, MinimalChatWritesOnlyTheAlwaysMembers) {
  Chat c;
  c.id = "0123456789abcdef";
  c.title = "Hi";
  c.created = 100;
  c.updated = 200;
  Message m;
  m.id = "m1";
  m.role = "user";
  // An empty content is still written as "", while fields left at their defaults, such as
  // reasoning or rating, do not appear at all.
  m.content = "";
  m.time = 100;
  c.messages.push_back(m);
  EXPECT_EQ(toJSONIndent(chatToJSON(c)),
            "{\n"
            "  \"id\": \"0123456789abcdef\",\n"
            "  \"title\": \"Hi\",\n"
            "  \"created\": 100,\n"
            "  \"updated\": 200,\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"id\": \"m1\",\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"\",\n"
            "      \"time\": 100\n"
            "    }\n"
            "  ]\n"
            "}");
  // With no messages the member stays in the text as [] instead of being left out.
  c.messages.clear();
  EXPECT_EQ(toJSON(chatToJSON(c)),
            R"({"id":"0123456789abcdef","title":"Hi","created":100,"updated":200,"messages":[]})");
}

// Gives every optional member set here a value other than its default, so that each one has to
// appear and its place in the text is fixed.
TEST(Chat, FullChatKeepsDeclaredOrderAndSortsMaps) {
  Chat c;
  c.id = "c";
  c.title = "T";
  c.created = 1;
  c.updated = 2;
  Message m;
  m.id = "m";
  m.role = "assistant";
  m.content = "x<y";
  m.reasoning = "r";
  m.images = {"a.png"};
  // The arguments are a string that happens to hold JSON, so they come out with escaped quotes and
  // not as a nested object.
  m.tool_calls = {{"call1", "read_file", R"({"path":"a"})"}};
  m.tool_call_id = "call0";
  m.tool_name = "tool";
  m.tool_ok = false;
  m.file = "f";
  m.files = {"f1", "f2"};
  m.rating = -1;
  m.project = "p";
  m.time = 5;
  // Set as tps, model but expected as model, tps: map keys come out sorted, as they do for allowed
  // below.
  m.stats = {{"tps", Json(12.5)}, {"model", Json("q")}};
  m.note = "n";
  c.messages.push_back(m);
  c.allowed = {{"write_file", true}, {"run", false}};
  c.source = "auto";
  c.edition = "ed";
  c.summary = "s";
  c.summary_upto = 4;
  c.ctx = "cx";
  c.ctx_ed = "ce";
  EXPECT_EQ(toJSON(chatToJSON(c)),
            R"({"id":"c","title":"T","created":1,"updated":2,"messages":[{"id":"m","role":)"
            R"("assistant","content":"x\u003cy","reasoning":"r","images":["a.png"],"tool_calls":)"
            R"([{"id":"call1","name":"read_file","arguments":"{\"path\":\"a\"}"}],"tool_call_id":)"
            R"("call0","tool_name":"tool","tool_ok":false,"file":"f","files":["f1","f2"],)"
            R"("rating":-1,"project":"p","time":5,"stats":{"model":"q","tps":12.5},"note":"n"}],)"
            R"("allowed":{"run":false,"write_file":true},"source":"auto","edition":"ed",)"
            R"("summary":"s","summary_upto":4,"ctx":"cx","ctx_ed":"ce"})");
}

TEST(Chat, ToolOkIsAbsentTrueOrFalse) {
  struct Case {
    std::optional<bool> ok;
    std::string want;
  } cases[] = {
      {std::nullopt, R"({"id":"t","role":"tool","content":"done","time":0})"},
      {true, R"({"id":"t","role":"tool","content":"done","tool_ok":true,"time":0})"},
      {false, R"({"id":"t","role":"tool","content":"done","tool_ok":false,"time":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Message m;
    m.id = "t";
    m.role = "tool";
    m.content = "done";
    m.tool_ok = c.ok;
    EXPECT_EQ(toJSON(messageToJSON(m)), c.want);
    // And it reads back the same: absent stays unknown.
    auto back = messageFromJSON(*parseJSON(c.want));
    EXPECT_EQ(back.tool_ok, c.ok);
  }
}

TEST(Chat, DecodesLenientlyFieldByField) {
  // "ID" and "Created" must find their fields in spite of the capitals, 4.0 must read as the
  // integer 4, and the unknown "extra" must not disturb anything.
  auto j = parseJSON(R"({"ID":"abc","title":7,"Created":3,"updated":4.0,"extra":true,
    "messages":[{"id":"m","role":"user","content":"hi","rating":"bad","tool_calls":[1,{"name":"n"}]},
                5],
    "allowed":{"a":true,"b":"yes"},"summary_upto":"x"})");
  ASSERT_TRUE(j.has_value());
  auto c = chatFromJSON(*j);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->id, "abc");
  EXPECT_EQ(c->title, "");  // wrongly typed: left empty
  EXPECT_EQ(c->created, 3);
  EXPECT_EQ(c->updated, 4);
  // The bare 5 is not an object and is dropped from the messages; the 1 among the tool calls goes
  // the same way.
  ASSERT_EQ(c->messages.size(), 1u);
  EXPECT_EQ(c->messages[0].content, "hi");
  EXPECT_EQ(c->messages[0].rating, 0);
  ASSERT_EQ(c->messages[0].tool_calls.size(), 1u);
  EXPECT_EQ(c->messages[0].tool_calls[0].name, "n");
  // "yes" is not a boolean, so the entry for b is dropped and not read as true or false.
  EXPECT_EQ(c->allowed, (std::map<std::string, bool>{{"a", true}}));
  EXPECT_EQ(c->summary_upto, 0);

  // Leniency ends at the top level: a value that is not an object gives no chat.
  EXPECT_FALSE(chatFromJSON(Json::array()).has_value());
  EXPECT_FALSE(chatFromJSON(Json("text")).has_value());
}

TEST(Chat, RoundTripsThroughJSON) {
  Chat c;
  c.id = "r";
  c.title = "Ünïcode & <tags>";
  c.messages.resize(2);
  c.messages[0].stats = {{"nested", Json::parse(R"({"b":[1,2],"a":null})")}};
  c.messages[1].tool_ok = true;
  c.allowed = {{"x", false}};
  // Comparing the two encoded texts covers every member that is written, without listing the
  // fields here.
  std::string once = toJSONIndent(chatToJSON(c));
  auto back = chatFromJSON(*parseJSON(once));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(toJSONIndent(chatToJSON(*back)), once);
}

TEST(Chat, ListIsNeverNull) {
  EXPECT_EQ(toJSON(chatListToJSON({})), "[]");
  EXPECT_EQ(toJSON(chatListToJSON({{"a", "A", 3}})), R"([{"id":"a","title":"A","updated":3}])");
}

}  // namespace
}  // namespace tavrin
