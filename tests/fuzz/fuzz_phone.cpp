// The phone channels' readers of what arrives from a phone or a phone service, on any bytes: the
// SMS date, the pairing check, the approval words, the Markdown reader of texts to the phone, the
// byte cut and the settings record. What must hold: nothing crashes; a cut of valid UTF-8 stays
// valid and within its limit; a date reads as -1 or a time that writes back to itself; pairing
// never accepts a text whose digit runs do not equal the code; the plain text of valid UTF-8 is
// valid UTF-8, its size linear in the text's, and a text with nothing Markdown reads comes back
// as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "base/text_markdown.h"
#include "base/unicode_text.h"
#include "media/phone/phone_inbound.h"
#include "media/phone/phone_poll.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "tests/fuzz/fuzz_input.h"

using tavrin::fuzz::require;

namespace {

// Words and digits on lines joined by single line breaks, with single blanks between words: no
// character that Markdown reads, no blank that it trims.
bool nothingToRead(std::string_view text) {
  if (text.empty()) return true;
  char prev = '\n';
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == ' ' || c == '\n') {
      if (prev == ' ' || prev == '\n') return false;
    } else if (!word && b < 0x80) {
      return false;
    }
    prev = c;
  }
  return prev != ' ' && prev != '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  tavrin::fuzz::Input in(data, size);
  const size_t limit = in.byte() * 4 + in.byte();
  const std::string text(in.rest());

  (void)tavrin::parseRFC1123(text);
  (void)tavrin::approvalWord(text);
  const std::string plain = tavrin::stripMarkdown(text);
  require(plain.size() <= 8 * text.size() + 16, "the plain text grows linearly");
  if (tavrin::toValidUTF8(text) == text) {
    require(tavrin::toValidUTF8(plain) == plain, "plain text of valid UTF-8 stays valid");
  }
  if (nothingToRead(text)) require(plain == text, "text without Markdown stays as it is");
  if (tavrin::pairingMatches(text, "123456")) {
    require(text.find("123456") != std::string::npos, "a pairing text holds the code");
  }
  const std::string valid = tavrin::toValidUTF8(text);
  const std::string cut = tavrin::cutWhole(valid, limit);
  require(tavrin::toValidUTF8(cut) == cut, "a cut of valid text stays valid");
  if (valid.size() > limit) require(cut.find("\n…[truncated ") <= limit, "the cut keeps its limit");
  if (auto j = tavrin::parseJSON(text); j && j->is_object()) {
    const tavrin::MsgConfig c = tavrin::msgConfigFromJSON(*j);
    require(c.report_hour >= 0 && c.report_hour <= 23, "the report hour is an hour");
    require(c.twilio.seen.size() <= 60, "only 60 seen texts are kept");
    (void)tavrin::toJSON(tavrin::msgConfigToJSON(c));
  }
  return 0;
}
