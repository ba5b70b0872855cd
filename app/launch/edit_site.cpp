/*
 * Turns a plain-language change request into a rebuilt website. The entry point picks the project
 * folder, loads its site record, sends a model a short text outline together with the request, and
 * applies the returned operations one after another to the record held in memory. Rendering comes
 * only after that, and the brand record and the notebook follow only a successful render, so a
 * failed plan or render leaves those two as they were. No state is shared between calls: the
 * record in memory carries the changes from step to step.
 */
#include "launch/edit_site.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "agent/upkeep/activity.h"
#include "agent/upkeep/llm_json.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "launch/brand.h"
#include "launch/site_ops.h"
#include "missions/books/notebook.h"
#include "sites/site_render.h"
#include "store/stored_file.h"
#include "store/workspace.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Entries taken from one plan, refused ones included. A plan with 20 operations has its first 12
// tried and the rest dropped without mention in the reply.
constexpr size_t kMaxOps = 12;
constexpr size_t kNoteInstruction = 80;
// Limit for the joined item list of one section in the outline. Each section has its own
// allowance, so a long catalogue cannot crowd the other sections out of the prompt.
constexpr size_t kOutlineItems = 300;

// Built on the first call and deliberately never freed, so the reference stays valid even while
// other statics are being destroyed. The operation and field names are the vocabulary in which the
// plan comes back, so a change here has to agree with editSchema and decodeSiteOp.
const std::string& plannerPrompt() {
  static const std::string* p = new std::string(
      "You edit a website by emitting precise operations. Use the site outline you're given.\n"
      "Ops:\n"
      "- set_colors: accent (main brand color) and/or background — color names like \"blue\", "
      "\"navy\", \"hot pink\" or hex. \"Make it blue\" → accent \"blue\". \"Dark blue "
      "background\" → background \"navy\".\n"
      "- set_theme: value = aurora|neon|street|luxe|editorial|pop|ocean (whole look & fonts).\n"
      "- set_brand: field = name|tagline|mark, value.\n"
      "- set_hero: field = "
      "headline|subheadline|eyebrow|cta_text|cta_link|secondary_text|secondary_link|centered, "
      "value.\n"
      "- edit_section: section (its id/type/title), field = "
      "title|subtitle|eyebrow|text|cta_text|cta_link, value.\n"
      "- add_section: value = "
      "features|products|gallery|stats|steps|pricing|faq|about|cta|contact|marquee, title, text "
      "(subtitle); position optional (1 = first).\n"
      "- remove_section / move_section: section, position.\n"
      "- add_item: section, title, text, price, link, icon. edit_item: section, item (current "
      "title), field = title|text|price|link|icon|badge, value. remove_item: section, item.\n"
      "- new_image: field = hero|about|item, item (title, for item), image_prompt (a vivid, "
      "original description).\n"
      "- add_custom: anything the sections can't do (countdown, embed, video, map, signup form, "
      "animation…): title + html (self-contained HTML with inline <style>/<script>, using CSS "
      "vars var(--accent), var(--text), var(--card)); position optional.\n"
      "Only change what was asked. Keep copy specific and honest.");
  return *p;
}

// The instruction for the notebook: at most its first 80 bytes, cut back to a character
// boundary, with the marker counting the bytes left out.
std::string noteInstruction(std::string_view text) {
  if (text.size() <= kNoteInstruction) return std::string(text);
  // The byte at the cut is the first one left out, and it exists because the text is longer than
  // the limit. If it is a UTF-8 continuation byte, the cut would split a character: with a
  // two-byte é at bytes 79 and 80, the cut moves from 80 to 79 and the whole é goes.
  size_t cut = kNoteInstruction;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n…[truncated " + std::to_string(text.size() - cut) +
         " chars]";
}

// The project's site record. Errors: kNotFound when site.json is missing or is no site record;
// the read error when it is there but cannot be read (another account's, not a regular file, over
// the limit), which the owner is told as it is rather than as a project without a site.
Result<SiteSpec> readSite(const std::string& folder) {
  auto text = readStoredFile(folder + "/site.json");
  if (!text) {
    if (text.error().is(ErrorCode::kNotFound)) return fail(Error::notFound("no site.json"));
    return fail(text.error());
  }
  auto spec = parseSiteSpec(*text);
  // A record that does not parse gets the same code as a missing one, so runEditSite answers both
  // with the hint to edit the files directly. The parser's own message is dropped.
  if (!spec) return fail(Error::notFound("site.json is no site record"));
  return std::move(*spec);
}

ToolOutcome failed(std::string text) { return {.text = std::move(text), .ok = false}; }

}  // namespace

