/*
 * Runs readStream against a scripted fake engine and checks both things a streamed answer
 * produces: the events queued on the turn and the assembled StreamResult. The fixture owns one
 * fake server and one turn; its read() installs a script with a single reply, posts a fixed chat
 * request and returns the result, after which the test takes the queued events. Most behaviour is
 * a row in one table, where a reply is paired with a check of the result and events. Cutting a
 * repeating answer, cancelling from another thread, a refused connection and the sorting of errors
 * by engineHiccup have tests of their own.
 */
#include "agent/request/stream.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <thread>

#include "agent/turn.h"
#include "base/thread_start.h"
#include "runtime/engine/engine.h"
#include "tests/support/fake_engine.h"
#include "tests/support/turn_events.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The text must be valid JSON, because the parse result is dereferenced without a check.
Json J(const char* text) { return *parseJSON(text); }

// A frame that sends `chunk` as one data line, as a provider writes it.
Json rawChunk(const Json& chunk) { return {{"raw", "data: " + toJSON(chunk) + "\n\n"}}; }
// A chunk whose one choice carries `delta`.
Json deltaChunk(const Json& delta) {
  // This index is the choice's, which the reader ignores; it has nothing to do with the index of a
  // tool call.
  return {{"choices", Json::array({{{"index", 0}, {"delta", delta}}})}};
}
// Puts all the given calls into one chunk. Together with call(), which writes no index, it sends
// the reader down the path that tells calls apart by id.
Json callsOf(Json list) { return rawChunk(deltaChunk({{"tool_calls", std::move(list)}})); }
// A null argument leaves its member out instead of sending an empty string, so call(nullptr,
// nullptr, "x") is a piece with neither id nor index that carries only more argument text.
Json call(const char* id, const char* name, const char* args) {
  Json c = Json::object();
  if (id) c["id"] = id;
  Json fn = Json::object();
  if (name) fn["name"] = name;
  if (args) fn["arguments"] = args;
  c["function"] = fn;
  return c;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a bad
// script is reported and an empty one is returned in its place.
EngineScript oneReply(const Json& reply) {
  auto s = parseEngineScript(Json{{"replies", Json::array({reply})}});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : EngineScript{};
}

// The body never varies, since the installed script decides the answer. No timeout is set here:
// readStream sets the request's timeouts to zero anyway, so only the turn's context can end a
// silent stream.
HttpRequest chatPost(const std::string& base) {
  return {
      .method = "POST",
      .url = base + "/v1/chat/completions",
      .headers = {{"Content-Type", "application/json"}},
      .body = R"({"model":"tavrin","stream":true,"messages":[{"role":"user","content":"hi"}]})"};
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.start()); }

  // Events of the read stay queued on turn_, which outlives the call. A test that reads more than
  // once must take them after each read, or its event counts include those of earlier replies.
  StreamResult read(const Json& reply) {
    fake_.setScript(oneReply(reply));
    return readStream(turn_->ctx, turn_.get(), chatPost(fake_.baseURL()), "m1");
  }

  FakeEngine fake_;
  // A deadline so that a reader that never ends fails its case instead of hanging the test.
  std::shared_ptr<Turn> turn_ = std::make_shared<Turn>(withTimeout(Context(), 60s), TurnOptions{});
};

