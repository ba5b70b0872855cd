/*
 * Carries out the agent's three picture tools: drawing new images, laying a design out for print,
 * and showing it on garments. Drawing first makes sure the engine is ready, then fits size and
 * count to the PC's tier, generates, drops what does not decode, cuts out the background if asked,
 * and saves. The other two tools share one path: find and decode the design, render from it, and
 * save under a free name beside it or in the Images folder. Saved files are reported as reply
 * lines that start with a paperclip sign, the form attachLinePattern matches.
 */
#include "images/print/image_tools.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <set>

#include "agent/turn.h"
#include "base/clock.h"
#include "base/env_switches.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "http/event_hub.h"
#include "images/engine/drawing.h"
#include "images/engine/image_install.h"
#include "images/engine/image_server.h"
#include "images/engine/image_tiers.h"
#include "images/engine/resume.h"
#include "images/pixels/codecs.h"
#include "images/pixels/colors.h"
#include "images/pixels/pixel_ops.h"
#include "images/print/mockup.h"
#include "images/print/mockup_shapes.h"
#include "images/print/print_art.h"
#include "missions/mission.h"
#include "platform/fs.h"
#include "runtime/image_swap.h"
#include "store/workspace.h"
#include "tools/files/find_image.h"
#include "tools/tool_names.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Handed to resumeWhenImagesReady with the chat's ID when a request arrives before the engine can
// draw. It asks for the tool call again because the early replies tell the model not to repeat it
// in the same reply.
constexpr const char* kResumeMessage =
    "Make the images you planned now (call generate_image again), then finish the work and "
    "summarize briefly.";

// With this switch on, toolGenerateImage goes ahead even when no image engine is installed on this
// PC.
bool outsideServer() { return envSwitchOn(EnvSwitch::kSDURL); }

// The whole part of a number argument, kept within int range.
int whole(double v) {
  // NaN and infinity become 0, which the callers then treat as unset or out of range: round64
  // takes its default, and the print size goes back to 4500x5400.
  if (!std::isfinite(v)) return 0;
  // The limit comes before the cast because converting a double outside int's range is undefined.
  // So 3e12 gives 1000000000, and -2.7 gives -2.
  return static_cast<int>(std::trunc(std::clamp(v, -1e9, 1e9)));
}

// The local time of day as HHMMSS.
std::string timeOfDay() {
  const std::time_t now = unixNow();
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Looks at the entry itself and does not follow links, so a symlink whose target is gone still
// counts as taken. The error code keeps a failed lookup from throwing.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// `dir`/`stem`.png, or `stem`-2.png, -3 ... when that name is taken.
fs::path freeName(const fs::path& dir, const std::string& stem) {
  fs::path p = dir / (stem + ".png");
  // With logo.png and logo-2.png present this gives logo-3.png. It picks a name without creating
  // or reserving the file, so a caller must write the file before asking for the next name.
  for (int k = 2; taken(p) && k < 10000; ++k) p = dir / fmt::format("{}-{}.png", stem, k);
  return p;
}

// The path without the extension of its file name.
std::string withoutExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/a.b/logo" comes back whole, while
  // "/a/logo.v2.png" loses just ".png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// Text for one entry of the colors argument, which a model may send as something other than a
// string: the number 5 becomes "5", and a list or object becomes its JSON text.
std::string plainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return fmt::format("{}", v.get<int64_t>());
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<uint64_t>());
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return toJSON(v);
}

// Reduces the caller's word to a garment kind for garmentMockup. Case and surrounding spaces do
// not matter, so " Sweater " gives "crewneck".
std::string mapGarment(const std::string& fileName, const std::string& garment) {
  const std::string g = lowerASCII(trimSpace(garment));
  if (g == "tee" || g == "shirt" || g == "tshirt" || g == "t-shirt") return "tee";
  if (g == "hoodie") return "hoodie";
  if (g == "crewneck" || g == "sweater" || g == "sweatshirt" || g == "longsleeve" ||
      g == "long sleeve") {
    return "crewneck";
  }
  // Flat goods, and mugs and totes too, are shown as a card.
  if (g == "card" || g == "print" || g == "poster" || g == "sticker" || g == "mug" ||
      g == "tote") {
    return "card";
  }
  // A missing or unknown word ends up here, where the file name helps decide: garmentKind sees
  // both, joined by a space.
  return std::string(garmentKind(fileName + " " + g));
}

