// Structured answers: one JSON object that follows a schema the caller gives, asked first of the
// cloud brains (when the settings allow them and they deliver) and otherwise of the local model
// server, whose streamed progress shows on the activity line (and on the running tool's card when
// the context carries a turn).
//
//   Json out;
//   if (auto r = llmJSON(ctx, system, user, schema, 700, out); !r) ...;  // no answer: fall back
//
// The caller's context bounds the whole call. Thread-safe: any number of calls may run at once;
// each holds the local model (brainUse) from its request until it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// The limits on the local server's answer. Its body may hold at most llmJSONBodyCap(maxTokens)
// bytes (the answer, the stream's framing and its prompt-progress events); a stream that sends no
// byte for `silence` has failed. Progress events count as bytes, so a slow PC's long prompt
// reading never trips the silence limit.
struct LlmJSONPace {
  std::chrono::milliseconds silence{5 * 60 * 1000};
};
// The limits in force.
LlmJSONPace llmJSONPace();
// Replaces them (nullopt: the real ones again).
void setLlmJSONPaceForTest(std::optional<LlmJSONPace> pace);

// 64 KiB + 2 KiB per requested token (a budget below 0 counts as 0): room for the framing of each
// token's piece and for the progress events, far below what a runaway stream would fill.
int64_t llmJSONBodyCap(int64_t maxTokens);

// Asks the cloud brains first (cloudJSON with the current settings); any cloud error means "ask
// the local server". Fills `out` with the decoded object and returns success, or returns why
// there is no answer: the context's error, "brain not loaded", a transport error, "brain error
// <status>: <body cut at 300 bytes>", the client's limits (kTooLarge for a body over
// llmJSONBodyCap, kDeadlineExceeded for a silence of llmJSONPace().silence), the server's own
// error text, "empty answer", or the decoder's error. The answer text is cut to the span from
// its first "{" to its last "}" before it is decoded.
[[nodiscard]] Result<void> llmJSON(const Context& ctx, const std::string& system,
                                   const std::string& user, const Json& schema, int64_t maxTokens,
                                   Json& out);

// The local half of llmJSON alone: the cloud is never asked. For answers that must come from the
// local model (the self-test scores the local model). Same errors as llmJSON.
[[nodiscard]] Result<void> llmJSONLocal(const Context& ctx, const std::string& system,
                                        const std::string& user, const Json& schema,
                                        int64_t maxTokens, Json& out);

// The request body sent to the local server.
Json llmJSONBody(const std::string& system, const std::string& user, const Json& schema,
                 int64_t maxTokens);

}  // namespace tavrin
