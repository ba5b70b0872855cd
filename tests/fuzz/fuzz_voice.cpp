// The voice's readers of outside text on arbitrary bytes: the recognition tool's output, the
// speakable text of an answer (never more than its cap, always whole characters when the input
// is valid UTF-8), and the context pronunciations over a small lexicon.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode_text.h"
#include "media/voice/lexicon.h"
#include "media/voice/speakable.h"
#include "media/voice/speech.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  using namespace tavrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)recognizedText(text);
  const std::string said = speakable(text);
  fuzz::require(said.size() <= kSpeakableMax, "speakable text over its cap");
  if (toValidUTF8(text) == text) {
    fuzz::require(toValidUTF8(said) == said, "speakable text of valid UTF-8 is not valid");
  }
  static const Lexicon lex = {{"a", {"ˈ", "A"}},
                              {"cat", {"k", "ˈ", "æ", "t"}},
                              {"s", {"ˈ", "ɛ", "s"}},
                              {"n", {"ˈ", "ɛ", "n"}}};
  (void)contextSounds(text, lex);
  (void)guessSound(text.substr(0, 64), text.substr(0, 64), lex);
  return 0;
}
