// The folder agent/request/ holds what one model request carries and how its answer is read: the
// message list (messages.h), the system prompt and chat context (prompts.h), the tool sets
// (chat_toolset.h, mission_toolset.h) and what a tool call comes to (tool_result.h), the thinking
// mode and budget (adaptive.h, gen_speed.h), the local answer stream (here), its loop guard
// (loop_guard.h) and the cloud's stream (cloud_turn.h); and what every part of the agent shares:
// its timings (agent_pace.h), the user-first gate (user_first.h), the growth stores (lessons.h,
// growth_state.h) and texting the owner (owner_text.h).
//
// Streamed model answers. streamCompletion sends a chat request to the local model server (held
// through brainUse) and readStream reads its OpenAI-style server-sent-event answer: each
// reasoning, content and tool-call piece and each prompt-progress report becomes a turn event at
// once, and the whole answer a StreamResult. StreamReader is the line reader underneath, for
// callers that send the request themselves. Cancelling the turn aborts the request at once.
//
//   StreamResult r = streamCompletion(turn, "", body, messageID);
//   if (r.error) ...;  // r still holds what arrived before the failure
//
// Each call runs on the caller's thread; a StreamReader belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/request/loop_guard.h"
#include "base/body_lines.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/chat.h"
#include "net/http_client.h"

namespace tavrin {

class Turn;

// One streamed answer.
struct StreamResult {
  std::string content;              // trimmed of surrounding white space
  std::string reasoning;            // trimmed the same way
  // In the order they first appeared: by stream index, or, for pieces without one, a new call per
  // new id (a piece with neither goes on with the last call).
  std::vector<ToolCall> toolCalls;
  // The last non-empty finish_reason; "stop" after a loop cut, "length" at the answer's ceiling.
  std::string finish;
  // tps, tokens, prompt_tps, prompt, cached (from the last timings; null when missing), trimmed,
  // ttft and seconds. Absent when the stream failed before any timings arrived.
  std::optional<std::map<std::string, Json>> stats;
  // Why the answer ended early; the members above keep what had arrived.
  std::optional<Error> error;
};

// Reads the body of a 200 answer piece by piece. Events go to `turn` (null: none) under the
// message id given.
class StreamReader {
 public:
  // A longer line ends reading with an error; the memory held stays below about this much.
  static constexpr size_t kMaxLine = 16 << 20;
  // The ceiling of one answer: its content, reasoning and tool calls (ids, names and arguments,
  // and kCallBytes for each call) together. At the ceiling reading stops and the answer ends as a
  // "length" stop, cut there.
  static constexpr size_t kMaxAnswer = 8 << 20;
  static constexpr size_t kCallBytes = 64;
  // The most tool calls of one answer. A piece that starts one more ends reading, and the answer
  // fails with kTooLarge: an answer of more calls is no use, and each would cost a stored message.
  static constexpr size_t kMaxToolCalls = 64;

  StreamReader(Turn* turn, std::string messageID);

  // Reads the complete lines of the next piece. False once reading must end: "[DONE]", an error
  // chunk, a loop cut, the answer's ceiling or a line over kMaxLine.
  bool feed(std::string_view piece);

  // Ends reading and assembles the result. `readError` is the transport's failure, if any; `ctx`
  // is the work's context (when it has ended, its error is the result's).
  StreamResult finish(const Context& ctx, std::optional<Error> readError);

 private:
  struct ToolAcc {
    int64_t index = 0;  // the stream's, or one past the largest so far for a call without one
    std::string id, name, arguments;
  };
  bool line(std::string_view line);
  bool chunk(const Json& c);
  // Appends the delta's `member` text to `into` and sends it as a `type` event; false when the
  // delta has none.
  bool textPiece(const Json& delta, std::string_view member, std::string_view type,
                 std::string& into);
  void toolPiece(const Json& tc);
  // Cuts `s` to the room left under kMaxAnswer (at a character boundary) and counts it.
  void take(std::string& s);
  void send(Json event);
  // The accumulator of a tool-call piece: by its index, else by its id. Null, with callsError_
  // set, when the piece would start a call past kMaxToolCalls.
  ToolAcc* toolFor(const Json& tc);

  Turn* turn_;
  const std::string id_;
  const std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> firstToken_;
  BodyLines lines_{kMaxLine};
  std::string content_, reasoning_, finish_;
  std::vector<ToolAcc> tools_;
  std::unordered_map<int64_t, size_t> byIndex_;    // stream index -> position in tools_
  std::unordered_map<std::string, size_t> byID_;   // a call's first id -> position in tools_
  int64_t nextIndex_ = 0;                          // above every index seen
  size_t answerBytes_ = 0;                         // counted against kMaxAnswer
  bool capped_ = false;
  std::optional<std::map<std::string, Json>> stats_;
  size_t checkedLength_ = 0;
  LoopWatch loopWatch_;
  bool trimmed_ = false;
  bool ended_ = false;
  std::optional<Error> chunkError_;  // the server's error inside the stream
  std::optional<Error> lineError_;   // a line over kMaxLine
  std::optional<Error> callsError_;  // a call past kMaxToolCalls
};

// POSTs `req` (its method, headers and body as given) and reads the answer: a 200 answer through a
// StreamReader, any other status as the error "engine error (<status>): <message>" (with a hint
// when the message says the context was exceeded). Errors in the result: "engine request failed:
// ..." when no answer came (kUnreachable when the server refused the connection, kPeerDown when it
// dropped it), "stream interrupted: ..." when the answer broke off, the error chunk's message,
// kTooLarge "too many tool calls in one answer; at most 64", or the context's error when `ctx`
// ended.
StreamResult readStream(const Context& ctx, Turn* turn, const HttpRequest& req,
                        const std::string& messageID);

// readStream's answer with its status and headers, for callers that judge a refusal themselves.
struct StreamAnswer {
  int status = 0;         // 0: no answer came (the error is in `result`)
  HttpHeaders headers;    // of the answer
  std::string errorBody;  // the start of a non-200 answer's body (1 MiB at most)
  // The bytes of that body read: reading stops once its start is kept.
  size_t errorBytes = 0;
  // A 200 answer as readStream reads it; for another status, no error unless the context ended.
  StreamResult result;
};
// As readStream, but a non-200 answer is left to the caller. A positive `stall` ends the request
// with a kDeadlineExceeded error when no byte arrives for that long, before the answer's headers
// or between pieces of its body.
StreamAnswer readStreamAnswer(const Context& ctx, Turn* turn, const HttpRequest& req,
                              const std::string& messageID,
                              std::chrono::milliseconds stall = std::chrono::milliseconds(0));

// Obtains the model through brainUse with the turn's context (carrying `prefixKey` under
// slotPrefixKey when the request's prompt begins with that saved prefix), POSTs `body` as JSON to
// <base>/v1/chat/completions (the gate's address, else `baseURL`) and reads the answer with
// readStream; the model is released when the answer has been read. Error in the result when the
// gate fails: "engine request failed: the brain isn't available (<cause>)". A successful answer
// with generation speed in its timings becomes the engine's last speed.
StreamResult streamCompletion(Turn& turn, const std::string& baseURL, const Json& body,
                              const std::string& messageID, const std::string& prefixKey = "");

// "badjson" when the model server could not parse the model's tool call or output, "restart" when
// the server went away or is restarting (kUnreachable, kPeerDown), else empty: a real failure.
std::string engineHiccup(const Error& err);

}  // namespace tavrin
