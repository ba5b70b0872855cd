#include "agent/upkeep/llm_json.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent/upkeep/activity.h"
#include "base/body_lines.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "net/http_client.h"
#include "runtime/gate/brain_gate.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

struct Hooks {
  std::mutex mu;
  CloudJSONFn cloud;
};

Hooks& hooks() {
  static auto* h = new Hooks();
  return *h;
}

CloudJSONFn cloudHook() {
  std::lock_guard lock(hooks().mu);
  return hooks().cloud;
}

constexpr size_t kMaxLine = 16 << 20;

size_t wordCount(std::string_view s) {
  size_t n = 0;
  bool in = false;
  for (unsigned char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

// Reads the server-sent lines of the answer: the text, progress on the activity line, and the
// server's own error.
class AnswerReader {
 public:
  explicit AnswerReader(const Context& ctx) : ctx_(ctx), mark_(now()) {}

  // False once reading must end. A line longer than the buffer may grow to ends the reading; the
  // text so far goes on.
  bool feed(std::string_view piece) {
    return lines_.feed(piece, [this](std::string_view l) { return line(l); }) ==
           BodyLines::Fed::kMore;
  }

  void end() {
    if (done_) return;
    if (std::string last = lines_.takeRest(); !last.empty()) line(last);
  }

  const std::string& answer() const { return answer_; }
  const std::optional<std::string>& serverError() const { return error_; }

 private:
  static Clock::time_point now() { return steadyNow(); }

  bool line(std::string_view raw) {
    std::string_view text = trimSpace(raw);
    if (!text.starts_with("data:")) return true;
    text = trimSpace(text.substr(5));
    if (text == "[DONE]") {
      done_ = true;
      return false;
    }
    auto chunk = parseJSON(text);
    if (!chunk || !chunk->is_object()) return true;
    if (const Json* err = member(*chunk, "error"); err && err->is_object()) {
      std::string message;
      readString(*err, "message", message);
      error_ = message;
      done_ = true;
      return false;
    }
    if (const Json* p = member(*chunk, "prompt_progress"); p && p->is_object()) {
      int64_t total = 0, processed = 0;
      readInt(*p, "total", total);
      readInt(*p, "processed", processed);
      if (total > 0 && now() - mark_ > std::chrono::seconds(1)) {
        setActivity(ctx_, fmt::format("reading… {}%", processed * 100 / total));
        mark_ = now();
      }
    }
    if (const Json* choices = member(*chunk, "choices"); choices && choices->is_array()) {
      for (const Json& c : *choices) {
        const Json* delta = member(c, "delta");
        std::string piece;
        if (delta && readString(*delta, "content", piece)) answer_ += piece;
      }
    }
    if (!answer_.empty() && now() - mark_ > std::chrono::milliseconds(1500)) {
      setActivity(ctx_, fmt::format("writing… {} words", wordCount(answer_)));
      mark_ = now();
    }
    return true;
  }

  const Context& ctx_;
  Clock::time_point mark_;
  BodyLines lines_{kMaxLine};
  std::string answer_;
  std::optional<std::string> error_;
  bool done_ = false;
};

}  // namespace

void setCloudJSONHook(CloudJSONFn fn) {
  std::lock_guard lock(hooks().mu);
  hooks().cloud = std::move(fn);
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
  if (CloudJSONFn cloud = cloudHook()) {
    if (auto r = cloud(ctx, system, user, schema, maxTokens)) {
      out = std::move(*r);
      return {};
    }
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
  req.maxBodyBytes = 0;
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
  reader.end();
  // Work cancelled part-way (a user turn took over) gives no answer, whatever arrived.
  if (auto err = ctx.err()) return fail(*err);
  if (reader.serverError()) return fail(ErrorCode::kUnavailable, *reader.serverError());
  setActivity(ctx, "");
  std::string_view answer = trimSpace(reader.answer());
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
  out = std::move(*decoded);
  return {};
}

}  // namespace tavrin
