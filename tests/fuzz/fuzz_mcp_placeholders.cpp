// Placeholder filling on any text and any stored user configuration. What must hold: nothing
// crashes or throws; a text without "${" comes back unchanged; a text whose placeholders all name
// nothing known comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tools/mcp/placeholders.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void require(bool fact) {
  if (!fact) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  // The text, then after the first NUL byte the userConfig JSON.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view text = input.substr(0, cut);
  tavrin::Json config = tavrin::Json::object();
  if (cut != std::string_view::npos) {
    if (auto v = tavrin::parseJSON(input.substr(cut + 1)); v && v->is_object()) config = *v;
  }
  const tavrin::PlaceholderValues values{"/ext/dir", "/home/u", config};
  const std::string filled = tavrin::fillPlaceholders(text, values);
  (void)tavrin::toJSON(tavrin::Json(filled));
  if (text.find("${") == std::string_view::npos) require(filled == text);
  const tavrin::PlaceholderValues none{"", "", tavrin::Json::object()};
  const bool namesKnown = text.find("${__dirname}") != std::string_view::npos ||
                          text.find("${HOME}") != std::string_view::npos;
  if (!namesKnown) require(tavrin::fillPlaceholders(text, none) == text);
  for (const auto& [key, value] : config.items()) {
    if (value.is_number()) (void)tavrin::plainNumber(value);
  }
  return 0;
}
