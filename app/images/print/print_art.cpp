/*
 * Reduces a garment request to the words that describe the drawing, and judges finished artwork by
 * its brightness. briefGarment reads the garment and its colour from the request. artworkPrompt
 * takes such a colour, filters the request sentence by sentence, and picks a backdrop from the ink
 * words that survive. That backdrop name is also what despill understands, so the two must use the
 * same spellings. readableFabric rests on inkLuma, while the path helpers map a mockup file back
 * to its drawing. The shared state is the pattern set behind patterns().
 */
#include "images/print/print_art.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "base/text.h"
#include "images/pixels/colors.h"
#include "images/print/mockup_shapes.h"

namespace tavrin {

namespace {

constexpr std::string_view kGarmentWords =
    R"(hoodies?|hoody|sweatshirts?|crewnecks?|pullovers?|zip-?ups?|t-?shirts?|tees?|tank\s*tops?|)"
    R"(long-?sleeves?|shirts?|jerseys?|garments?|apparel|clothing|mockups?)";

// Up to seven adjectives in a row, each with an optional comma and a required blank after it.
// Since the whole group may match nothing, a bare "tee" still counts as a garment phrase.
constexpr std::string_view kGarmentAdjectives =
    R"((?:(?:solid|deep|dark|light|pale|bright|soft|vintage|vintage-style|retro|classic|premium|)"
    R"(oversized|cropped|boxy|relaxed|fitted|unisex|heavyweight|lightweight|organic|cotton|washed|)"
    R"(faded|basic|plain|heather|heathered|garment-dyed|pigment-dyed|ring-?spun|crew|crew-?neck|zip|)"
    R"(pullover|long-?sleeve|short-?sleeve|black|white|charcoal|gray|grey|navy|red|maroon|burgundy|)"
    R"(sand|beige|cream|tan|brown|olive|green|forest|royal|blue|pink|purple|lavender|orange|rust|)"
    R"(yellow|mustard|teal|mint|off-white|ivory)[,]?\s+){0,7})";

// Opening mark, 1..60 characters without a closing or straight mark, closing mark.
constexpr std::string_view kQuoted =
    "[\"'\u201C\u2018]([^\"'\u201D\u2019]{1,60})[\"'\u201D\u2019]";

// The order decides the result: briefGarment takes the first entry that matches, not the first
// colour in the text. Compound names must therefore stay ahead of their last word, or "forest
// green" would be reported as "green".
constexpr std::array<std::string_view, 32> kColorWords = {
    "heather gray", "heather grey", "forest green", "royal blue", "off-white", "off white",
    "charcoal",     "black",        "white",        "navy",       "gray",      "grey",
    "red",          "maroon",       "burgundy",     "sand",       "beige",     "cream",
    "tan",          "brown",        "olive",        "green",      "blue",      "pink",
    "purple",       "lavender",     "orange",       "rust",       "yellow",    "mustard",
    "teal",         "mint"};

// Compared with the fabric by exact, lower-case equality, so a new entry must be spelt just as
// briefGarment returns it.
constexpr std::array<std::string_view, 7> kDarkFabrics = {
    "black", "charcoal", "navy", "maroon", "forest green", "brown", "purple"};

struct Patterns {
  RE2 sentenceBreak{R"([.!?]+\s+)"};
  // Anchored to the start of a sentence: "No text." is dropped whole, while "a skull, no text"
  // stays.
  RE2 negative{R"((?i)^\s*(no|without|avoid|don'?t|do not)\b)"};
  RE2 fabricTalk{
      R"((?i)\b(fabric|cotton|polyester|blend|heavyweight|lightweight|gsm|fit|fits|cut|stitch|)"
      R"(stitching|sleeve|sleeves|cuff|cuffs|hem|hood|drawstring|pocket|material|texture of|soft|)"
      R"(comfortable|breathable)\b)"};
  RE2 quoted{std::string(kQuoted)};
  RE2 placement{R"((?i)\b(?:on|across|onto)\s+(?:the\s+)?(?:front|back|chest|left chest)\b)"};
  RE2 garmentPhrase;
  RE2 lightInk{R"((?i)\b(white|cream|ivory|off-white|silver|light|pastel|glow|glowing|neon)\b)"};
  RE2 darkInk{R"((?i)\b(black|charcoal|navy|dark|deep)\b)"};
  RE2 greenInk{R"((?i)\b(green|lime|emerald|mint|teal)\b)"};
  RE2 garmentWord{
      R"((?i)\b(hoodies?|hoody|sweatshirts?|crewnecks?|t-?shirts?|tees?|tank\s*tops?|shirts?|)"
      R"(jerseys?)\b)"};
  RE2 mockupFile{R"(-mockup-[a-z0-9-]+\.png$)"};