ToolOutcome text(std::string t, bool ok) { return ToolOutcome{.text = std::move(t), .ok = ok}; }

// The design the tools work on, or the reply that says why there is none.
struct Design {
  // The path as findImage resolved it, not as the caller typed it; the names and folder of the
  // results are derived from it.
  std::string path;
  Raster img;
};
// Gives either a decoded design or nothing with `refusal` filled in, which the caller returns as
// its own reply. On success `refusal` is left untouched.
std::optional<Design> loadDesign(const Args& args, ToolOutcome& refusal) {
  const std::string arg = args.str("image");
  ImageFind found = findImage(arg);
  if (found.path.empty()) {
    std::string t = "error: no image called " + arg + " in the workspace.";
    if (!found.suggestions.empty()) {
      std::string joined;
      for (const std::string& s : found.suggestions) joined += (joined.empty() ? "" : ", ") + s;
      t += " Recent images: " + joined;
    }
    refusal = text(std::move(t), false);
    return std::nullopt;
  }
  auto img = decodeImage(found.path);
  if (!img) {
    refusal = text("error: can't open image: " + img.error().message(), false);
    return std::nullopt;
  }
  return Design{found.path, std::move(*img)};
}

// The table's name of a fabric colour (readableFabric gives a table colour); "fabric" if none.
std::string fabricName(Color c) {
  // The match is exact on every channel, alpha included, and the first entry wins if two names
  // share a colour.
  for (const NamedColor& n : garmentColors()) {
    if (n.color == c) return std::string(n.name);
  }
  return "fabric";
}

// `name`.png in the folder for results made from `design` (the design's folder inside the
// workspace, the workspace's Images folder for a design outside it: nothing is written outside
// unasked), or `name`-2.png, -3 ... when taken: an existing file is never replaced.
std::string resultPath(const std::string& design, const std::string& name) {
  const fs::path folder =
      inside(workspaceRoot(), design) ? fs::path(design).parent_path() : fs::path(outDirFor(""));
  return freeName(folder, name).string();
}

}  // namespace

// The folder new pictures are saved in, made on demand. A project "skulls" gives skulls/images
// under the projects root. The names "." and ".." go to the workspace's Images folder, since they
// would otherwise mean the projects root itself or the folder above it.
std::string outDirFor(std::string_view project) {
  const std::string clean = cleanProjectName(trimSpace(project));
  fs::path dir = clean.empty() || clean == "." || clean == ".."
                     ? fs::path(workspaceRoot()) / "Images"
                     : fs::path(projectsRoot()) / clean / "images";
  // Errors are dropped and the path is returned regardless, so a folder that could not be made
  // shows up later as a failed save. The mode is set separately because the process's umask can
  // narrow what create_directories gives.
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms(0755), ec);
  return dir.string();
}

// The first `n` words joined by single spaces: "  bold  skull art" with n = 2 gives "bold skull".
// A space is the one separator, so tabs and line breaks stay inside a word.
std::string firstWords(std::string_view t, int n) {
  std::string out;
  int count = 0;
  size_t at = 0;
  while (count < n && at < t.size()) {
    while (at < t.size() && t[at] == ' ') ++at;
    // Trailing spaces end the loop here; otherwise they would add an empty word.
    if (at >= t.size()) break;
    size_t end = t.find(' ', at);
    if (end == std::string_view::npos) end = t.size();
    out += (out.empty() ? "" : " ") + std::string(t.substr(at, end - at));
    ++count;
    at = end;
  }
  return out;
}

// Zero or less takes `def`; the result is then the nearest multiple of 64 within 256..2048. 800
// becomes 832, 100 becomes 256 and 3000 becomes 2048. Both limits are multiples of 64, so rounding
// after the clamp cannot leave the range.
int round64(int value, int def) {
  int v = value <= 0 ? def : value;
  v = std::clamp(v, 256, 2048);
  return (v + 32) / 64 * 64;
}

// Matches one attachment line of a tool reply, with the path as group 1, spaces included. The
// pattern is compiled on the first call and kept for the life of the process.
const re2::RE2& attachLinePattern() {
  static const auto* re = new re2::RE2("(?m)^📎 (.+)$");
  return *re;
}

