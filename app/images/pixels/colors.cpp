/*
 * Maps a written fabric colour to an RGBA value through a constant table. parseColor normalises
 * the text, then tries exact name, hex code, heather and embedded name, and the first match
 * decides. The order matters because the later tests are looser and would catch texts that belong
 * to the earlier ones. The table has static storage, so the span handed out stays valid.
 */
#include "images/pixels/colors.h"

#include <array>
#include <string>

#include "base/decoding.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

constexpr Color rgb(uint32_t hex) {
  return Color{static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8),
               static_cast<uint8_t>(hex), 255};
}

// Names must be in the form parseColor normalises to (lower case, "gray", "off-white"), or they
// can never match exactly.
constexpr std::array<NamedColor, 30> kGarmentColors{{
    {"black", rgb(0x161618)},      {"white", rgb(0xf4f4f2)},        {"navy", rgb(0x1c264a)},
    {"heather gray", rgb(0x96969a)}, {"gray", rgb(0x828286)},       {"red", rgb(0xb01e26)},
    {"maroon", rgb(0x5c1824)},     {"royal blue", rgb(0x244aa8)},   {"forest green", rgb(0x224e34)},
    {"sand", rgb(0xcebea0)},       {"pink", rgb(0xeca0b8)},         {"purple", rgb(0x543480)},
    {"orange", rgb(0xe26a26)},     {"yellow", rgb(0xecc83c)},       {"brown", rgb(0x60402c)},
    {"charcoal", rgb(0x3a3c40)},   {"cream", rgb(0xf0e8d6)},        {"off-white", rgb(0xeeeae0)},
    {"beige", rgb(0xded0b6)},      {"tan", rgb(0xc4a880)},          {"olive", rgb(0x5c5e3a)},
    {"burgundy", rgb(0x681a2c)},   {"lavender", rgb(0xbeacdc)},     {"rust", rgb(0xa84a28)},
    {"mustard", rgb(0xd4a834)},    {"teal", rgb(0x1c787c)},         {"mint", rgb(0xaae2c8)},
    {"green", rgb(0x307a44)},      {"blue", rgb(0x2c5cb2)},         {"light blue", rgb(0x96bee4)},
}};

constexpr size_t kBlack = 0;
constexpr size_t kHeatherGray = 3;
// Reordering the table without updating the indexes stops the build here.
static_assert(kGarmentColors[kBlack].name == "black");
static_assert(kGarmentColors[kHeatherGray].name == "heather gray");

// `from` must not be empty: find would hit at pos again and again and the loop would never
// advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos).append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::span<const NamedColor> garmentColors() { return kGarmentColors; }

Color parseColor(std::string_view text) {
  std::string s = lowerCase(trimSpace(text));
  replaceAll(s, "grey", "gray");
  replaceAll(s, "off white", "off-white");
  for (const auto& c : kGarmentColors) {
    if (c.name == s) return c.color;
  }

  std::string_view hex = s;
  if (hex.starts_with('#')) hex.remove_prefix(1);
  if (hex.size() == 6) {
    uint32_t v = 0;
    bool ok = true;
    for (char ch : hex) {
      int d = hexDigitValue(ch);
      if (d < 0) {
        ok = false;
        break;
      }
      v = v * 16 + static_cast<uint32_t>(d);
    }
    if (ok) return rgb(v);
  }

  if (contains(s, "heather")) return kGarmentColors[kHeatherGray].color;

  const NamedColor* best = nullptr;
  for (const auto& c : kGarmentColors) {
    // Strictly longer, so "light blue shirt" settles on "light blue" rather than "blue".
    if ((best == nullptr || c.name.size() > best->name.size()) && contains(s, c.name)) best = &c;
  }
  if (best == nullptr) return kGarmentColors[kBlack].color;
  Color out = best->color;
  // The word also counts inside the name found: "light blue shirt" turns red 150 into 190, while
  // plain "light blue" returned earlier, unlightened.
  if (contains(s, "light") || contains(s, "pale") || contains(s, "washed")) {
    out.r = clamp8(out.r * 0.6 + 100);
    out.g = clamp8(out.g * 0.6 + 100);
    out.b = clamp8(out.b * 0.6 + 100);
  }
  return out;
}

}  // namespace tavrin
