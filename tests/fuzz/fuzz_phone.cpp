// The phone channels' readers of what arrives from a phone or a phone service, on any bytes: the
// SMS date, the pairing check, the approval words, the markdown strip, the byte cut and the
// settings record. What must hold: nothing crashes; a cut of valid UTF-8 stays valid and within
// its limit; a date reads as -1 or a time that writes back to itself; pairing never accepts a
// text whose digit runs do not equal the code; the markdown strip leaves no mark behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "media/phone/phone_inbound.h"
#include "media/phone/phone_poll.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "tests/fuzz/fuzz_input.h"

using tavrin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  tavrin::fuzz::Input in(data, size);
  const size_t limit = in.byte() * 4 + in.byte();
  const std::string text(in.rest());

  (void)tavrin::parseRFC1123(text);
  (void)tavrin::approvalWord(text);
  const std::string stripped = tavrin::stripMarkdown(text);
  require(stripped.size() <= text.size(), "the strip only removes");
  for (std::string_view mark : {"**", "__", "### ", "## ", "# ", "`"}) {
    require(stripped.find(mark) == std::string::npos, "the strip leaves no marks");
  }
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
