#include "agent/upkeep/llm_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/upkeep/activity.h"
#include "agent/upkeep/llm_json_internal.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "net/http_client.h"
#include "runtime/cloud/providers.h"
#include "runtime/engine/engine_key.h"
#include "runtime/gate/brain_gate.h"
#include "store/settings.h"

namespace tavrin {
namespace {

using llm_json_internal::AnswerReader;
using llm_json_internal::Clock;

Guarded<std::optional<LlmJSONPace>>& paceSlot() {  // set by tests
  static auto* p = new Guarded<std::optional<LlmJSONPace>>();
  return *p;
}

}  // namespace

LlmJSONPace llmJSONPace() { return paceSlot().get().value_or(LlmJSONPace()); }

void setLlmJSONPaceForTest(std::optional<LlmJSONPace> pace) { paceSlot().set(pace); }

int64_t llmJSONBodyCap(int64_t maxTokens) {
  constexpr int64_t kBase = 64 << 10, kPerToken = 2 << 10;
  // Far past any budget a caller asks for; keeps the product in range.
  constexpr int64_t kMostTokens = int64_t{1} << 30;
  return kBase + kPerToken * std::clamp<int64_t>(maxTokens, 0, kMostTokens);
}


Json llmJSONBody(const std::string& system, const std::string& user, const Json& schema,
                 int64_t maxTokens) {
  return Json{{"model", "tavrin"},
              {"messages", Json::array({{{"role", "system"}, {"content", system}},
                                        {{"role", "user"}, {"content", user}}})},
              {"temperature", 0.4},
              {"top_p", 0.9},
              {"max_tokens", maxTokens},
              {"reasoning_effort", "none"},
              {"stream", true},
              {"cache_prompt", true},
              {"return_progress", true},
              {"response_format",
               {{"type", "json_schema"}, {"json_schema", {{"name", "out"}, {"schema", schema}}}}}};
}

Result<void> llmJSON(const Context& ctx, const std::string& system, const std::string& user,
                     const Json& schema, int64_t maxTokens, Json& out) {
  // Any cloud error (boost off, no provider, every provider failed) means "ask the local server".
  if (auto r = cloudJSON(ctx, system, user, schema, maxTokens, getSettings())) {
    out = std::move(*r);
    return {};
  }
  return llmJSONLocal(ctx, system, user, schema, maxTokens, out);
}

Result<void> llmJSONLocal(const Context& ctx, const std::string& system, const std::string& user,
                          const Json& schema, int64_t maxTokens, Json& out) {
  auto use = brainUse(ctx);
  if (!use) {
    if (auto err = ctx.err()) return fail(*err);
    return fail(ErrorCode::kUnavailable, "brain not loaded");
  }
  HttpRequest req{.method = "POST",
                  .url = use->url() + "/v1/chat/completions",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = toJSON(llmJSONBody(system, user, schema, maxTokens))};
  addEngineKey(req);
  // The client's own limits bound the answer: a server that streams on and on, or sends its head
  // and then nothing, ends the call instead of holding the brain and memory.
  req.maxBodyBytes = llmJSONBodyCap(maxTokens);
  req.lowSpeedBytes = 0;  // with lowSpeedTime: no byte at all for that long
  req.lowSpeedTime = llmJSONPace().silence;
  int status = 0;
  std::string errorBody;
  AnswerReader reader(ctx);
  HttpHandlers handlers{.onHead =
                            [&](const HttpResponse& r) {
                              status = r.status;
                              return true;
                            },
                        .onBody =
                            [&](std::string_view piece) {
                              if (status >= 300) {
                                // Enough of an error page for its first 300 bytes and the size of
                                // the rest.
                                errorBody.append(piece.substr(
                                    0, std::min(piece.size(), (1u << 20) - errorBody.size())));
                                return errorBody.size() < (1u << 20);
                              }
                              return reader.feed(piece);
                            }};
  auto sent = httpClient().send(ctx, req, &handlers);
  if (!sent && status == 0) return fail(sent.error());
  if (status >= 300) {
    return fail(ErrorCode::kUnavailable,
                fmt::format("brain error {}: {}", status, cutText(errorBody, 300)));
  }
  if (!sent && !ctx.done() &&
      (sent.error().is(ErrorCode::kTooLarge) || sent.error().is(ErrorCode::kDeadlineExceeded))) {
    // Past the cap or silent too long: whatever arrived is no answer.
    setActivity(ctx, "");
    return fail(sent.error());
  }
  reader.end();
  // Work cancelled part-way (a user turn took over) gives no answer, whatever arrived.
  if (auto err = ctx.err()) return fail(*err);
  if (reader.serverError()) return fail(ErrorCode::kUnavailable, *reader.serverError());
  setActivity(ctx, "");
  auto decoded = llm_json_internal::decodeAnswer(reader.answer());
  if (!decoded) return fail(decoded.error());
  out = std::move(*decoded);
  return {};
}

namespace llm_json_internal {

Result<Json> decodeAnswer(std::string_view answer) {
  answer = trimSpace(answer);
  if (answer.empty()) return fail(ErrorCode::kInvalidArgument, "empty answer");
  if (size_t open = answer.find('{'); open != std::string_view::npos && open > 0) {
    answer.remove_prefix(open);
  }
  if (size_t close = answer.rfind('}'); close != std::string_view::npos) {
    answer = answer.substr(0, close + 1);
  }
  auto decoded = parseJSON(answer);
  if (!decoded) return fail(decoded.error());
  if (!decoded->is_object())
    return fail(ErrorCode::kInvalidArgument, "the answer is not a JSON object");
  return decoded;
}

}  // namespace llm_json_internal

}  // namespace tavrin
