/*
 * Turns a project and a wish into finished video scripts. briefFor gathers the brand, products and
 * pictures, videoBriefText flattens them into prompt text, and writeVideoScripts sends that with
 * the system prompt and the schema to llmJSON, then decodes each answer and passes it through
 * cleanScript. A request that arrives as JSON takes its own path: decodeMakeVideosReq checks the
 * shape of the whole tree before it reads a field. The prompt and the schema are built once and
 * shared by all callers.
 */
#include "media/video/video_scripts.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>

#include "agent/upkeep/llm_json.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "media/phone/phone_send.h"  // cutWhole
#include "store/workspace.h"

namespace tavrin {
namespace {

// Limits named Chars count code points and go to clipText; those named Bytes count bytes and go to
// cutWhole.
constexpr size_t kShowChars = 90;
constexpr size_t kTitleChars = 60;
// The prompt ("3-5 lines") and maxItems in videoScriptSchema state the same limit, so the three
// change together.
constexpr size_t kMaxLines = 5;
constexpr size_t kAboutBytes = 600;
constexpr size_t kDescriptionBytes = 120;
constexpr size_t kBriefProducts = 6;
constexpr int kPerCall = 3;
// Counted over the whole of a writeVideoScripts run, not in a row: a good answer doesn't reset the
// count.
constexpr int kFailedCalls = 3;

// Goes by Unicode category rather than ASCII ranges, so letters and digits of other scripts count
// too.
bool isWordChar(utf8proc_int32_t cp) {
  if (cp == '_') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// "#" and the letters, numbers and "_" of `tag` after one leading "#"; "" when none is left.
std::string cleanHashtag(std::string_view tag) {
  tag = trimSpace(tag);
  if (tag.starts_with('#')) tag.remove_prefix(1);
  std::string kept;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(tag.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(tag.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) {  // an invalid byte is no letter
      // utf8proc_iterate reports bad input with a negative length, so the step is one byte here;
      // without it the loop would never move on.
      ++p;
      --left;
      continue;
    }
    if (isWordChar(cp)) kept.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    p += len;
    left -= len;
  }
  return kept.empty() ? "" : "#" + kept;
}

// Puts one blank between the fields and none at the ends. cleanScript runs it after withoutStars,
// which can leave two blanks side by side: "a * b" first becomes "a  b".
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view w : splitFields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string withoutStars(std::string_view s) {
  std::string out;
  // Going byte by byte can't split a character, since "*" is ASCII and never occurs inside a
  // longer UTF-8 sequence.
  for (char c : s) {
    if (c != '*') out += c;
  }
  return out;
}

Json stringProp() { return Json{{"type", "string"}}; }

// Whether `path` is a regular file (links followed).
bool fileExists(const std::string& path) {
  // With the error_code overload a missing file gives false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// writeVideoScripts picks from this list by index modulo its size, so the order is the order of
// use and the list must not be empty.
const std::vector<std::string_view> kVideoAngles = {
    "a bold hook about the problem the business solves",
    "a product spotlight (use a real product, its real price if given)",
    "motivation: dream big, start today, tied to what the business does",
    "how it works in 3 quick steps",
    "behind the brand: why it exists and who it is for",
    "an announcement / new drop / offer (only offers the brief actually mentions)",
    "a myth vs truth or objections that get crossed out",
    "a day-in-the-life or 'it's 2 AM and you have an idea' story",
};

// The scene names explained here must stay the same as the enum in videoScriptSchema, or the model
// is told of scenes its answer may not contain.
const std::string& videoScriptSystem() {
  // Built on the first call, which C++ makes thread-safe, and never destroyed, so the returned
  // reference stays valid for background tasks even while the program exits.
  static const std::string* s = new std::string(
      "You write scripts for short vertical videos (Reels/TikTok/Shorts, 10-20 seconds) that "
      "Tavrin animates and voices.\n"
      "Each video: 3-5 lines, then an end line.\n"
      "- \"say\": what the voice says. Natural, punchy, at most 12 words. Spell out numbers the "
      "way "
      "they're said.\n"
      "- \"show\": the on-screen words, 2-8 words. Put *stars* around the 1-2 most important words "
      "(they glow).\n"
      "- \"scene\": big (statement), punch (the strongest line, at most once per video, shown "
      "huge), sub (quieter line),\n"
      "  words (a montage: show items separated by \" | \", say them in order), strike (objections "
      "that get crossed out, items with \" | \"),\n"
      "  checklist (steps that tick off, items with \" | \", add \"title\"), notify (a phone "
      "notification: \"show\" is the headline,\n"
      "  \"notify\" is the notification text; it is labeled as an example), product (a real "
      "product: \"name\" and \"price\" exactly as given).\n"
      "- First line is the hook: it must stop the scroll in under 2 seconds.\n"
      "- \"end.say\" is the closing line (e.g. the tagline or a call to action); \"end.chip\" is "
      "2-4 words like \"Link in bio\".\n"
      "- \"caption\": 1-2 sentences in the brand's voice plus a call to action. \"hashtags\": 4-6 "
      "relevant tags without spaces.\n"
      "Honest always: never invent reviews, customer counts, sales, results, prices or offers "
      "that the brief doesn't give. No famous people, brands or copyrighted characters.");
  return *s;
}

const Json& videoScriptSchema() {
  static const Json* schema = [] {
    // Only say, show and scene are required, because the other members belong to single scenes:
    // notify to "notify", title to "checklist", name and price to "product".
    Json line = {
        {"type", "object"},
        {"properties",
         {{"say", stringProp()},
          {"show", stringProp()},
          {"scene",
           {{"type", "string"},
            {"enum",
             {"big", "punch", "sub", "words", "strike", "checklist", "notify", "product"}}}},
          {"notify", stringProp()},
          {"title", stringProp()},
          {"name", stringProp()},
          {"price", stringProp()}}},
        {"required", {"say", "show", "scene"}}};
    Json script = {
        {"type", "object"},
        {"properties",
         {{"title", stringProp()},
          {"lines", {{"type", "array"}, {"minItems", 3}, {"maxItems", 5}, {"items", line}}},
          {"end",
           {{"type", "object"},
            {"properties", {{"say", stringProp()}, {"chip", stringProp()}}},
            {"required", {"say"}}}},
          {"caption", stringProp()},
          {"hashtags", {{"type", "array"}, {"maxItems", 8}, {"items", stringProp()}}}}},
        {"required", {"title", "lines", "end", "caption", "hashtags"}}};
    // Up to 4 videos are allowed although a call asks for at most kPerCall; writeVideoScripts cuts
    // off the surplus.
    return new Json{
        {"type", "object"},
        {"properties",
         {{"videos", {{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", script}}}}},
        {"required", {"videos"}}};
  }();
  return *schema;
}

namespace {

// The request's shape: a member that is present and not null must have its type; members the
// request does not know are left alone.
using Shape = bool (*)(const Json&);
struct Member {
  std::string_view name;
  Shape ok;
};

// Checks nest through this function: isScripts calls isScript, which calls isLines and isEnd, so
// one wrong leaf deep in a script refuses the whole request.
bool shaped(const Json& obj, std::initializer_list<Member> members) {
  if (!obj.is_object()) return false;
  for (const Member& m : members) {
    const Json* v = member(obj, m.name);
    if (v != nullptr && !v->is_null() && !m.ok(*v)) return false;
  }
  return true;
}

bool isText(const Json& v) { return v.is_string(); }
bool isNumber(const Json& v) { return v.is_number(); }
bool isFlag(const Json& v) { return v.is_boolean(); }
// Accepts 4.0 as well as 4, but not 1.5. The isfinite test is needed because infinity equals its
// own floor.
bool isInteger(const Json& v) {
  return v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                   v.get<double>() == std::floor(v.get<double>()));
}
bool isTexts(const Json& v) {
  return v.is_array() &&
         std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}
bool isLine(const Json& v) {
  return shaped(v, {{"say", isText}, {"show", isText}, {"scene", isText}, {"notify", isText},
                    {"title", isText}, {"sub", isText}, {"image", isText}, {"name", isText},
                    {"price", isText}, {"items", isTexts}});
}
bool isLines(const Json& v) { return v.is_array() && std::all_of(v.begin(), v.end(), isLine); }
bool isEnd(const Json& v) { return shaped(v, {{"say", isText}, {"chip", isText}}); }
bool isScript(const Json& v) {
  return shaped(v, {{"title", isText}, {"look", isText}, {"lines", isLines}, {"end", isEnd},
                    {"caption", isText}, {"hashtags", isTexts}, {"seed", isInteger}});
}
bool isScripts(const Json& v) { return v.is_array() && std::all_of(v.begin(), v.end(), isScript); }

}  // namespace

Result<MakeVideosReq> decodeMakeVideosReq(const Json& j) {
  // A member of the wrong type ("count": "1", "scripts": "x") is no request.
  if (!shaped(j, {{"project", isText}, {"about", isText}, {"count", isNumber}, {"angle", isText},
                  {"no_voice", isFlag}, {"handle", isText}, {"scripts", isScripts},
                  {"look", isText}})) {
    return fail(Error::invalid("bad request"));
  }
  MakeVideosReq r;
  readString(j, "project", r.project);
  readString(j, "about", r.about);
  double count = 0;
  if (readDouble(j, "count", count)) {
    // Bounded before the cast, since converting a double outside the int64_t range is undefined.
    // The cast drops the fraction: 2.9 becomes 2.
    r.count = count >= 1e9 ? 1000000000 : count <= -1e9 ? -1000000000 : static_cast<int64_t>(count);
  }
  readString(j, "angle", r.angle);
  readBool(j, "no_voice", r.no_voice);
  readString(j, "handle", r.handle);
  // The shape check above has proved each element an object, so the scripts keep their number and
  // order.
  forEachObject(j, "scripts", [&](const Json& s) { r.scripts.push_back(decodeVideoScript(s)); });
  readString(j, "look", r.look);
  return r;
}

VideoBrand defaultVideoBrand() {
  // "-" is no character of an Instagram name, so the handle can never name someone's account.
  return VideoBrand{.name = "Tavrin",
                    .tagline = "Your own AI, working on your PC",
                    .handle = "@tavrin-studio",
                    .mark = "orb"};
}

std::string prettyName(std::string_view name) {
  std::string out;
  size_t at = 0;
  // "<=" lets the last pass start at the very end, where the piece is empty. For "a_" `at` goes 0,
  // 2, 3: piece "a", an empty piece, then the loop stops.
  while (at <= name.size()) {
    size_t end = name.find_first_of("-_ ", at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(at, end - at);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      // The first character upper-cased (a whole code point), the rest unchanged.
      utf8proc_int32_t cp = -1;
      utf8proc_ssize_t len =
          utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(piece.data()),
                           static_cast<utf8proc_ssize_t>(piece.size()), &cp);
      if (len > 0) {
        appendUTF8(out, static_cast<char32_t>(utf8proc_toupper(cp)));
        out.append(piece.substr(static_cast<size_t>(len)));
      } else {
        // The piece starts with invalid UTF-8, so there is no character to upper-case and the
        // bytes are kept as they are.
        out.append(piece);
      }
    }
    at = end + 1;
  }
  return out;
}

std::string clipText(std::string_view text, size_t n) {
  // Text that fits comes back untouched, without the trimming and star closing below.
  if (countChars(text) <= n) return std::string(text);
  std::string_view head = text.substr(0, prefixBytes(text, n));
  size_t cut = head.find_last_of(" \n");
  // A blank in the first half is ignored, as cutting there would throw away too much: with n = 10
  // the part before the blank needs at least 6 characters.
  if (cut != std::string_view::npos && cut > 0 && countChars(head.substr(0, cut)) > n / 2) {
    head = head.substr(0, cut);
  }
  std::string out(head);
  // Repeats until a whole round removes nothing, because dropping one tail can uncover another:
  // "go —" becomes "go ", then "go".
  for (bool trimmed = true; trimmed && !out.empty();) {
    trimmed = false;
    // The long dashes take several bytes each, so tails are compared and removed as strings, not
    // as single chars.
    for (std::string_view tail : {" ", "\n", ",", ";", ":", "-", "–", "—"}) {
      if (out.ends_with(tail)) {
        out.resize(out.size() - tail.size());
        trimmed = true;
      }
    }
  }
  out += "…";
  // A cut inside a highlight leaves an odd number of stars. The closing star goes after the
  // ellipsis, so the result can be n + 2 code points long.
  size_t stars = 0;
  for (char c : out) stars += c == '*';
  if (stars % 2 == 1) out += '*';
  return out;
}

// Works in a fixed order: lines first, because the title may be taken from the first line that is
// left. Members not touched here, such as look and seed, pass through unchanged.
VideoScript cleanScript(VideoScript s) {
  std::vector<VideoLine> lines;
  for (VideoLine& l : s.lines) {
    l.say = std::string(trimSpace(l.say));
    l.show = std::string(trimSpace(l.show));
    if (l.say.empty() && l.show.empty()) continue;
    // Filled before the cut below, so a long `say` used as `show` is shortened too, while `say`
    // itself keeps its full length.
    if (l.show.empty()) l.show = l.say;
    l.show = clipText(l.show, kShowChars);
    lines.push_back(std::move(l));
    // Counted after the push, so blank lines skipped above don't use up one of the five places.
    if (lines.size() == kMaxLines) break;
  }
  s.lines = std::move(lines);
  std::vector<std::string> tags;
  for (const std::string& t : s.hashtags) {
    if (std::string tag = cleanHashtag(t); !tag.empty()) tags.push_back(std::move(tag));
  }
  s.hashtags = std::move(tags);
  s.title = std::string(trimSpace(s.title));
  if (s.title.empty() && !s.lines.empty()) {
    // Stars go before the cut; otherwise they would count towards the 60 characters and clipText
    // could add a closing star to the title.
    s.title = clipText(collapseSpace(withoutStars(s.lines.front().show)), kTitleChars);
  }
  return s;
}

// `project` becomes part of a path as it stands, so the caller must already have reduced it to a
// single folder name.
VideoBrief briefFor(const std::string& project, std::string_view about) {
  VideoBrief b;
  b.project = project;
  b.about = std::string(trimSpace(about));
  if (!project.empty()) {
    const std::string folder = projectsRoot() + "/" + project;
    if (auto rec = readBrand(folder)) {
      b.brand.name = rec->brand_name;
      b.brand.tagline = rec->tagline;
      b.audience = rec->audience;
      // The caller's own words win; the recorded idea only fills in when they are blank.
      if (b.about.empty()) b.about = rec->idea;
      b.products = rec->products;
      for (const BrandProduct& p : b.products) {
        if (p.image.empty()) continue;
        std::string path = p.image.starts_with('/') ? p.image : folder + "/" + p.image;
        // Pictures that don't exist are left out, so a name found in `images` had a file at this
        // moment. Of two products with the same name the later picture stays.
        if (fileExists(path)) b.images[p.name] = path;
      }
    }
    // Covers both a project without a record and a record whose name is empty.
    if (b.brand.name.empty()) b.brand.name = prettyName(project);
    // The first name that exists wins, so logo.png goes before logo.jpg.
    for (const char* logo : {"logo.png", "logo.jpg", "assets/logo.png", "images/logo.png"}) {
      if (fileExists(folder + "/" + logo)) {
        b.brand.logo = folder + "/" + logo;
        break;
      }
    }
  }
  // Reached without a project, or when the folder name holds nothing but separators. It replaces
  // the whole brand, including a logo found above.
  if (b.brand.name.empty()) b.brand = defaultVideoBrand();
  return b;
}

std::string videoBriefText(const VideoBrief& brief) {
  std::string t = "Brand: " + brief.brand.name;
  if (!brief.brand.tagline.empty()) t += " — " + brief.brand.tagline;
  if (!brief.about.empty()) {
    t += "\nWhat it is / what the owner wants: " + cutWhole(brief.about, kAboutBytes);
  }
  if (!brief.audience.empty()) t += "\nAudience: " + brief.audience;
  // Only the first six products reach the prompt, which keeps its size bounded; the brief itself
  // still holds them all.
  for (size_t i = 0; i < brief.products.size() && i < kBriefProducts; ++i) {
    const BrandProduct& p = brief.products[i];
    t += fmt::format("\nProduct: {} ({}) — {}", p.name, p.price,
                     cutWhole(p.description, kDescriptionBytes));
  }
  if (!brief.brand.handle.empty()) t += "\nHandle: " + brief.brand.handle;
  return t;
}

WrittenScripts writeVideoScripts(const Context& ctx, int n, std::string_view angle,
                                 const VideoBrief& brief) {
  WrittenScripts out;
  const std::string briefText = videoBriefText(brief);
  int failed = 0;
  // Each pass either adds a script or raises `failed`, so the loop always ends.
  while (static_cast<int>(out.scripts.size()) < n && failed < kFailedCalls) {
    // Checked before each call, so a cancelled run makes no further request and hands back what it
    // has.
    if (ctx.done()) {
      out.error = ctx.err();
      return out;
    }
    const int have = static_cast<int>(out.scripts.size());
    const int k = std::min(kPerCall, n - have);
    std::string angles;
    for (int j = 1; j <= k; ++j) {
      // A given angle serves every video. Otherwise `have` carries the turn across calls: after 3
      // scripts the next call starts at index 3, and after 8 it is back at 0.
      std::string_view a =
          !angle.empty() ? angle : kVideoAngles[(have + j - 1) % kVideoAngles.size()];
      if (j > 1) angles += '\n';
      angles += fmt::format("Video {} angle: {}", j, a);
    }
    const std::string user = fmt::format(
        "{}\n\nWrite {} different videos.\n{}\nMake each one feel fresh: different hook, "
        "different scenes.",
        briefText, k, angles);
    Json answer;
    auto r = llmJSON(ctx, videoScriptSystem(), user, videoScriptSchema(), 420 * k + 200, answer);
    if (!r) {
      logf("[video] script writing failed: {}", r.error().message());
      ++failed;
      continue;
    }
    size_t added = 0;
    forEachObject(answer, "videos", [&](const Json& s) {
      VideoScript clean = cleanScript(decodeVideoScript(s));
      // The schema asks for 3 lines, but cleaning can drop blank ones; a script with 2 left is
      // still used.
      if (clean.lines.size() >= 2) {
        out.scripts.push_back(std::move(clean));
        ++added;
      }
    });
    // An answer that parses but yields no usable script counts as a failure too; without this such
    // answers would be asked for without end.
    if (added == 0) ++failed;
  }
  // An error is set only when nothing was written. After some failures the result may hold fewer
  // than n scripts and no error.
  if (out.scripts.empty()) {
    out.error = Error::unavailable("the brain couldn't write the scripts right now");
    return out;
  }
  // Needed because the model may send more videos than it was asked for.
  if (static_cast<int>(out.scripts.size()) > n) out.scripts.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace tavrin
