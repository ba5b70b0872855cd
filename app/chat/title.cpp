#include "chat/title.h"

#include "base/unicode_text.h"
#include "chat/secret_mask.h"

namespace tavrin {
namespace {

constexpr size_t kTitleChars = 48;
// A cut back to a word boundary is taken only when it keeps more than this many bytes.
constexpr size_t kMinCutBytes = 24;

}  // namespace

std::string titleFrom(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view field : splitFields(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(field);
  }
  if (joined.empty()) return "New chat";
  // The title goes out with the turn's first event, before a tool can seal a key the message
  // holds.
  joined = maskStoreKeys(joined);
  if (countChars(joined) <= kTitleChars) return joined;
  std::string piece = joined.substr(0, prefixBytes(joined, kTitleChars));
  if (size_t space = piece.rfind(' '); space != std::string::npos && space > kMinCutBytes) {
    piece.resize(space);
  }
  return piece + "…";
}

}  // namespace tavrin