// All rows run on the same server and turn, so the fixture's 60 seconds cover the whole table and
// not one row. A new row with a slow or endless reply uses up time the later rows need.
TEST_F(StreamTest, ReadsTheAnswerIntoEventsAndAResult) {
  // Must equal the text engineError appends, character for character, as the row for the exceeded
  // context compares the whole message.
  const std::string hint =
      " — this chat is too long for the current context size; start a new chat or raise it in "
      "Settings.";
  struct Case {
    std::string name;
    Json reply;
    std::function<void(const StreamResult&, const std::vector<Json>&)> check;
  } cases[] = {
      {"tool calls keep the order their indexes first appeared in", J(R"({"frames": [
            {"tool_calls": [{"index": 1, "id": "call_b", "name": "sec", "arguments": "{\"a\""}]},
            {"tool_calls": [{"index": 0, "name": "first", "arguments": "{}"}]},
            {"tool_calls": [{"index": 1, "name": "ond", "arguments": ":1}"}]},
            {"finish": "tool_calls"}]})"),
       [](const StreamResult& r, const std::vector<Json>& ev) {
         ASSERT_FALSE(r.error) << r.error->message();
         ASSERT_EQ(r.toolCalls.size(), 2u);
         // Index 1 came first in the stream, so it is the first call of the result; calls are not
         // sorted by index. Its name is joined from "sec" and "ond" although a piece of index 0
         // came between them.
         EXPECT_EQ(r.toolCalls[0].id, "call_b");
         EXPECT_EQ(r.toolCalls[0].name, "second");
         EXPECT_EQ(r.toolCalls[0].arguments, R"({"a":1})");
         EXPECT_EQ(r.toolCalls[1].name, "first");
         // The call of index 0 had no id, so finish() made one up: "call_" and 16 hex digits.
         EXPECT_TRUE(RE2::FullMatch(r.toolCalls[1].id, "call_[0-9a-f]{16}")) << r.toolCalls[1].id;
         EXPECT_EQ(r.finish, "tool_calls");
         auto pending = eventsOfType(ev, "tool_pending");
         // Each name piece sends the name gathered so far, which gives "sec", "first" and
         // "second": three events for two calls.
         ASSERT_EQ(pending.size(), 3u);
         EXPECT_EQ(pending[2]["name"], "second");
         auto args = eventsOfType(ev, "tool_args");
         ASSERT_EQ(args.size(), 3u);
         // The event carries the stream's own index, 0, and not the call's position in the result,
         // which is 1.
         EXPECT_EQ(args[1]["index"], 0);
         EXPECT_EQ(args[2]["delta"], ":1}");
         EXPECT_EQ(args[2]["id"], "m1");
       }},
      {"calls without an index, each whole with its own id, stay apart",
       Json{{"frames", Json::array({callsOf({call("call_a", "read_file", R"({"path":"x"})"),
                                             call("call_b", "list_dir", "{}")}),
                                    {{"finish", "tool_calls"}}})}},
       [](const StreamResult& r, const std::vector<Json>& ev) {
         ASSERT_FALSE(r.error) << r.error->message();
         ASSERT_EQ(r.toolCalls.size(), 2u);
         EXPECT_EQ(r.toolCalls[0].id, "call_a");
         EXPECT_EQ(r.toolCalls[0].name, "read_file");
         EXPECT_EQ(r.toolCalls[0].arguments, R"({"path":"x"})");
         EXPECT_EQ(r.toolCalls[1].id, "call_b");
         EXPECT_EQ(r.toolCalls[1].name, "list_dir");
         EXPECT_EQ(r.toolCalls[1].arguments, "{}");
         auto args = eventsOfType(ev, "tool_args");
         ASSERT_EQ(args.size(), 2u);
         // The indexes are assigned by the reader: call_a gets 0, which moves the next free index
         // to 1 for call_b. Equal ones would mix the two calls' argument pieces for whoever
         // follows the events.
         EXPECT_NE(args[0]["index"], args[1]["index"]);
       }},
      {"without an index a piece with neither id nor index goes on with the last call",
       Json{{"frames", Json::array({callsOf({call("call_a", "write_file", R"({"pa)")}),
                                    callsOf({call(nullptr, nullptr, R"(th":"a.txt"})")}),
                                    callsOf({call("call_b", "ls", nullptr)}),
                                    callsOf({call("call_b", nullptr, "{}")}),
                                    callsOf({call(nullptr, "_more", nullptr)})})}},
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_FALSE(r.error) << r.error->message();
         ASSERT_EQ(r.toolCalls.size(), 2u);
         EXPECT_EQ(r.toolCalls[0].id, "call_a");
         EXPECT_EQ(r.toolCalls[0].arguments, R"({"path":"a.txt"})");
         EXPECT_EQ(r.toolCalls[1].id, "call_b");
         // The second piece with id call_b finds the call already started under that id, and the
         // last piece, with no id, adds "_more" to the latest call, "ls".
         EXPECT_EQ(r.toolCalls[1].name, "ls_more");
         EXPECT_EQ(r.toolCalls[1].arguments, "{}");
       }},
      {"an error member that is null or has no message is no error",
       Json{{"frames",
             Json::array({{{"content", "kept"}},
                          rawChunk({{"error", nullptr},
                                    {"choices", deltaChunk({{"content", " and"}})["choices"]}}),
                          rawChunk({{"error", Json::object()}}),
                          rawChunk({{"error", {{"message", ""}}}}),
                          rawChunk({{"error", ""}}),
                          {{"content", " more"}},
                          {{"finish", "stop"}}})}},
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_FALSE(r.error) << r.error->message();
         // The " and" arrives in the very chunk that has "error": null, so this also shows that
         // the rest of such a chunk is still read.
         EXPECT_EQ(r.content, "kept and more");
         EXPECT_EQ(r.finish, "stop");
       }},
      {"an endless stream of reasoning ends at the answer's ceiling as a length stop",
       Json{
           {"frames", Json::array({{{"reasoning", std::string(100000, 'r')}, {"forever", true}}})}},
       [](const StreamResult& r, const std::vector<Json>& ev) {
         ASSERT_FALSE(r.error) << r.error->message();
         EXPECT_EQ(r.finish, "length");
         // With pieces of 100000 bytes, 83 fit whole (8300000) and the next is cut to the
         // remaining 88608, which makes exactly 8388608. The text has no white space, so trimming
         // takes nothing off the count.
         EXPECT_EQ(r.reasoning.size(), StreamReader::kMaxAnswer);
         size_t shown = 0;
         for (const Json& e : eventsOfType(ev, "reasoning")) {
           shown += e["delta"].get<std::string>().size();
         }
         // A piece is cut before it is both stored and sent, so the events add up to the stored
         // text and not to more.
         EXPECT_EQ(shown, StreamReader::kMaxAnswer);
       }},
      {"content, reasoning and tool calls share one ceiling",
       Json{{"frames",
             Json::array({{{"reasoning", "why"}},
                          {{"content", "so"}},
                          {{"tool_calls", Json::array({{{"index", 0},
                                                        {"id", "c1"},
                                                        {"name", "write_file"},
                                                        {"arguments", "{"}}})}},
                          {{"tool_calls",
                            Json::array({{{"index", 0}, {"arguments", std::string(65536, 'a')}}})},
                           {"forever", true}}})}},
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_FALSE(r.error) << r.error->message();
         EXPECT_EQ(r.finish, "length");
         ASSERT_EQ(r.toolCalls.size(), 1u);
         const ToolCall& c = r.toolCalls[0];
         // The fixed parts come to 81 bytes: "why" 3, "so" 2, "c1" 2, "write_file" 10 and
         // kCallBytes 64. The arguments fill the rest. The call needs an id from the stream here,
         // as one made up by finish() is not counted and would upset the sum.
         EXPECT_EQ(r.reasoning.size() + r.content.size() + c.id.size() + c.name.size() +
                       c.arguments.size() + StreamReader::kCallBytes,
                   StreamReader::kMaxAnswer);
       }},
      {"pieces that only start calls end reading past the most calls of one answer",
       [] {
         // Calls by index, then calls by id alone, in one body that goes on for long after.
         std::string body;
         // Calls 0 to 39 are started by index, which leaves room for 24 more of the 64. The loop
         // after it offers 2000 calls by id, so both ways of starting a call count against the
         // same limit.
         for (int i = 0; i < 40; ++i) {
           body += "data: " + toJSON(deltaChunk({{"tool_calls", {{{"index", i}}}}})) + "\n\n";
         }
         for (int i = 0; i < 2000; ++i) {
           body += "data: " +
                   toJSON(deltaChunk({{"tool_calls", {{{"id", "c" + std::to_string(i)}}}}})) +
                   "\n\n";
         }
         return Json{{"frames", Json::array({{{"raw", body}}, {{"finish", "tool_calls"}}})}};
       }(),
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_TRUE(r.error);
         EXPECT_EQ(r.error->code(), ErrorCode::kTooLarge);
         EXPECT_EQ(r.error->message(), "too many tool calls in one answer; at most 64");
         EXPECT_EQ(engineHiccup(*r.error), "");
         ASSERT_EQ(r.toolCalls.size(), StreamReader::kMaxToolCalls);
         // The 24 calls started by id are c0 to c23; c24 would be the 65th call and ends reading.
         // The 64 calls before it stay in the result beside the error.
         EXPECT_EQ(r.toolCalls.back().id, "c23");
         // The finish frame comes after the point where reading stopped, so no finish reason was
         // seen.
         EXPECT_EQ(r.finish, "");
       }},
      {"an endless error body is read only as far as its kept start",
       J(R"({"status": 500, "pieces": [{"text": "no way ", "repeat": true}]})"),
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_TRUE(r.error);
         EXPECT_TRUE(r.error->message().starts_with("engine error (500): no way no way"))
             << r.error->message().substr(0, 100);
         // The number of cut bytes is not checked: it counts all bytes read, and the last piece
         // may run past the 1 MiB that is kept, by an amount that depends on how the body was
         // split in transit.
         EXPECT_NE(r.error->message().find("\n…[truncated "), std::string::npos);
       }},
      {"[DONE] with spaces around it ends the stream",
       J(R"({"done": false, "frames": [{"content": "kept"}, {"raw": "data:  [DONE]  \n\n"},
                                     {"content": " lost"}]})"),
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_FALSE(r.error) << r.error->message();
         EXPECT_EQ(r.content, "kept");
       }},
      {"CRLF, comments, other fields and bad JSON; no [DONE]", J(R"({"done": false, "frames": [
            {"raw": ": ping\r\n\r\nevent: x\r\ndata: {not json}\r\n\r\n"},
            {"raw": "data: {\"choices\":[{\"delta\":{\"content\":\" a\"}}]}\r\n\r\n"},
            {"raw": "data:{\"choices\":[{\"delta\":{\"content\":\"b \"}}]}\r\n"}]})"),
       [](const StreamResult& r, const std::vector<Json>& ev) {
         ASSERT_FALSE(r.error) << r.error->message();
         // Lines not starting with "data:" and data that is not JSON are skipped without ending
         // the stream. The space after "data:" is optional, and the joined " ab " is trimmed only
         // in the result.
         EXPECT_EQ(r.content, "ab");
         EXPECT_EQ(eventsOfType(ev, "content").size(), 2u);
       }},
      {"a stream without timings still gives seconds",
       J(R"({"frames": [{"reasoning": " hm "}, {"content": "hi"}, {"finish": "stop"}]})"),
       [](const StreamResult& r, const std::vector<Json>& ev) {
         ASSERT_FALSE(r.error) << r.error->message();
         EXPECT_EQ(r.reasoning, "hm");
         ASSERT_TRUE(r.stats);
         EXPECT_TRUE(r.stats->at("seconds").is_number());
         EXPECT_TRUE(r.stats->at("ttft").is_number());
         // With no timings at all the key is missing, whereas a timings object that lacks a figure
         // gives a null, as the next row shows.
         EXPECT_FALSE(r.stats->contains("tps"));
         // Events carry the piece untouched; only the assembled result is trimmed.
         EXPECT_EQ(eventsOfType(ev, "reasoning").at(0)["delta"], " hm ");
       }},
      {"timings replace the figures as a whole", J(R"({"frames": [{"content": "hi"},
            {"timings": {"predicted_per_second": 99.5, "predicted_n": 3, "prompt_n": 7}},
            {"progress": {"total": 100, "processed": 50}}]})"),
       [](const StreamResult& r, const std::vector<Json>& ev) {
         ASSERT_FALSE(r.error) << r.error->message();
         ASSERT_TRUE(r.stats);
         EXPECT_EQ(r.stats->at("tps"), 99.5);
         EXPECT_EQ(r.stats->at("tokens"), 3);
         EXPECT_EQ(r.stats->at("prompt"), 7);
         // A timings object writes all five figures, so the ones it lacks become null instead of
         // keeping a value from earlier timings.
         EXPECT_TRUE(r.stats->at("cached").is_null());
         EXPECT_TRUE(r.stats->at("prompt_tps").is_null());
         // A successful answer with a numeric speed also updates the engine object, which is
         // shared state outside this fixture.
         EXPECT_EQ(chatEngine().snapshot()["last_tps"], 99.5);
         auto progress = eventsOfType(ev, "progress");
         ASSERT_EQ(progress.size(), 1u);
         EXPECT_EQ(progress[0]["done"], 50);
         EXPECT_EQ(progress[0]["total"], 100);
       }},
      {"a piece split inside a UTF-8 character arrives whole",
       J(R"({"frames": [{"content": "é✓", "split": "utf8"}]})"),
       [](const StreamResult& r, const std::vector<Json>& ev) {
         ASSERT_FALSE(r.error) << r.error->message();
         EXPECT_EQ(r.content, "é✓");
         // The reader parses whole lines only, so a character split between two network pieces is
         // joined before any event is sent.
         EXPECT_EQ(eventsOfType(ev, "content").at(0)["delta"], "é✓");
       }},
      {"invalid UTF-8 inside a piece reads as U+FFFD",
       Json{{"frames", Json::array({{{"raw",
                                      "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"
                                      "b\"}}]}\n\n"}}})}},
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_FALSE(r.error) << r.error->message();
         // The strict parse fails on the byte FF, and the second parse reads the repaired text.
         // The literals are split before "b" because a hex escape would otherwise take that letter
         // as another digit.
         EXPECT_EQ(r.content,
                   "a\xEF\xBF\xBD"
                   "b");
       }},
      {"a 400 that says the context is exceeded gets the hint",
       J(R"({"status": 400, "json": {"error": {"message": "the request exceeds the available context size"}}})"),
       [&](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_TRUE(r.error);
         EXPECT_EQ(r.error->message(),
                   "engine error (400): the request exceeds the available context size" + hint);
         EXPECT_EQ(engineHiccup(*r.error), "");
       }},
      {"an error body that is not JSON is cut to 400 bytes",
       Json{{"status", 503}, {"text", std::string(1000, 'x')}},
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_TRUE(r.error);
         // Of 1000 bytes 400 are shown and 600 reported as cut. Status 503 becomes kPeerDown, and
         // that code, not the text, makes engineHiccup answer "restart".
         EXPECT_EQ(r.error->message(),
                   "engine error (503): " + std::string(400, 'x') + "\n…[truncated 600 chars]");
         EXPECT_EQ(engineHiccup(*r.error), "restart");
       }},
      {"an error inside the stream ends it without the answer",
       J(R"({"frames": [{"content": "partial"}, {"finish": "stop"}, {"error": "boom"}]})"),
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_TRUE(r.error);
         EXPECT_EQ(r.error->message(), "boom");
         EXPECT_EQ(r.content, "");
         // The finish reason is copied before the stream's error is looked at, so it survives
         // while the content is dropped.
         EXPECT_EQ(r.finish, "stop");
       }},
      {"a dropped connection keeps the partial answer",
       J(R"({"frames": [{"content": "part"}, {"content": "ial", "drop": true}]})"),
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_TRUE(r.error);
         EXPECT_TRUE(r.error->message().starts_with("stream interrupted: ")) << r.error->message();
         EXPECT_EQ(r.content, "partial");
         EXPECT_FALSE(r.stats);
         // Wrapping the transport's error keeps its code, which is how a connection lost midway
         // still counts as a restart.
         EXPECT_EQ(engineHiccup(*r.error), "restart");
       }},
      {"a line over 16 MiB ends reading",
       J(R"({"frames": [{"content": "a"}, {"long_content": 17000000}, {"content": "b"}]})"),
       [](const StreamResult& r, const std::vector<Json>&) {
         ASSERT_TRUE(r.error);
         // The limit is 16777216 bytes, so a line with 17000000 bytes of content is over it.
         // Unlike an error sent by the server, this one keeps the "a" read before.
         EXPECT_EQ(r.error->message(), "stream interrupted: a line over 16 MiB");
         EXPECT_EQ(r.content, "a");
         EXPECT_EQ(engineHiccup(*r.error), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamResult r = read(c.reply);
    // Taking the events here empties the queue for the next row. A failed ASSERT inside a check
    // only leaves that lambda, so the remaining rows still run.
    c.check(r, queuedEvents(*turn_));
  }
}

TEST_F(StreamTest, CutsARepeatingAnswerAndStopsReading) {
  std::string answer;
  // Three-digit numbers make every line differ while all stay 47 bytes long, so one answer is 658
  // bytes and the text repeats only as a whole.
  for (int i = 1; i <= 14; ++i) {
    answer += "Step " + std::to_string(100 + i) + " explains how the widget turns around.\n";
  }
  std::string text = answer + "Hope this helps!\n";
  for (int i = 0; i < 5; ++i) text += answer;
  Json frames = Json::array();
  // Pieces of 40 bytes mean the loop guard, which waits for at least 300 new bytes, looks after
  // every eighth piece: at 320, 640, 960 and so on. The cut therefore comes after some repeated
  // text was already sent as events.
  for (size_t at = 0; at < text.size(); at += 40)
    frames.push_back({{"content", text.substr(at, 40)}});
  frames.push_back({{"timings", true}});
  StreamResult r = read({{"frames", frames}});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.content, answer + "Hope this helps!");
  EXPECT_EQ(r.finish, "stop");
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->at("trimmed"), true);
  // Reading stopped at the cut: the timings at the end never arrived.
  EXPECT_FALSE(r.stats->contains("tps"));
  auto events = queuedEvents(*turn_);
  auto set = eventsOfType(events, "content_set");
  ASSERT_EQ(set.size(), 1u);
  // content_set replaces what the earlier content events showed. It carries the text before
  // trimming, so being equal to the result means the cut falls right after the last "!".
  EXPECT_EQ(set[0]["content"], r.content);
  EXPECT_EQ(events.back()["type"], "content_set");
}

