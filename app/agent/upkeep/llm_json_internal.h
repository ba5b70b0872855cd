// Internal to the structured answers: the reader of the local server's streamed answer and the
// decoding of its text, apart from the request so that they can be driven on any bytes.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/upkeep/activity.h"
#include "base/body_lines.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode_text.h"

namespace tavrin::llm_json_internal {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxLine = 16 << 20;

inline size_t wordCount(std::string_view s) {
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

// The answer's text cut to the span from its first "{" to its last "}" and decoded. Errors:
// "empty answer", the decoder's error, "the answer is not a JSON object".
[[nodiscard]] Result<Json> decodeAnswer(std::string_view answer);

}  // namespace tavrin::llm_json_internal