  // RE2 expands a counted repeat into copies, so seven rounds of the long adjective list make a
  // large program. The 64 MiB budget, well above RE2's default, leaves room to compile and run it.
  static RE2::Options bigOptions() {
    RE2::Options o;
    o.set_max_mem(int64_t{64} << 20);
    return o;
  }
  // Matches an optional preposition and article, the adjectives, the noun and a linking word such
  // as "with". Taking the link too turns "printed on a black tee featuring a tiger face" into " a
  // tiger face" with no dangling "featuring".
  Patterns()
      : garmentPhrase(
            std::string(R"((?i)\b(?:(?:printed\s+)?(?:on|across|onto|for)\s+)?)"
                        R"((?:(?:a|an|the|this|our|each)\s+)?)") +
                std::string(kGarmentAdjectives) + "(?:" + std::string(kGarmentWords) +
                R"()\b(?:\s+(?:with|featuring|that has|that features|showing|bearing|)"
                R"(displaying|printed with))?)",
            bigOptions()) {}
};

// Built on first use, which C++ makes safe across threads, and never deleted, so code running
// during shutdown can still use it.
const Patterns& patterns() {
  static const auto* p = new Patterns();
  return *p;
}

// Leading blanks vanish, but a trailing run leaves one space, so callers trim the result
// themselves.
std::string collapseSpaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (space && !out.empty()) out.push_back(' ');
  return out;
}

std::string trimSet(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

int wordCount(std::string_view s) {
  int n = 0;
  bool in = false;
  for (char c : s) {
    const bool sp = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!sp && !in) ++n;
    in = !sp;
  }
  return n;
}

// Cuts where a run of ".", "!" or "?" is followed by a blank, and drops that mark. A mark at the
// very end has no blank after it and stays: "A b. C d." gives "A b" and "C d.". The result has at
// least one element, even for empty text.
std::vector<std::string> splitSentences(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece m;
  while (patterns().sentenceBreak.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(rest.data(), m.data() - rest.data());
    rest.remove_prefix(m.data() + m.size() - rest.data());
  }
  out.emplace_back(rest.data(), rest.size());
  return out;
}

// The weights add up to 1, so the result lies in 0..1 and a grey's luma is simply its channel
// value over 255.
double luma(uint8_t r, uint8_t g, uint8_t b) {
  return (0.299 * r + 0.587 * g + 0.114 * b) / 255.0;
}

Color tableColor(std::string_view name) {
  for (const NamedColor& c : garmentColors()) {
    if (c.name == name) return c.color;
  }
  return parseColor(name);
}

}  // namespace

void printArtPatterns() { (void)patterns(); }

// The kind is judged from name and prompt together, but the fabric colour comes from the prompt
// alone.
GarmentBrief briefGarment(std::string_view prompt, std::string_view name) {
  const std::string kind(garmentKind(std::string(name) + " " + std::string(prompt)));
  if (kind == "card") return {"card", ""};
  const std::string lower = lowerASCII(prompt);
  // Captures at most four words before the noun, so a colour further away is not taken for the
  // fabric.
  const RE2 brief("(?i)((?:[a-z-]+\\s+){0,4})(?:" + std::string(kGarmentWords) + ")\\b");
  re2::StringPiece rest(lower);
  std::string group;
  // Each round continues after the last garment found, so "a plain tee or a red hoodie" finds
  // nothing before "tee" and then "red" before "hoodie".
  while (!rest.empty() && RE2::FindAndConsume(&rest, brief, &group)) {
    const std::string padded = " " + group;
    const std::string trimmed = trimSet(group, " \t\n\r\f\v");
    for (std::string_view c : kColorWords) {
      const std::string cs(c);
      // The last two tests need no blank before the colour. In "navy-blue tee" the hyphen keeps
      // "navy" from matching, and "blue" is found at the end of the word.
      if (padded.find(" " + cs + " ") != std::string::npos || trimmed.ends_with(cs) ||
          group.find(cs + " ") != std::string::npos) {
        std::string color = cs;
        for (size_t at; (at = color.find("grey")) != std::string::npos;) color.replace(at, 4, "gray");
        return {kind, color};
      }
    }
  }
  return {kind, ""};
}

std::string stripGarments(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, patterns().garmentPhrase, "");
  std::string out = trimSet(collapseSpaces(s), " '\"-");
  return out.empty() ? std::string(text) : out;
}

