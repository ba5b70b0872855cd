// The JSON reader on any bytes: it agrees with the library's own reader on what parses and what it
// gives, and what it gives written out (compact and indented) reads back to the same text.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "tests/fuzz/fuzz_input.h"

using tavrin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = tavrin::parseJSON(text);
  auto library = tavrin::parseJSONWithLibraryForTest(text);
  require(ours.has_value() == library.has_value(), "the readers disagree on parsing");
  if (!ours) return 0;
  const std::string once = tavrin::toJSON(*ours);
  require(once == tavrin::toJSON(*library), "the readers disagree on the value");
  auto again = tavrin::parseJSON(once);
  require(again.has_value(), "written JSON does not parse");
  require(tavrin::toJSON(*again) == once, "written JSON does not read back the same");
  auto indented = tavrin::parseJSON(tavrin::toJSONIndent(*ours));
  require(indented.has_value(), "indented JSON does not parse");
  require(tavrin::toJSON(*indented) == once, "indented JSON does not read back the same");
  return 0;
}
