// The calculator tool and the instant math answers on any text. What must hold: nothing crashes,
// recurses past its depth or takes more than linear time; every number is written as some text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/instant/instant_math.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/calc.h"

using tavrin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = tavrin::evalExpr(text)) require(!tavrin::formatNum(*v).empty(), "an unwritten result");
  if (auto m = tavrin::pureMath(text)) {
    require(!m->display.empty(), "a calculation shown as nothing");
    if (std::isfinite(m->value)) {
      require(!tavrin::fmtNum(m->value).empty(), "an unwritten value");
      require(!tavrin::plainNum(m->value).empty(), "an unwritten plain value");
    }
  }
  (void)tavrin::exactMath(text);
  return 0;
}