// Draws pictures from a prompt and saves them. When the engine is not ready it returns at once
// with ok = true and no picture: waiting is an expected state, and the text tells the model what
// to say meanwhile.
ToolOutcome toolGenerateImage(const Context& ctx, const Args& args) {
  const std::shared_ptr<Turn> turn = turnOf(ctx);
  if (!imgInstalled().second && !outsideServer()) {
    // A request that comes during an install does not start a second one, but its chat is still
    // signed up for the resume.
    if (!imageEngine().installing()) (void)startImageInstall("", false);
    if (turn) resumeWhenImagesReady(turn->chatID, kResumeMessage);
    return text(imageInstallNote() +
                    " Tell the user this in one line (don't claim images exist), then continue "
                    "with other useful work or stop — don't call generate_image again in this "
                    "reply.",
                true);
  }
  // An engine can be installed and still be changing models, so this is a separate check after the
  // one above.
  if (auto [switching, detail] = imageUpgradeInProgress(); switching) {
    if (turn) resumeWhenImagesReady(turn->chatID, kResumeMessage);
    return text("Tavrin is switching to a much faster image model for this PC (" + detail +
                    " downloaded). Images are NOT made yet — they'll be made automatically as "
                    "soon as it's ready. Tell the user in one line, then continue with other "
                    "useful work; don't call generate_image again in this reply.",
                true);
  }
  const ImageTier tier = currentTier();
  int width = round64(whole(args.num("width", 0)), tier.side);
  int height = round64(whole(args.num("height", 0)), tier.side);
  // On a PC without a graphics card the area is held to about two squares of the tier's side.
  const double budget = 2.0 * tier.side * tier.side;
  if (tier.cpu && static_cast<double>(width) * height > budget) {
    // The square root spreads the cut over both sides and so keeps the proportions. With a side of
    // 512 the budget is 524288 pixels; 1024x1024 is twice that, f is about 0.707, and each side
    // becomes 724, then 704 after rounding.
    const double f = std::sqrt(budget / (static_cast<double>(width) * height));
    width = round64(static_cast<int>(width * f), tier.side);
    height = round64(static_cast<int>(height * f), tier.side);
  }
  int count = whole(args.num("count", tier.cpu ? 1 : 2));
  // A count out of range becomes 2 instead of the nearest limit: both 0 and 9 give 2.
  if (count < 1 || count > 4) count = 2;
  if (tier.cpu && count > 2) count = 2;

  const std::string rawPrompt = args.str("prompt");
  std::string prompt(trimSpace(rawPrompt));
  const bool transparent = args.boolean("transparent");
  const std::string name = args.str("name");
  std::string background = args.str("background");
  // Rewrites the prompt for print art and takes the background from that rewrite. A caller that
  // sets `artwork` keeps its own prompt and background; neither `artwork` nor `background` is
  // among the parameters imageTools describes to the model.
  if (transparent && !args.boolean("artwork")) {
    const GarmentBrief brief = briefGarment(prompt, name);
    ArtPrompt art = artworkPrompt(prompt, name, brief.kind, brief.fabric);
    prompt = std::move(art.prompt);
    background = std::move(art.background);
  }
  // Uses the prompt as the caller gave it, since `prompt` may have been replaced by the artwork
  // wording above.
  const std::string slug = slugify(name.empty() ? firstWords(rawPrompt, 4) : name);

  // The time reported covers generating and decoding, but not the cutting and saving that follow.
  const auto began = steadyNow();
  auto pictures = generateImages(ctx, prompt, width, height, count);
  if (!pictures) return text("Couldn't create the image: " + pictures.error().message(), false);

  // Only what decodes as a picture counts: an answer of bytes that are none is no drawing. The
  // pixels are kept only where the background is cut out.
  std::vector<std::pair<const std::string*, Raster>> decoded;
  for (const std::string& bytes : *pictures) {
    auto img = decodeImageBytes(bytes);
    if (!img) continue;
    // Holds a pointer into `pictures`, which must therefore stay alive and unchanged until the
    // saving loop ends.
    decoded.emplace_back(&bytes, transparent ? std::move(*img) : Raster());
  }
  if (decoded.empty()) {
    return text("Couldn't create the image: the image engine returned no picture", false);
  }

  const fs::path dir = outDirFor(args.str("project"));
  const double secs = std::chrono::duration<double>(steadyNow() - began).count();
  std::string reply = fmt::format("Created {} image(s) at {}x{} in {:.0f}s:\n", decoded.size(),
                                  width, height, secs);
  // Taken once, so the pictures of one call share a stamp and differ by their number, as in
  // skull-142530-1.png and skull-142530-2.png.
  const std::string stamp = timeOfDay();
  // A green or magenta background is a key colour: the cut-out then runs with 95 instead of 42,
  // and despill gets the colour's name to work on what is left of it.
  const bool keyed = background == "green" || background == "magenta";
  int n = 0;
  for (const auto& [bytes, img] : decoded) {
    ++n;
    const std::string path = freeName(dir, fmt::format("{}-{}-{}", slug, stamp, n)).string();
    bool written = false;
    if (transparent) {
      Raster cut = removeBackground(img, keyed ? 95 : 42);
      if (keyed) despill(cut, background);
      written = savePNG(path, cut).has_value();
    } else {
      // The engine's bytes go to disk as they came, with no second encoding, which is why no
      // pixels were kept for this case.
      written = writeFileAtomic(path, *bytes, 0644).has_value();
    }
    if (written) reply += "📎 " + path + "\n";
  }
  reply += "Look at the results with the user; offer make_print_file and make_mockup for designs "
           "they like.";
  return text(std::move(reply), true);
}

