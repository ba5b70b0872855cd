// The model server's output as the engine reads it, on any bytes in random cuts: the line splitter
// with a line limit, the lines it watches for (fatal errors, layers offloaded) and the line picked
// to explain a failure. What must hold: nothing crashes or takes more than linear time; lines hold
// no line break and stay under the limit; the explaining line is one trimmed line of the output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/engine/engine_output.h"
#include "tests/fuzz/fuzz_input.h"

using tavrin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  tavrin::fuzz::Input in(data, size);
  const uint8_t seed = in.byte();
  const std::string_view output = in.rest();
  const size_t limit = seed & 0x40 ? 1 + seed % 64 : tavrin::LineSplitter::kDefaultMaxLine;
  size_t lines = 0;
  tavrin::LineSplitter splitter(
      [&](std::string_view line) {
        ++lines;
        require(line.size() <= limit, "a line over the limit");
        require(line.find('\n') == std::string_view::npos, "a line with a line break");
        (void)tavrin::isFatalLine(line);
        if (auto text = tavrin::offloadText(line)) require(!text->empty(), "an empty offload text");
      },
      limit);
  for (std::string_view piece : tavrin::fuzz::cuts(output, seed)) splitter.feed(piece);
  splitter.finish();
  const std::string last = tavrin::lastLine(output);
  require(last.find('\n') == std::string::npos, "an explaining line with a line break");
  require(last.empty() || output.find(last) != std::string_view::npos, "an explaining line not in the output");
  return 0;
}