TEST_F(StreamTest, CancelClosesTheConnectionAtOnce) {
  fake_.setScript(oneReply(J(R"({"frames": [{"content": "hi"}, {"hang": true}]})")));
  // Room for one result lets the reader thread deliver it without anyone waiting on the other end.
  Channel<StreamResult> done(1);
  std::thread reader = startThread(
      [&] { done.trySend(readStream(turn_->ctx, turn_.get(), chatPost(fake_.baseURL()), "m1")); });
  // Waits for the first event so that the cancel lands in the middle of the answer; an earlier
  // cancel could leave the content empty and fail the last check.
  ASSERT_TRUE(waitUntil([&] { return turn_->events().size() > 0; }));
  turn_->cancel();
  // Checked from the server's side and before the result is fetched: the hanging reply never ends
  // by itself, so only the client closing the connection can satisfy this.
  EXPECT_TRUE(fake_.http().waitFor(
      [](const std::vector<FakeRequest>& rs) { return !rs.empty() && rs.back().clientGone; },
      500ms));
  auto r = done.recv();
  reader.join();
  ASSERT_TRUE(r && r->error);
  // finish() looks at the context before the transport's error, so a cancel is not reported as
  // "stream interrupted".
  EXPECT_EQ(r->error->message(), "context canceled");
  EXPECT_EQ(r->content, "hi");
}