// Places a design on a transparent canvas of the asked size and saves it as a new PNG, leaving the
// design file as it is.
ToolOutcome toolPrintFile(const Context&, const Args& args) {
  ToolOutcome refusal;
  auto design = loadDesign(args, refusal);
  if (!design) return refusal;
  int width = whole(args.num("width", 4500));
  int height = whole(args.num("height", 5400));
  // One bad side resets both, so a caller's side is not paired with a default one: 9000x6000 gives
  // 4500x5400.
  if (width < 500 || width > 8000 || height < 500 || height > 8000) {
    width = 4500;
    height = 5400;
  }
  const std::string base = fs::path(withoutExtension(design->path)).filename().string();
  const std::string path =
      resultPath(design->path, base + fmt::format("-print-{}x{}", width, height));
  if (auto saved = savePNG(path, printFile(design->img, width, height)); !saved) {
    return text("error: " + saved.error().message(), false);
  }
  // The inches are pixels over 300, shown as whole numbers: 4500x5400 reads 15x18.
  return text(fmt::format("Print file ready ({}x{} px, transparent PNG, 300 DPI = {:.0f}x{:.0f} "
                          "in).\n📎 {}",
                          width, height, width / 300.0, height / 300.0, path),
              true);
}

// Draws the design on one garment kind in several fabric colours, one file per distinct colour
// shown.
ToolOutcome toolMockup(const Context&, const Args& args) {
  ToolOutcome refusal;
  auto design = loadDesign(args, refusal);
  if (!design) return refusal;
  std::vector<std::string> colors;
  const Json& all = args.json();
  if (all.contains("colors") && all["colors"].is_array()) {
    for (const Json& c : all["colors"]) colors.push_back(plainText(c));
  }
  // A missing list, an empty one and a value that is not an array all get these three colours.
  if (colors.empty()) colors = {"black", "white", "heather gray"};
  const std::string fileName = fs::path(design->path).filename().string();
  const std::string kind = mapGarment(fileName, args.str("garment"));
  // Judged by the file name in any letter case, so results of this tool, which carry "-mockup-" in
  // their names, are turned away as input.
  if (lowerASCII(fileName).find("mockup") != std::string::npos) {
    return text("error: that's already a mockup — use the original design image (without -mockup "
                "in its name).",
                false);
  }
  std::string reply = "Mockups:\n";
  // Gathered apart from `reply` so that the notes on swapped colours follow the list of files.
  std::string changes;
  std::set<std::string> made;
  const std::string base = fs::path(withoutExtension(design->path)).filename().string();
  // The limit counts the colours asked for, repeats included: a seventh entry is ignored even if
  // two of the first six gave the same garment.
  for (size_t i = 0; i < colors.size() && i < 6; ++i) {
    const Color asked = parseColor(colors[i]);
    const Color fabric = readableFabric(design->img, asked);
    // Where the ink would not read on the asked colour, the garment takes another: the file is
    // named after the colour it shows, and the reply says so.
    std::string shown = colors[i];
    if (fabric != asked) {
      shown = fabricName(fabric);
      changes += fmt::format("The {} mockup is {} instead: the design would not show on {}.\n",
                             colors[i], shown, colors[i]);
    }
    // Comes after the note above, so when two asked colours both turn into white there is one
    // white file but a note for each.
    if (!made.insert(slugify(shown)).second) continue;  // the same garment in the same colour
    // Each file is written before the next name is chosen, and a taken name gets the next free one.
    const std::string path = resultPath(design->path, base + "-mockup-" + slugify(shown));
    // A colour whose file cannot be saved is left out of the list, and the other colours still go
    // ahead.
    if (savePNG(path, garmentMockup(design->img, kind, fabric, 1200))) {
      reply += "📎 " + path + "\n";
    }
  }
  return text(reply + changes, true);
}

