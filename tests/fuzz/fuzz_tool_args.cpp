// What the model writes for a tool call on any bytes: the argument decoder with its repair, and the
// loop guard watching the streamed answer grow. What must hold: nothing crashes or takes more than
// linear time; decoded arguments are an object; a repaired text is valid JSON; the watch on the
// growing text cuts exactly where the guard cuts the whole text, never beyond it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/request/loop_guard.h"
#include "base/json.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/args.h"

using tavrin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  tavrin::fuzz::Input in(data, size);
  const uint8_t seed = in.byte();
  const std::string_view text = in.rest();

  if (auto args = tavrin::parseArgs(text)) {
    require(args->json().is_object(), "arguments that are not an object");
    for (const auto& [key, value] : args->json().items()) {
      (void)args->str(key);
      (void)args->num(key, 1.5);
      (void)args->boolean(key);
      require(args->has(key), "a member the arguments do not have");
    }
    (void)tavrin::incompleteCall(*args, {"path", "content"});
  }
  if (auto mended = tavrin::repairJSON(text)) {
    require(tavrin::parseJSON(*mended).has_value(), "a repaired text that is not JSON");
  }

  // The watch at a few growing prefixes, as the stream reader checks it.
  tavrin::LoopWatch watch;
  size_t at = 0;
  const size_t step = 1 + text.size() / (4 + seed % 16);
  while (at < text.size()) {
    at = std::min(text.size(), at + step);
    const std::string_view prefix = text.substr(0, at);
    const size_t cut = watch.check(prefix);
    require(cut == tavrin::loopCut(prefix), "the watch and the guard disagree");
    require(cut <= prefix.size(), "a cut beyond the text");
    if (cut > 0) break;
  }
  const tavrin::RepeatStart repeat = tavrin::firstRepeatLine(text);
  require(repeat.start <= text.size(), "a loop start beyond the text");
  return 0;
}
