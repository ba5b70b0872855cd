/*
 * Holds the quick chat-head scanner to the full decoder, which serves as the reference. The same
 * text goes through parseJSON and chatFromJSON on one side and scanChatHead on the other; both
 * must accept or both refuse, and on acceptance the four members must match. The inputs are
 * hand-picked cases, a stored chat with misleading message text, every cut and many byte changes
 * of a small chat, and nesting around the depth limit. A change to either side's rules has to be
 * made in both.
 */
#include "chat/scan.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/chat.h"

namespace tavrin {
namespace {

// The scanner must accept exactly what the full decoder accepts, and read the same four members.
TEST(ChatScan, AgreesWithTheFullDecoder) {
  // Some accepted cases settle which value wins: "id" beats an earlier "Id", and of two equal
  // names the last counts. Members of the wrong type are accepted and leave their defaults, and
  // text after the closing brace is ignored.
  const std::string cases[] = {
      R"({"id":"a","title":"T","updated":5,"source":"mission"})",
      R"({"id":"a","title":"T\u00e9 \"q\" \\ \/ \b\f\n\r\t","updated":-5})",
      R"({"id":"a","title":"\ud83d\ude00","updated":1.0e3})",
      "\xEF\xBB\xBF{\"id\":\"bom\"}",
      R"(  {"id":"a"}  trailing garbage)",
      R"({"ID":"upper","Title":"t","UPDATED":9,"Source":"auto"})",
      R"({"Id":"fold","id":"exact"})",
      R"({"id":"first","id":"last"})",
      R"({"\u0069d":"escaped name"})",
      R"({"id":5,"title":["x"],"updated":"7","source":null})",
      R"({"messages":[{"a":[[[{}]]],"b":[]},{}],"id":"x","updated":0.5})",
      R"({"id":"x","n":[-0,0.25,1E+2,2e-3,true,false,null]})",
      R"({})",
      "{\"id\":\"caf\xC3\xA9 \xF0\x9F\x8E\xA8 \xE2\x82\xAC\"}",
      // Not accepted:
      R"({"id":"a","title":"T")",  // truncated
      R"({"id":"a",})",
      R"({"id" "a"})",
      R"({"id":"a"]})",
      R"({"id":01})",
      R"({"id":1.})",
      R"({"id":-})",
      R"({"id":tru})",
      R"({"id":"\x"})",
      R"({"id":"\u12"})",
      R"({"id":"\ud83d"})",
      R"({"id":"\ude00"})",
      "{\"id\":\"tab\there\"}",
      "{\"id\":\"\xFF\"}",
      "{\"id\":\"\xC3\"}",
      "{\"id\":\"\xED\xA0\x80\"}",  // an encoded surrogate
      "{\"id\":\"\xC0\xAF\"}",      // overlong
      R"({"a":[1,2})",
      R"([{"id":"a"}])",
      R"("just text")",
      "",
      "   ",
      "not json",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto full = parseJSON(text);
    // A parse error is carried over as the chat's error, so bad JSON and JSON that is no chat,
    // such as a top-level array, both count as a refusal.
    Result<Chat> chat = full ? chatFromJSON(*full) : Result<Chat>(fail(full.error()));
    auto head = scanChatHead(text);
    ASSERT_EQ(head.has_value(), chat.has_value()) << (chat ? "" : chat.error().message());
    if (!head) continue;
    EXPECT_EQ(head->id, chat->id);
    EXPECT_EQ(head->title, chat->title);
    EXPECT_EQ(head->updated, chat->updated);
    EXPECT_EQ(head->source, chat->source);
  }
}

TEST(ChatScan, ReadsAStoredChatWithSourceAfterMessages) {
  Chat c;
  c.id = "0123456789abcdef";
  c.title = "Plans <for> \"May\"";
  c.updated = 1700000000;
  c.source = "phone";
  c.messages.resize(3);
  // The text imitates the end of the messages and a second source. Its quotes are escaped when
  // stored, so a scanner that mishandled escapes would report "mission" instead of "phone". The
  // long run of x goes through the eight-byte skipping first.
  c.messages[1].content = std::string(10000, 'x') + "\"}],\"source\":\"mission\"";
  auto head = scanChatHead(toJSONIndent(chatToJSON(c)));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->id, c.id);
  EXPECT_EQ(head->title, c.title);
  EXPECT_EQ(head->updated, c.updated);
  EXPECT_EQ(head->source, "phone");
}

// Every cut and every single-byte change of a stored chat: the scanner accepts exactly when the
// full decoder does, and then reads the same members.
TEST(ChatScan, AgreesOnEveryCutAndByteChange) {
  Chat c;
  c.id = "0123456789abcdef";
  c.title = "Tea \"time\" é ✓ <b>";
  c.updated = 1700000000;
  c.source = "auto";
  c.messages.resize(2);
  c.messages[0].content = "line\nnext\tß \U0001F600";
  c.messages[1].tool_ok = false;
  c.messages[1].stats = {{"n", Json(-1.5e3)}, {"x", Json(nullptr)}};
  const std::string text = toJSON(chatToJSON(c));
  // A failed ASSERT leaves only this lambda, so the loops below go on and report other texts that
  // disagree.
  auto agree = [](const std::string& t) {
    auto full = parseJSON(t);
    Result<Chat> chat = full ? chatFromJSON(*full) : Result<Chat>(fail(full.error()));
    auto head = scanChatHead(t);
    ASSERT_EQ(head.has_value(), chat.has_value()) << t;
    if (head) {
      EXPECT_EQ(head->id, chat->id) << t;
      EXPECT_EQ(head->title, chat->title) << t;
      EXPECT_EQ(head->updated, chat->updated) << t;
      EXPECT_EQ(head->source, chat->source) << t;
    }
  };
  // Runs from the empty text up to and including the uncut one.
  for (size_t n = 0; n <= text.size(); ++n) agree(text.substr(0, n));
  // JSON punctuation, characters that matter in numbers, blanks, raw control characters, and two
  // bytes that cannot start a UTF-8 sequence.
  const char replacements[] = {'"', '\\', '{', '}', '[',  ']',    ',',    ':',
                               '0', 'e',  '-', ' ', '\n', '\x01', '\x80', '\xFF'};
  for (size_t i = 0; i < text.size(); ++i) {
    for (char r : replacements) {
      std::string t = text;
      t[i] = r;
      agree(t);
    }
  }
}

// The same nesting limit as the full decoder, checked without recursion.
TEST(ChatScan, NestingLimitIsTheDecoders) {
  // The outer object takes one level itself, so kMaxJSONDepth - 1 arrays just fit and one more is
  // too deep.
  auto nested = [](size_t arrays) {
    return "{\"id\":\"d\",\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  for (size_t arrays : {kMaxJSONDepth - 1, kMaxJSONDepth, size_t{200000}}) {
    SCOPED_TRACE(arrays);
    std::string text = nested(arrays);
    EXPECT_EQ(scanChatHead(text).has_value(), parseJSON(text).has_value());
  }
  EXPECT_EQ(scanChatHead(nested(kMaxJSONDepth - 1))->id, "d");
  // Neither text closes its arrays, so both must be refused. With 200000 open brackets the scanner
  // also has to return without using up the stack.
  EXPECT_FALSE(scanChatHead(std::string(kMaxJSONDepth + 1, '[')).has_value());
  EXPECT_FALSE(scanChatHead("{\"x\":" + std::string(200000, '[')).has_value());
}

}  // namespace
}  // namespace tavrin