TEST(Stream, FailuresBeforeAnAnswer) {
  // Nothing listens on port 1.
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{});
  StreamResult r = readStream(turn->ctx, turn.get(), chatPost("http://127.0.0.1:1"), "m1");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("engine request failed: ")) << r.error->message();
  // No status ever arrived, so the transport's error is wrapped with its code intact, and a
  // refused connection counts as a server that is restarting.
  EXPECT_EQ(engineHiccup(*r.error), "restart");
}

// The words are tested before the code and in lower case, so "JSON Parse error" matches even under
// kInvalidArgument. Without such words only kUnreachable and kPeerDown mean a restart;
// kUnavailable alone gives an empty answer, whatever its text says about connections.
TEST(Stream, EngineHiccupBranchesOnTheCodeAndTheServersWords) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error(ErrorCode::kPeerDown, "stream interrupted: POST x: recv failure"), "restart"},
      {Error(ErrorCode::kUnavailable, "Failed to parse tool call arguments as JSON"), "badjson"},
      {Error(ErrorCode::kInvalidArgument, "engine error (500): JSON Parse error: bad"), "badjson"},
      {Error(ErrorCode::kUnavailable,
             "The model produced output that does not match the expected peg-native format"),
       "badjson"},
      // Another platform's wording means nothing here.
      {Error(ErrorCode::kUnavailable, "connectex: actively refused; connection reset"), ""},
      {Error(ErrorCode::kUnavailable, "engine request failed: the brain isn't available (x)"), ""},
      {Error::canceled(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(engineHiccup(c.err), c.want);
  }
}

}  // namespace
}  // namespace tavrin
