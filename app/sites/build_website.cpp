/*
 * Offers a tool that builds a website from a spec passed as JSON: siteTools publishes its schema
 * and handler, and runBuildWebsite carries out a call. The spec is decoded, tidied, checked for
 * thin content, given a folder and rendered, in that order. A thin spec is refused once per
 * project and brand with a hint on what to add; a repeat goes through and is filled with starter
 * sections when it has fewer than three. Failures come back as text with ok set to false.
 */
#include "sites/build_website.h"

#include <mutex>
#include <set>
#include <string>

#include "base/text.h"
#include "base/unicode_text.h"
#include "missions/mission.h"
#include "sites/projects.h"
#include "sites/site_render.h"
#include "sites/site_spec.h"
#include "sites/site_tidy.h"
#include "store/workspace.h"
#include "tools/tool_names.h"

namespace tavrin {

namespace {

// A sketch for the reader of the refusal, not JSON to be parsed: "x3+" and "or" stand for
// repetition and choice.
constexpr std::string_view kRefusalHint =
    R"({"type":"pricing" or "products" or "features","title":"...","items":[{"title":"...","text":"one vivid sentence","price":"$..."}x3+]}, {"type":"about","title":"...","text":"2-3 sentences"}, {"type":"faq","items":[{"title":"question?","text":"answer"}]}, {"type":"cta","title":"...","text":"...","cta_text":"..."}. Put prose in "text", never in "words". Use the real details the user gave (address, hours, services, prices).)";

Json str(std::string_view description) { return prop("string", description); }

Json strings(std::string_view description) {
  Json p = prop("array", description);
  p["items"] = Json{{"type", "string"}};
  return p;
}

Json enumOf(std::vector<std::string> values) {
  return Json{{"type", "string"}, {"enum", values}};
}

// One schema serves the items of all section types and the footer links, so the descriptions name
// the type a field belongs to. No field is listed as required.
Json itemSchema() {
  Json props = Json::object();
  props["title"] = str("Heading / name / question / label");
  props["text"] = str("Body / answer / description");
  props["icon"] = str("One emoji (features, contact)");
  props["price"] = str("e.g. $25");
  props["badge"] = str("Short tag, e.g. New, Best seller; pricing button label");
  props["image"] = str("Image path in the project (e.g. images/shirt.png) or empty");
  props["link"] = str("URL (checkout link, mailto:, page)");
  props["value"] = str("Stat value, e.g. 12,000+ or 4.9");
  props["author"] = str("Testimonial author (REAL people only)");
  props["role"] = str("Author role");
  props["highlight"] = prop("boolean", "Highlight this pricing tier / primary contact button");
  props["points"] = strings("Pricing tier bullet points");
  return obj(props);
}

Json params() {
  std::vector<std::string> themes;
  // Taken from the theme table, so a new theme appears in the schema without a change here.
  for (const auto& [name, theme] : siteThemes()) themes.push_back(name);
  Json brand = Json::object();
  brand["name"] = str("Brand name");
  brand["tagline"] = str("Short tagline");
  brand["mark"] = str("1-2 characters or an emoji for the logo mark");
  Json hero = Json::object();
  hero["eyebrow"] = str("Tiny label");
  hero["headline"] = str("3-7 word headline that hits hard");
  hero["subheadline"] = str("One or two sentences");
  for (const char* k : {"cta_text", "cta_link", "secondary_text", "secondary_link"}) {
    hero[k] = str("");
  }
  hero["image"] = str("Optional hero image path");
  hero["centered"] = prop("boolean", "Center the hero text");
  Json section = Json::object();
  section["type"] = enumOf({"features", "products", "gallery", "stats", "steps", "pricing", "faq",
                            "about", "testimonials", "marquee", "cta", "contact"});
  section["eyebrow"] = str("Tiny label above the title");
  section["title"] = str("Section headline — punchy, specific");
  section["subtitle"] = str("One supporting sentence");
  section["text"] = str("About: a bold quote/statement");
  section["image"] = str("About: image path");
  section["words"] = strings("Marquee: 3-6 short phrases");
  section["cta_text"] = str("Button text");
  section["cta_link"] = str("Button URL or #section");
  section["items"] = Json{{"type", "array"}, {"items", itemSchema()}};
  Json footer = Json::object();
  footer["text"] = str("");
  footer["links"] = Json{{"type", "array"}, {"items", itemSchema()}};
  Json props = Json::object();
  props["project"] = str("Project folder name, e.g. moon-bakery");
  props["theme"] = enumOf(themes);
  // The second argument lists the required fields. "project" is not among those of the whole spec,
  // because a folder name can be made from the brand.
  props["brand"] = obj(brand, {"name"});
  props["hero"] = obj(hero, {"headline"});
  props["sections"] = Json{{"type", "array"}, {"items", obj(section, {"type"})}};
  props["footer"] = obj(footer);
  props["description"] = str("SEO description");
  return obj(props, {"theme", "brand", "hero", "sections"});
}

std::string description() {
  return "Build a stunning, production-quality website with Tavrin's Site Engine (handcrafted "
         "themes, kinetic typography, scroll animations, 3D cards, responsive). You write the "
         "brand, copy and sections; the engine does the design and code. ALWAYS use this for "
         "websites, landing pages and online stores instead of writing HTML by hand. Themes: " +
         themeList() +
         " Write specific, vivid copy for the real audience (no lorem ipsum, no fake reviews or "
         "made-up stats). Good structure: hero → marquee → features → products/gallery → steps "
         "or about → faq → cta → contact.";
}

ToolOutcome fail(std::string text) { return {.text = std::move(text), .ok = false}; }

}  // namespace

// True the first time a pair is seen and false from then on. Case is ignored: "Moon-Bakery" with
// "Moon" and "moon-bakery" with "MOON" share the key "moon-bakery|moon".
bool warnSiteOnce(std::string_view project, std::string_view brand) {
  static std::mutex mu;
  static std::set<std::string> warned;  // Guarded by mu; never cleared while the program runs.
  std::string key = lowerCase(std::string(project) + "|" + std::string(brand));
  std::lock_guard lock(mu);
  return warned.insert(std::move(key)).second;
}

ToolOutcome runBuildWebsite(const Context&, const Args& args) {
  auto decoded = decodeSiteSpec(args.json());
  if (!decoded) return fail("error: " + decoded.error().message());
  SiteSpec spec = std::move(*decoded);
  // Copied early because the spec is moved into renderSite before the success message needs the
  // name.
  std::string theme = spec.theme;
  tidySpec(spec);
  std::string problems = thinSiteProblems(spec);
  // The order matters: warnSiteOnce records the pair as it answers, so it is asked only about a
  // thin spec. A full one doesn't use up the single refusal.
  if (!problems.empty() && warnSiteOnce(spec.project, spec.brand.name)) {
    return fail("Not built yet — this site would look empty: " + problems +
                ". Call build_website again with the full spec: hero (headline, subheadline, "
                "cta_text), then sections such as " +
                std::string(kRefusalHint));
  }
  // Reached by a thin spec on its second try, or by a short one in which the check found no
  // problem.
  if (spec.sections.size() < 3) addStarterSections(spec);
  // Counted after the starter sections are added, so the message reports what was built, and
  // before the spec is moved away.
  size_t count = spec.sections.size();
  // A folder holding pages this engine did not make (no site.json) is never built over.
  std::string movedNote;
  if (!trimSpace(spec.brand.name).empty()) {
    // Named as renderSite names it; a name that is no folder name is left for it to refuse.
    std::string wanted =
        cleanProjectName(spec.project.empty() ? slugify(spec.brand.name) + "-site" : spec.project);
    // "." and ".." would mean the projects folder itself or its parent, so no free folder is
    // looked up for them.
    if (!wanted.empty() && wanted != "." && wanted != "..") {
      // Returns the wanted name itself when that folder is free or already holds a site.json, so
      // building the same site again updates it in place. Another name means the folder was taken
      // by other files.
      std::string folder = freeProjectFolder(wanted, "site.json");
      if (folder != wanted) {
        movedNote = "Projects/" + wanted +
                    " holds files Tavrin didn't make, so this site was built in Projects/" +
                    folder + " instead; they were left as they were.";
        // Passes the other folder on to renderSite, which takes its name from the spec.
        spec.project = folder;
      }
    }
  }
  auto site = renderSite(currentYear(), std::move(spec));
  if (!site) return fail("error: " + site.error().message());
  std::string text = "Website built with the " + theme + " theme (" + std::to_string(count) +
                     " sections) — the live preview is open.\n📎 " + site->index;
  // The renderer's remarks are joined with "; " on one line, so the caller sees them although the
  // build succeeded.
  if (!site->notes.empty()) {
    text += "\nNotes: ";
    for (size_t i = 0; i < site->notes.size(); i++) {
      if (i > 0) text += "; ";
      text += site->notes[i];
    }
  }
  if (!movedNote.empty()) text += "\n" + movedNote;
  text += "\nTo change it, call build_website again with the edited spec (stored in site.json), "
          "or edit index.html/style.css directly for custom touches.";
  return {.text = std::move(text), .ok = true};
}

// The description and schema are built on each call, so they list the themes known at that moment.
std::vector<ToolDef> siteTools() {
  return {ToolDef{.name = tool_name::kBuildWebsite,
                  .desc = description(),
                  .params = params(),
                  .risk = "memory",
                  .run = runBuildWebsite}};
}

}  // namespace tavrin
