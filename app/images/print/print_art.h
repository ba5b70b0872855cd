// Print art: turning a garment request ("a vintage black tee with a neon skull on the front") into
// a prompt for flat artwork on a backdrop that can be keyed out, keeping a mockup's fabric
// readable against the ink, and taking the backdrop's colour spill off keyed edges. The patterns
// are compiled once (printArtPatterns, at start-up) and only read afterwards; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "images/pixels/raster.h"

namespace tavrin {

// Compiles the patterns; start-up calls it once (the functions below call it too).
void printArtPatterns();

struct GarmentBrief {
  std::string kind;    // garmentKind's: "tee", "hoodie", "crewneck" or "card"
  std::string fabric;  // a colour word ("grey" spelt "gray"), or empty
};
// The garment and the fabric colour the request names.
GarmentBrief briefGarment(std::string_view prompt, std::string_view name);

struct ArtPrompt {
  std::string prompt;
  std::string background;  // "white", "black", "green" or "magenta"
};
// The artwork prompt for the request and the backdrop it asks for. `kind` plays no part.
ArtPrompt artworkPrompt(std::string_view prompt, std::string_view name, std::string_view kind,
                        std::string_view fabric);

// The text without garment phrases, trimmed of blanks, quotes and "-"; the text itself when
// nothing would be left.
std::string stripGarments(std::string_view text);

// The mean luma (0..1) of the design's opaque pixels on a grid about 160 wide; found false when
// it has none.
std::pair<double, bool> inkLuma(const Raster& img);

// The fabric, or the table's black or white when the ink would not read on it.
Color readableFabric(const Raster& design, Color fabric);

// Takes the backdrop's spill ("green" or "magenta") off half-transparent pixels in place.
void despill(Raster& img, std::string_view background);

// The name part the mockups add ("-mockup-<colour>.png") at the end of a picture path.
bool isMockupFile(std::string_view path);
// The drawing a mockup was made from: the path with its mockup ending turned into ".png".
std::string mockupSource(std::string_view path);
// Whether a design prompt names a garment.
bool mentionsGarment(std::string_view prompt);

}  // namespace tavrin
