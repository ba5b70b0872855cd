/*
 * Checks the wire functions against exact text, with weight on malformed input and on streams cut
 * at awkward places. Most tests walk a table of cases and name the current one with SCOPED_TRACE,
 * so a failure shows its input. Several run functions in a chain, as when a decoded request is
 * passed to replyToServer or a decoded result to callResultText, so a change in the decoder can
 * fail tests of the later step too.
 */
#include "tools/mcp/mcp_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

// Feeds the chunks in order and copies each line, since the view ends with the callback. It stops
// at the first false because the splitter must not be fed after that. The splitter belongs to the
// caller, so a line left unfinished here can be completed by a second call.
std::vector<std::string> split(LineSplitter& s, const std::vector<std::string_view>& chunks,
                               bool* ok = nullptr) {
  std::vector<std::string> lines;
  bool good = true;
  for (auto c : chunks) {
    good = s.feed(c, [&](std::string_view l) { lines.emplace_back(l); });
    if (!good) break;
  }
  if (ok) *ok = good;
  return lines;
}

// The cuts fall inside messages on purpose. The banner and the list are dropped at their first
// byte, the empty and the blank line end while still undecided, and "{" joins "}" from the next
// chunk to make "{}".
TEST(LineSplitter, KeepsOnlyLinesThatMayBeMessages) {
  LineSplitter s;
  auto lines = split(s, {"banner text\n  {\"a\"", ":1}\r\n", "[1,2]\n\n   \n{", "}\n{\"tail\""});
  // Only "\n" is removed: the leading blanks and the "\r" stay, and trimming them is left to
  // decodeRpcLine.
  EXPECT_EQ(lines, (std::vector<std::string>{"  {\"a\":1}\r", "{}"}));
  // The unfinished tail of the first call was kept in the splitter and comes out whole once its
  // newline arrives.
  EXPECT_EQ(split(s, {"}\n"}), std::vector<std::string>{"{\"tail\"}"});
}

