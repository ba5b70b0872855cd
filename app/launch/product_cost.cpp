#include "launch/product_cost.h"

#include <optional>
#include <string>
#include <vector>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

struct KindRow {
  std::vector<std::string_view> words;
  ProductCost cost;
};

const std::vector<KindRow>& kindRows() {
  static const auto* rows = new std::vector<KindRow>{
      {{"hood", "hooded", "hoodie", "hoody", "sweat", "sweater", "sweatshirt", "sweatpants"},
       {"hoodie", 29, 8}},
      {{"crew", "crewneck"}, {"sweatshirt", 24, 7}},
      {{"poster", "print"}, {"poster", 11, 5}},
      {{"sticker"}, {"stickers", 3, 2}},
      {{"hat", "cap"}, {"hat", 16, 5}},
      {{"mug"}, {"mug", 9, 6}},
      {{"tee", "shirt", "tshirt"}, {"t-shirt", 13.5, 4.75}},
  };
  return *rows;
}

std::optional<ProductCost> kindOfWord(std::string_view word) {
  for (const KindRow& r : kindRows()) {
    for (std::string_view w : r.words) {
      if (word == w || (word.size() == w.size() + 1 && word.starts_with(w) && word.back() == 's')) {
        return r.cost;
      }
    }
  }
  return std::nullopt;
}

// The kind of the first (or, with `last`, the last) kind word of `text`. Bytes of other scripts
// count as letters.
std::optional<ProductCost> kindIn(std::string_view text, bool last) {
  const std::string lower = lowerCase(text);
  auto wordByte = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
  };
  std::optional<ProductCost> found;
  for (size_t at = 0; at < lower.size();) {
    if (!wordByte(static_cast<unsigned char>(lower[at]))) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < lower.size() && wordByte(static_cast<unsigned char>(lower[end]))) ++end;
    if (auto kind = kindOfWord(std::string_view(lower).substr(at, end - at))) {
      found = kind;
      if (!last) return found;
    }
    at = end;
  }
  return found;
}

}  // namespace

ProductCost productCost(std::string_view name, std::string_view description) {
  if (auto kind = kindIn(name, true)) return *kind;
  if (auto kind = kindIn(description, false)) return *kind;
  return {"t-shirt", 13.5, 4.75};
}

}  // namespace tavrin