std::vector<ToolDef> siteEditTools(const LaunchImageTools& tools) {
  // The schema can only demand that an instruction is present. A blank one passes it, which is why
  // runEditSite trims and checks again.
  Json params = {
      {"type", "object"},
      {"properties",
       {{"project",
         {{"type", "string"},
          {"description", "Project folder (optional — defaults to the most recent site)"}}},
        {"instruction",
         {{"type", "string"}, {"description", "What to change, in the user's words"}}}}},
      {"required", {"instruction"}}};
  // The lambda keeps its own copy of the image tools, because the parameter is a reference and the
  // row can be called after the caller's object is gone.
  return {ToolDef{
      .name = tool_name::kEditSite,
      .desc = "Change a website Tavrin built, exactly as the user says — colors ('make it blue'), "
              "theme, text, prices, products, sections, new images, or anything custom "
              "(countdown, embed, form…). Pass their words as the instruction. Use this for ANY "
              "change to a Tavrin site instead of editing HTML.",
      .params = std::move(params),
      .risk = "memory",
      .run = [tools](const Context& ctx,
                     const Args& args) { return runEditSite(ctx, args, tools); },
  }};
}

std::vector<std::string> projectNames() {
  constexpr size_t kMaxNames = 30;  // enough to spot a typo, short enough for the reply
  std::error_code ec;
  std::vector<std::string> names;
  // The error-code overloads keep the walk from throwing: a missing Projects folder gives an empty
  // list, and an error midway ends the walk with the names found so far.
  for (fs::directory_iterator it(projectsRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // is_directory follows links, so the link test is needed to leave linked folders out. The
    // entry has its own error code, so one unreadable entry is skipped without ending the walk.
    if (it->is_directory(e) && !it->is_symlink(e)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Cut only after sorting, so the names kept are the first in name order and not whichever the
  // directory listed first.
  if (names.size() > kMaxNames) names.resize(kMaxNames);
  return names;
}

std::string latestSiteProject() {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(projectsRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified. Sorting first, together with the strict comparison below,
  // settles ties: if alpha and beta have equal times, beta is not newer and alpha stays.
  std::sort(names.begin(), names.end());
  std::string best;
  std::optional<fs::file_time_type> bestTime;
  for (const std::string& name : names) {
    std::error_code e;
    const fs::path site = fs::path(projectsRoot()) / name / "site.json";
    if (!fs::is_regular_file(site, e)) continue;
    const auto t = fs::last_write_time(site, e);
    // The file can disappear between the check and the time query; such a project is passed over.
    if (e) continue;
    if (!bestTime || t > *bestTime) {
      bestTime = t;
      best = name;
    }
  }
  return best;
}

std::string siteOutline(const SiteSpec& spec) {
  std::string colors = "map[";
  bool first = true;
  for (const auto& [k, v] : spec.colors) {
    if (!first) colors += ' ';
    first = false;
    colors += k + ":" + v;
  }
  colors += "]";
  std::string out =
      "Brand: " + spec.brand.name + " — " + spec.brand.tagline + " | theme: " + spec.theme +
      " | colors: " + colors + "\nHero: " + quoteQ(spec.hero.headline) + " / " +
      quoteQ(spec.hero.subheadline) + " (button " + quoteQ(spec.hero.cta_text) + ")\nSections:\n";
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    const SiteSection& s = spec.sections[i];
    // Numbering starts at 1, like the positions in the planner prompt. Type, id and title are all
    // shown because an operation may name its section by any of them.
    out += std::to_string(i + 1) + ". [" + s.type + "] id=" + s.id + " " + quoteQ(s.title);
    if (!s.items.empty()) {
      std::vector<std::string> items;
      for (const SiteItem& it : s.items) {
        items.push_back(it.price.empty() ? it.title : it.title + " " + it.price);
      }
      out += " items: " + cutText(fmt::to_string(fmt::join(items, "; ")), kOutlineItems);
    }
    out += "\n";
  }
  return out;
}

void syncBrand(const std::string& folder, const SiteSpec& spec) {
  // A missing or broken record is left alone: the edit itself has succeeded.
  auto r = editBrand(folder, [&](BrandFile& b) {
    b.brand_name = spec.brand.name;
    b.tagline = spec.brand.tagline;
    b.theme = spec.theme;
    // A negative index means there is no products section. The stored products then stay, but
    // returning true still gets the name, tagline and theme saved.
    const int at = findSection(spec, "products");
    if (at < 0) return true;
    // Collected apart from the old list, since every lookup below still reads b.products and holds
    // pointers into it. The old list is replaced only after the loop, and products no longer on
    // the site go with it.
    std::vector<BrandProduct> rebuilt;
    for (const SiteItem& item : spec.sections[static_cast<size_t>(at)].items) {
      BrandProduct p{
          .name = item.title, .description = item.text, .price = item.price, .image = item.image};
      const std::string key = foldCase(item.title);
      const BrandProduct* match = nullptr;
      const BrandProduct* pictured = nullptr;
      // There is no early exit: the last product of the same name supplies prompt and cost, the
      // first one with a picture supplies the picture. With two stored Tee records, one with a
      // picture and then one without, the new Tee gets the second's prompt and the first's
      // picture, and no design marker.
      for (const BrandProduct& old : b.products) {
        if (foldCase(old.name) != key) continue;
        match = &old;
        if (pictured == nullptr && !old.image.empty()) pictured = &old;
      }
      if (match != nullptr) {
        p.design_prompt = match->design_prompt;
        p.unit_cost = match->unit_cost;
      }
      // The item's own picture wins; the stored one only fills a gap.
      if (p.image.empty() && pictured != nullptr) p.image = pictured->image;
      // The design marker describes the picture: it stays only while the picture does.
      if (match != nullptr && !p.image.empty() && p.image == match->image) {
        p.design_v = match->design_v;
      }
      rebuilt.push_back(std::move(p));
    }
    b.products = std::move(rebuilt);
    return true;
  });
  (void)r;
}

ToolOutcome runEditSite(const Context& ctx, const Args& args, const LaunchImageTools& tools) {
  std::string folder;
  const std::string named(trimSpace(args.str("project")));
  if (named.empty()) {
    // Only an unnamed project means the latest site: a mistyped name must not edit another.
    const std::string latest = latestSiteProject();
    if (latest.empty()) return failed("error: project is required");
    folder = (fs::path(projectsRoot()) / latest).string();
  } else if (auto path = projectPath(named); path) {
    folder = *path;
  } else {
    // For a name that was not found, projectPath's own message is used; other errors are reworded
    // with the name as typed. The list of projects is added only when there are some.
    std::string text = path.error().code() == ErrorCode::kNotFound
                           ? path.error().message()
                           : "project " + quoteQ(named) + " not found in Projects";
    const std::vector<std::string> names = projectNames();
    if (!names.empty()) text += fmt::format("; the projects there: {}", fmt::join(names, ", "));
    return failed("error: " + text);
  }
  Result<SiteSpec> spec = readSite(folder);
  // Only a record that exists but cannot be read ends here. The not-found case has its own reply
  // below.
  if (!spec && !spec.error().is(ErrorCode::kNotFound)) {
    return failed("error: " + spec.error().message());
  }
  if (!spec) {
    return failed(
        "This project wasn't made with the Site Engine (no site.json). Edit its files with "
        "read_file/edit_file instead.");
  }
  const std::string project = fs::path(folder).filename().string();
  // renderSite gets no folder, only the spec, so the folder's real name replaces whatever the
  // record says. Otherwise a copied or renamed project could be rendered into another folder.
  spec->project = project;
  const std::string instruction(trimSpace(args.str("instruction")));
  if (instruction.empty()) return failed("error: instruction is required");

  setActivity(ctx, "Planning the edit…");
  Json plan;
  const std::string user =
      "Site outline:\n" + siteOutline(*spec) + "\nOwner's request: " + instruction;
  if (auto r = llmJSON(ctx, plannerPrompt(), user, editSchema(), 1600, plan); !r) {
    return failed("Couldn't plan the edit: " + r.error().message());
  }

  std::vector<std::string> done;
  std::vector<std::string> refused;
  // A plan without an ops array is not an error in itself: nothing gets applied and the check
  // after the loop answers.
  if (auto it = plan.find("ops"); it != plan.end() && it->is_array()) {
    size_t n = 0;
    for (const Json& j : *it) {
      if (n++ == kMaxOps) break;  // the schema's limit, whatever the answer holds
      // The spec is changed in place, so each operation sees the result of those before it.
      OpResult r = applyOp(ctx, *spec, project, decodeSiteOp(j), tools);
      if (r.applied) {
        done.push_back(std::move(r.text));
      } else if (!r.text.empty()) {
        refused.push_back(std::move(r.text));
      }
    }
  }
  // Leaving before the render keeps the site files as they were. One applied operation is enough
  // to go on.
  if (done.empty()) {
    return failed("No change could be applied (" + fmt::to_string(fmt::join(refused, "; ")) +
                  "). Try saying exactly what to change, e.g. 'make the accent color blue'.");
  }

  setActivity(ctx, "Rebuilding the site…");
  auto rendered = renderSite(currentYear(), *spec);
  if (!rendered) return failed("error: " + rendered.error().message());
  // The brand follows the site as the renderer stored it (relative pictures, ids filled in).
  Result<SiteSpec> stored = readSite(folder);
  // If the stored record cannot be read back, the spec in memory stands in for it.
  syncBrand(folder, stored ? *stored : *spec);
  appendNote(folder, "Site edit (" + noteInstruction(instruction) +
                         "): " + fmt::to_string(fmt::join(done, "; ")));

  std::string text = "Updated the site: " + fmt::to_string(fmt::join(done, "; ")) + ".";
  if (!refused.empty()) text += " Couldn't: " + fmt::to_string(fmt::join(refused, "; ")) + ".";
  text += "\n📎 " + rendered->index;
  return {.text = std::move(text), .ok = true};
}

}  // namespace tavrin