TEST(LineSplitter, EndsAtALineOverTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string_view> chunks;
    bool ok;
  } cases[] = {
      {"message at the limit", {"{23456789", "0\n"}, true},
      {"message over the limit", {"{23456789", "01"}, false},
      {"junk over the limit", {"xxxxx", "xxxxxx"}, false},
      {"junk at the limit, then a message", {"xxxxxxxxxx\n{}\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 10, the junk of 5 and 6 bytes fails at 11 although none of it is stored. Ten
    // bytes of junk pass, and the count starts again at the newline, so the "{}" after them is
    // fine.
    LineSplitter s(10);
    bool ok = false;
    split(s, c.chunks, &ok);
    EXPECT_EQ(ok, c.ok);
  }
}

// The work `LineSplitter` does to read one line of `head` and then `size` blanks without a
// newline, in pieces of 4 KiB as reads deliver them.
size_t blankLineWork(std::string_view head, size_t size) {
  const std::string piece(4096, ' ');
  LineSplitter s;
  bool ok = s.feed(head, [](std::string_view) {});
  // 1 MiB makes 256 pieces and 4 MiB 1024. Both stay below the default limit of 32 MiB, so no feed
  // should return false.
  for (size_t fed = 0; fed < size && ok; fed += piece.size()) {
    ok = s.feed(piece, [](std::string_view) {});
  }
  EXPECT_TRUE(ok);
  return s.bytesTouchedForTest();
}

TEST(LineSplitter, ALongBlankLineCostsInProportionToItsLength) {
  // The two heads take different paths. After "" the line stays undecided, so each blank is
  // searched, copied and looked at, three touches; after "{" it is a message and each blank is
  // searched and copied, two touches.
  for (std::string_view head : {"", "{"}) {
    SCOPED_TRACE(head);
    const size_t small = blankLineWork(head, 1 << 20);
    const size_t big = blankLineWork(head, 4 << 20);
    // Each byte is searched, looked at and copied a fixed number of times; scanning the whole line
    // again at each piece would touch it about size / 4 KiB times.
    EXPECT_LE(small, 3u * ((1u << 20) + head.size()));
    EXPECT_LE(big, 3u * ((4u << 20) + head.size()));
    // Four times the input should cost about four times the work. Work that grew with the square
    // of the length would come out near sixteen times and fail.
    EXPECT_LT(big, 5 * small) << "1 MiB: " << small << " bytes, 4 MiB: " << big << " bytes";
  }
}

TEST(RpcLine, DecodesMessagesAndIgnoresTheRest) {
  // `id` holds JSON text, so the string "1" is expected with its quotes and the number 1 without.
  // The last case expects member names to match in any letter case and text after the object to be
  // ignored.
  struct Case {
    std::string_view line;
    bool decodes;
    std::string id, method;
    RpcKind kind;
  } cases[] = {
      {"Server starting on stdio", false, "", "", RpcKind::kOther},
      {"[1,2]", false, "", "", RpcKind::kOther},
      {"{", false, "", "", RpcKind::kOther},
      {"{\"method\":7,\"id\":1}", false, "", "", RpcKind::kOther},
      {"  {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}  ", true, "1", "", RpcKind::kResponse},
      {R"({"id":"1","result":{}})", true, "\"1\"", "", RpcKind::kResponse},
      {R"({"id":null,"method":"ping"})", true, "null", "ping", RpcKind::kRequest},
      {R"({"id":"p-1","method":"ping"})", true, "\"p-1\"", "ping", RpcKind::kRequest},
      {R"({"method":"notifications/tools/list_changed"})", true, "",
       "notifications/tools/list_changed", RpcKind::kNotification},
      {R"({"jsonrpc":"2.0"})", true, "", "", RpcKind::kOther},
      {R"({"ID":3,"Result":{}} trailing)", true, "3", "", RpcKind::kResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decodeRpcLine(c.line);
    // A wrong outcome here ends the whole test, so the cases after it do not run.
    ASSERT_EQ(m.has_value(), c.decodes);
    if (!m) continue;
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(rpcKind(*m), c.kind);
  }
}

// The error must come through even when its parts are odd: a code of 1.5 or "x" reads as 0, a
// plain string becomes the message with its JSON quotes, and an error beside a result is kept. A
// null error alone counts as none.
TEST(RpcLine, MalformedErrorsStillFailTheRequest) {
  struct Case {
    std::string_view line;
    bool error;
    int64_t code;
    std::string message;
  } cases[] = {
      {R"({"id":1,"error":{"code":-32000,"message":"boom"}})", true, -32000, "boom"},
      {R"({"id":1,"result":{"x":1},"error":{"code":5,"message":"both"}})", true, 5, "both"},
      {R"({"id":1,"error":{"code":1.5,"message":"odd"}})", true, 0, "odd"},
      {R"({"id":1,"error":{"code":"x"}})", true, 0, ""},
      {R"({"id":1,"error":"plain"})", true, 0, "\"plain\""},
      {R"({"id":1,"error":null,"result":1})", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decodeRpcLine(c.line);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->error.has_value(), c.error);
    if (!c.error) continue;
    EXPECT_EQ(m->error->code, c.code);
    EXPECT_EQ(m->error->message, c.message);
  }
}

TEST(RpcLine, InvalidUTF8ReadsAsReplacementCharacters) {
  // The literal is split before "b" because a hex escape takes in every hex digit that follows,
  // and "\xfeb" would not fit a char.
  auto m = decodeRpcLine(
      "{\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\xfe"
      "b\"}]}}");
  ASSERT_TRUE(m);
  // Each of the two bad bytes becomes its own U+FFFD, written EF BF BD in UTF-8.
  EXPECT_EQ(callResultText(m->result).text,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(toJSON(m->result).find('\xff'), std::string::npos);
}

TEST(RpcLine, ClientLinesHaveTheirMembersInAlphabeticalOrder) {
  // The expected line holds the version that appVersion() returns and the value of
  // kMCPProtocolVersion, so it has to change along with either.
  EXPECT_EQ(rpcRequestLine(1, "initialize", initializeParams()),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":)"
            R"({"roots":{"listChanged":false}},"clientInfo":{"name":"Tavrin","version":"8.4.4"},)"
            R"("protocolVersion":"2025-06-18"}})"
            "\n");
  EXPECT_EQ(rpcNotificationLine("notifications/initialized"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  EXPECT_EQ(rpcNotificationLine("notifications/cancelled", Json{{"requestId", 7}}),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"
            "\n");
  // An empty object is not null, so it is sent as "params":{}, unlike the notification above that
  // passes no params.
  EXPECT_EQ(rpcRequestLine(12, "tools/list", Json::object()),
            "{\"id\":12,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n");
}

TEST(RpcLine, AnswersTheServersRequests) {
  struct Case {
    std::string_view request, want;
  } cases[] = {
      {R"({"id":"p-1","method":"ping"})", R"({"id":"p-1","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":4,"method":"roots/list"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"roots":[{"name":"Tavrin Workspace",)"
       R"("uri":"file:///home/u/Tavrin%20Workspace"}]}})"},
      {R"({"id":5,"method":"sampling/createMessage","params":{}})",
       R"({"id":5,"jsonrpc":"2.0","error":{"code":-32601,"message":"not supported"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The request is decoded first, so this also shows that an id survives the round trip: "p-1"
    // keeps its quotes and null stays null.
    auto m = decodeRpcLine(c.request);
    ASSERT_TRUE(m);
    EXPECT_EQ(replyToServer(*m, "/home/u/Tavrin Workspace"), std::string(c.want) + "\n");
  }
}

TEST(FileURI, PercentEncodesByPathRules) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/home/user/Tavrin Workspace", "file:///home/user/Tavrin%20Workspace"},
      {"/a/100%/b#c?d", "file:///a/100%25/b%23c%3Fd"},
      {"/ü/x", "file:///%C3%BC/x"},
      {"/a\\b[c]\"d", "file:///a%5Cb%5Bc%5D%22d"},
      {"/k~e-p_t.!$&'()*+,;=:@", "file:///k~e-p_t.!$&'()*+,;=:@"},
  };
  // "%" is itself encoded, so "100%" becomes "100%25"; the last case holds the punctuation that
  // must stay as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileURI(c.path), c.want);
  }
}

TEST(ToolsPage, ReadsToolsAndCursor) {
  auto page = decodeToolsPage(Json::parse(R"({"tools":[
      {"name":"read","description":"Reads.","inputSchema":{"type":"object","b":1,"a":2.50},
       "annotations":{"readOnlyHint":true}},
      {"name":"write","annotations":{"readOnlyHint":false}},
      {"name":"plain","annotations":{"readOnlyHint":"yes"}},
      {"description":"nameless"}, {"name":""}, 7, null],
    "nextCursor":"c2"})"));
  // Of seven items three remain: the one without a name, the one with an empty name, 7 and null
  // are dropped. An ASSERT, since the lines below index into the list.
  ASSERT_EQ(page.tools.size(), 3u);
  EXPECT_EQ(page.nextCursor, "c2");
  EXPECT_EQ(page.tools[0].name, "read");
  EXPECT_EQ(page.tools[0].description, "Reads.");
  // The schema keeps its member order, while 2.50 comes back as 2.5.
  EXPECT_EQ(toJSON(page.tools[0].inputSchema), R"({"type":"object","b":1,"a":2.5})");
  EXPECT_EQ(page.tools[0].readOnlyHint, std::optional<bool>(true));
  EXPECT_EQ(page.tools[1].readOnlyHint, std::optional<bool>(false));
  EXPECT_EQ(page.tools[2].readOnlyHint, std::nullopt);
  EXPECT_TRUE(page.tools[1].inputSchema.is_null());

  // Three results that are not objects, then an object whose tools and cursor both have the wrong
  // type.
  for (const char* bad : {"[]", "\"x\"", "null", R"({"tools":{"name":"x"},"nextCursor":5})"}) {
    SCOPED_TRACE(bad);
    auto p = decodeToolsPage(Json::parse(bad));
    EXPECT_TRUE(p.tools.empty());
    EXPECT_EQ(p.nextCursor, "");
  }
}

TEST(CallResult, TextForTheModel) {
  struct Case {
    std::string_view result, text;
    bool ok;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"hello"},{"type":"image","mimeType":"image/png",)"
       R"("data":"AAAA"}]})",
       "hello\n[image returned: image/png]", true},
      {R"({"content":[],"structuredContent":{"b":1,"a":[1,2]}})", R"({"b":1,"a":[1,2]})", true},
      {R"({"content":[{"type":"text","text":"  "}],"structuredContent":{"n":1}})", R"({"n":1})",
       true},
      {R"({"content":[]})", "(no output)", true},
      {R"({})", "(no output)", true},
      {R"({"content":[{"type":"text","text":"bad input"}],"isError":true})", "bad input", false},
      {R"({"content":[{"type":"audio","data":"x"}]})", "[audio content]", true},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":"x"}}]})",
       R"({"uri":"file:///a","text":"x"})", true},
      {R"({"content":[{"type":"text","text":"\n  a  \n"},{"type":"text","text":"b"}]})", "a  \n\nb",
       true},
      {R"({"content":"nope","isError":"yes"})", "(no output)", true},
      {R"({"content":[3,{"type":"text","text":7},{"type":"text","text":"x"}]})", "x", true},
      {R"([1])", "(no output)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // In the case of "\n  a  \n" and "b" the joined text is "\n  a  \n\nb\n", and trimming the
    // ends leaves "a  \n\nb". An isError of "yes" is not a boolean, so `ok` stays true.
    auto r = callResultText(Json::parse(c.result));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.ok, c.ok);
  }
}

TEST(CallResult, ManyItemsOneLineEach) {
  Json content = Json::array();
  for (int i = 0; i < 100000; ++i) content.push_back(Json{{"type", "text"}, {"text", "x"}});
  auto r = callResultText(Json{{"content", content}});
  // 100000 letters and the 99999 line ends between them; the last line end is trimmed.
  EXPECT_EQ(r.text.size(), 2 * 100000 - 1);
}

}  // namespace
}  // namespace tavrin