ArtPrompt artworkPrompt(std::string_view prompt, std::string_view name, std::string_view,
                        std::string_view fabric) {
  const Patterns& p = patterns();
  std::vector<std::string> kept;
  for (const std::string& raw : splitSentences(trimSet(prompt, " \t\n\r\f\v"))) {
    std::string s = trimSet(raw, " \t\n\r\f\v");
    if (s.empty() || RE2::PartialMatch(s, p.negative)) continue;
    // Talk of cloth or cut is dropped, unless the sentence quotes some lettering or mentions a
    // graphic or print, as it may then describe the artwork.
    if (RE2::PartialMatch(s, p.fabricTalk) && !RE2::PartialMatch(s, p.quoted)) {
      const std::string lower = lowerASCII(s);
      if (lower.find("graphic") == std::string::npos && lower.find("print") == std::string::npos) {
        continue;
      }
    }
    RE2::GlobalReplace(&s, p.placement, "");
    RE2::GlobalReplace(&s, p.garmentPhrase, "");
    s = trimSet(collapseSpaces(s), " ,;:-");
    // A single leftover word, such as what remains of a sentence that was mostly garment, is no
    // design and is dropped.
    if (wordCount(s) >= 2) kept.push_back(std::move(s));
  }
  std::string d;
  for (const std::string& s : kept) d += (d.empty() ? "" : ". ") + s;
  // With fewer than three words left in total, the product name stands in as the subject, itself
  // stripped of garment words.
  if (wordCount(d) < 3) d = "a bold emblem for " + stripGarments(name);
  const bool darkFabric =
      std::find(kDarkFabrics.begin(), kDarkFabrics.end(), fabric) != kDarkFabrics.end();
  // Tested on the filtered text, so the "black" of "a black tee" is already gone and does not
  // count as ink.
  const bool light = RE2::PartialMatch(d, p.lightInk);
  const bool dark = RE2::PartialMatch(d, p.darkInk);
  std::string background = "white";
  // Light and dark ink together would clash with either a black or a white backdrop, so a key
  // colour is used: green, or magenta when the design has green ink of its own.
  if (light && dark && RE2::PartialMatch(d, p.greenInk)) background = "magenta";
  else if (light && dark) background = "green";
  else if (light || darkFabric) background = "black";

  std::string out = "Flat vector graphic artwork, a standalone design: " + d +
                    ". Only the artwork itself — one centered composition that fills most of the "
                    "frame, flat vector illustration style, crisp clean edges, bold shapes, "
                    "limited color palette, high contrast.";
  if (darkFabric) out += " Use bright and light ink colors.";
  std::string lettering;
  // Searches the original prompt, so the first quoted text is still spelt out when its sentence
  // was filtered away.
  if (RE2::PartialMatch(prompt, p.quoted, &lettering)) {
    out += " The lettering spells \"" + trimSet(lettering, " \t\n\r\f\v") + "\" exactly.";
  }
  if (background == "white") out += " Plain solid pure white background.";
  else if (background == "black") out += " Plain solid pure black background.";
  else if (background == "green") out += " Plain solid bright green screen background (#00FF00).";
  else out += " Plain solid bright magenta background (#FF00FF).";
  return {std::move(out), std::move(background)};
}

std::pair<double, bool> inkLuma(const Raster& img) {
  const Raster c = toNRGBA(img);
  if (c.empty()) return {0, false};
  // One step serves both axes: a 400-pixel width gives 400 / 160 = 2, and anything narrower than
  // 320 is read pixel by pixel.
  const int step = std::max(1, c.width / 160);
  double sum = 0;
  int64_t count = 0;
  for (int y = 0; y < c.height; y += step) {
    for (int x = 0; x < c.width; x += step) {
      const uint8_t* px = c.at(x, y);
      if (px[3] < 128) continue;
      sum += luma(px[0], px[1], px[2]);
      ++count;
    }
  }
  if (count == 0) return {0, false};
  return {sum / static_cast<double>(count), true};
}

Color readableFabric(const Raster& design, Color fabric) {
  auto [ink, found] = inkLuma(design);
  const double f = luma(fabric.r, fabric.g, fabric.b);
  if (!found) return fabric;
  if (std::abs(ink - f) >= 0.28) return fabric;
  if (ink < 0.5 && f > 0.55) return fabric;
  if (ink < 0.5) return tableColor("white");
  return tableColor("black");
}

void despill(Raster& img, std::string_view background) {
  const bool green = background == "green";
  if (!green && background != "magenta") return;
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    uint8_t* px = img.pix.data() + i;
    // Only edge pixels are touched: fully clear ones don't show, and nearly opaque ones may hold
    // the design's own green or magenta.
    if (px[3] == 0 || px[3] > 250) continue;
    if (green) {
      // Green is capped at the stronger of red and blue: (10, 200, 50) becomes (10, 50, 50).
      px[1] = std::min(px[1], std::max(px[0], px[2]));
    } else {
      // The cap at 255 stops green + 10 from wrapping round in a byte. Red and blue are lowered
      // only when both exceed the limit, so a plain red or blue edge keeps its colour.
      const uint8_t lim = static_cast<uint8_t>(std::min(px[1] + 10, 255));
      if (px[0] > lim && px[2] > lim) px[0] = px[2] = lim;
    }
  }
}

bool isMockupFile(std::string_view path) {
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), patterns().mockupFile);
}

// "images/wolf-1-mockup-heather-gray.png" becomes "images/wolf-1.png"; a path without that ending
// comes back unchanged.
std::string mockupSource(std::string_view path) {
  std::string s(path);
  RE2::Replace(&s, patterns().mockupFile, ".png");
  return s;
}

bool mentionsGarment(std::string_view prompt) {
  return RE2::PartialMatch(re2::StringPiece(prompt.data(), prompt.size()),
                           patterns().garmentWord);
}

}  // namespace tavrin