std::vector<ToolDef> imageTools() {
  Json colorsProp = prop("array", "e.g. black, white, charcoal, navy, heather gray, sand, red, "
                                  "#1e90ff");
  // Tells the model to send strings; toolMockup still accepts other values through plainText.
  colorsProp["items"] = Json{{"type", "string"}};
  Json garmentProp = prop("string", "What it's printed on (default: guessed from the name)");
  // These are the kinds mapGarment can return from its own word lists; it understands more words
  // than the model is offered.
  garmentProp["enum"] = Json::array({"tee", "hoodie", "crewneck", "card"});
  return {
      ToolDef{
          .name = tool_name::kGenerateImage,
          .desc = "Create images locally with Tavrin's image model (Z-Image-Zedur or FLUX.2 "
                  "klein: photoreal or illustrated, renders short text well). For T-shirt/merch "
                  "art set transparent=true and describe a bold, centered, print-ready graphic; "
                  "put any text to print in quotes (keep it short). Never copy brands, logos, "
                  "characters or real people.",
          .params =
              obj(Json{{"prompt", prop("string",
                                       "Detailed description: subject, style, colors, "
                                       "composition, and exact text in quotes")},
                       {"project", prop("string", "Project folder name to save into (optional)")},
                       {"name", prop("string", "Short file name, e.g. 'skull-logo'")},
                       {"count", prop("integer",
                                      "How many variations (1-4; default 2, or 1 on PCs "
                                      "without a graphics card)")},
                       {"width", prop("integer",
                                      "Pixels (default: the model's best size for this "
                                      "PC)")},
                       {"height", prop("integer", "Pixels")},
                       {"transparent", prop("boolean",
                                            "Remove the background (for print designs, "
                                            "logos, stickers)")}},
                  {"prompt"}),
          .risk = "memory",
          .run = toolGenerateImage},
      ToolDef{.name = tool_name::kMakePrintFile,
              .desc = "Turn a design image into a print-ready file for print-on-demand: "
                      "transparent PNG at 4500x5400 (300 DPI, 15x18 in), design placed for a "
                      "T-shirt front. Works on any PNG in the workspace.",
              .params = obj(Json{{"image", prop("string", "Path of the design PNG")},
                                 {"width", prop("integer", "Default 4500")},
                                 {"height", prop("integer", "Default 5400")}},
                            {"image"}),
              .risk = "memory",
              .run = toolPrintFile},
      ToolDef{.name = tool_name::kMakeMockup,
              .desc = "Show a design on a T-shirt, hoodie or crewneck (or as a print card for "
                      "posters and stickers) in several colors — product photos for a store or "
                      "social posts.",
              .params = obj(Json{{"image", prop("string",
                                                "Path of the design PNG (transparent "
                                                "works best)")},
                                 {"garment", garmentProp},
                                 {"colors", colorsProp}},
                            {"image"}),
              .risk = "memory",
              .run = toolMockup},
  };
}

// Makes one picture through the same function the model's tool call uses, so the readiness checks,
// sizes and saving are exercised too. It blocks until that call returns, under a context with a 30
// minute limit.
void runTestDrawing() {
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::minutes(30));
  Args args(Json{{"prompt", "A friendly glowing orb mascot named Tavrin, colorful, studio lighting"},
                 {"count", 1},
                 {"name", "tavrin-test"}});
  ToolOutcome out = toolGenerateImage(ctx, args);
  cancel();
  // Sent whether or not the drawing worked, so listeners also get the text of a failure or of an
  // install still under way.
  broadcast("images-test", Json(out.text));
}

}  // namespace tavrin
