// The model's streamed answer on any bytes, fed in random cuts as the socket delivers them: the
// server-sent-event reader of chat answers (StreamReader, then finish) and the reader of structured
// answers with the decoding of their text. What must hold: nothing crashes or takes more than
// linear time; the answer stays under its ceiling and comes back trimmed; a decoded structured
// answer is one JSON object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/upkeep/llm_json_internal.h"
#include "agent/request/stream.h"
#include "base/context.h"
#include "tests/fuzz/fuzz_input.h"

using tavrin::fuzz::require;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void requireTrimmed(const std::string& s, const char* what) {
  require(s.empty() || (!blank(s.front()) && !blank(s.back())), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  tavrin::fuzz::Input in(data, size);
  const uint8_t seed = in.byte();
  const std::string_view body = in.rest();
  const tavrin::Context ctx;

  tavrin::StreamReader reader(nullptr, "m1");
  for (std::string_view piece : tavrin::fuzz::cuts(body, seed)) {
    if (!reader.feed(piece)) break;
  }
  const tavrin::StreamResult r =
      reader.finish(ctx, seed & 1 ? std::optional<tavrin::Error>() : tavrin::Error::io("cut"));
  size_t total = r.content.size() + r.reasoning.size();
  for (const auto& call : r.toolCalls) total += call.id.size() + call.name.size() + call.arguments.size();
  require(total <= tavrin::StreamReader::kMaxAnswer, "the answer passed its ceiling");
  requireTrimmed(r.content, "content not trimmed");
  requireTrimmed(r.reasoning, "reasoning not trimmed");

  tavrin::llm_json_internal::AnswerReader answer(ctx);
  for (std::string_view piece : tavrin::fuzz::cuts(body, seed ^ 0x55)) {
    if (!answer.feed(piece)) break;
  }
  answer.end();
  if (auto decoded = tavrin::llm_json_internal::decodeAnswer(answer.answer())) {
    require(decoded->is_object(), "a structured answer that is not an object");
  }
  return 0;
}
