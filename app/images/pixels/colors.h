// Fabric colours: the table of 30 named garment colours and the reader of colour words and hex
// codes. The table is constant data; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "images/pixels/raster.h"

namespace tavrin {

struct NamedColor {
  std::string_view name;  // lower case, e.g. "heather gray", "off-white"
  Color color;            // alpha 255
};

// The 30 named fabric colours, in a fixed order.
std::span<const NamedColor> garmentColors();

// A colour from a word or a code: the text trimmed, lower-cased, "grey" read as "gray" and
// "off white" as "off-white"; then a table name equal to it; else six hex digits with or without
// one leading "#"; else heather gray for any text holding "heather"; else the longest table name
// found anywhere in the text (of two equally long ones the earlier in the table), lightened to
// clamp8(v · 0.6 + 100) per channel when the text also holds "light", "pale" or "washed"; black
// when no name is found.
Color parseColor(std::string_view text);

}  // namespace tavrin
