#include "launch/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "agent/turn.h"
#include "agent/upkeep/activity.h"
#include "agent/upkeep/llm_json.h"
#include "base/env_switches.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "images/engine/image_install.h"
#include "images/engine/image_tiers.h"
#include "launch/brand.h"
#include "launch/design.h"
#include "launch/image_seam.h"
#include "launch/launch_copy.h"
#include "launch/schema.h"
#include "launch/seed_tasks.h"
#include "missions/books/history.h"
#include "missions/mission.h"
#include "platform/fs.h"
#include "runtime/image_swap.h"
#include "sites/projects.h"
#include "sites/site_render.h"
#include "store/workspace.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPlanTokens = 2600;
// The schema's list limits; a plan that ignores them is cut to them.
constexpr size_t kMaxProducts = 4, kMaxFeatures = 4, kMaxFaq = 4, kMaxMarquee = 5;

constexpr std::string_view kAutopilotLine =
    "Zivudirad is ON: it's already working on pricing, launch content, more products and going "
    "live (it asks the user before publishing, spending money, creating accounts or contacting "
    "anyone). Progress shows in Missions and is texted to the user if their phone is connected.";

struct PlanItem {
  std::string a, b, c;  // feature: icon, title, text; faq: q, a
};

struct BrandPlan {
  std::string brand_name, tagline, audience, business_type, theme, hero_headline, hero_subheadline,
      about, cta_title;
  std::vector<std::string> marquee;
  std::vector<BrandProduct> products;
  std::vector<PlanItem> features, faq;
};

void decodePlan(const Json& j, BrandPlan& p) {
  if (!j.is_object()) return;
  for (auto [key, field] : {std::pair{"brand_name", &p.brand_name},
                            {"tagline", &p.tagline},
                            {"audience", &p.audience},
                            {"business_type", &p.business_type},
                            {"theme", &p.theme},
                            {"hero_headline", &p.hero_headline},
                            {"hero_subheadline", &p.hero_subheadline},
                            {"about", &p.about},
                            {"cta_title", &p.cta_title}}) {
    readString(j, key, *field);
  }
  if (const Json* m = member(j, "marquee"); m && m->is_array()) {
    p.marquee.clear();
    for (const Json& w : *m) {
      if (w.is_string() && p.marquee.size() < kMaxMarquee)
        p.marquee.push_back(w.get<std::string>());
    }
  }
  if (const Json* list = member(j, "products"); list && list->is_array()) {
    p.products.clear();
    for (const Json& x : *list) {
      if (!x.is_object() || p.products.size() >= kMaxProducts) continue;
      BrandProduct bp;
      readString(x, "name", bp.name);
      readString(x, "description", bp.description);
      readString(x, "price", bp.price);
      readString(x, "design_prompt", bp.design_prompt);
      readString(x, "unit_cost", bp.unit_cost);
      p.products.push_back(std::move(bp));
    }
  }
  auto items = [&](const char* name, std::vector<PlanItem>& out, size_t cap,
                   std::array<const char*, 3> keys) {
    const Json* list = member(j, name);
    if (!list || !list->is_array()) return;
    out.clear();
    for (const Json& x : *list) {
      if (!x.is_object() || out.size() >= cap) continue;
      PlanItem it;
      if (keys[0]) readString(x, keys[0], it.a);
      readString(x, keys[1], it.b);
      readString(x, keys[2], it.c);
      out.push_back(std::move(it));
    }
  };
  items("features", p.features, kMaxFeatures, {"icon", "title", "text"});
  items("faq", p.faq, kMaxFaq, {nullptr, "q", "a"});
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

}  // namespace

const std::string& founderPrompt() {
  static const std::string kPrompt =
      "You are a world-class founder, brand strategist and copywriter launching a new business. "
      "It can be ANY kind —\nbusiness_type: merch (print-on-demand apparel/accessories), physical "
      "(other physical goods), digital (templates, courses, ebooks, presets, assets), service "
      "(freelance/agency/coaching), local (local shop/service in an area), software (apps, SaaS, "
      "Roblox games, tools), creator (content, community, memberships).\nproducts = what it "
      "sells (items, offers, packages or plans) with a realistic price (e.g. \"$32\", \"$49/mo\", "
      "\"$150 per session\") and unit_cost = realistic cost to deliver one sale (e.g. \"$18\" "
      "for a POD tee, \"$0.50\" for a digital download, \"$20\" of tools/time for a service).\n"
      "Write vivid, specific, confident copy for a real audience — no clichés (\"elevate\", "
      "\"unleash\", \"game-changer\"), no lorem ipsum, no fake reviews, no invented statistics.\n"
      "brand_name: original, short, memorable, not an existing brand. hero_headline: 3-7 punchy "
      "words. hero_subheadline: one or two sentences with the concrete promise.\ndesign_prompt: "
      "for merch, describe ONLY the print artwork — what gets printed: subject, art style, 2-4 "
      "ink colors, composition and any text to print in quotes (bold, centered, high contrast). "
      "Never describe the garment, fabric or a mockup; the product name says if it's a tee or "
      "hoodie, and you may add one short sentence \"Printed on a <color> <garment>.\" For any "
      "other type, a striking product/hero visual (photo or illustration) that sells it. Always "
      "original — no brands, characters or celebrities.\nfeatures: why buy (icon = one emoji). "
      "faq: real buyer questions for this kind of business (e.g. sizing/shipping for goods, "
      "delivery/licensing for digital, scheduling/refunds for services) with honest answers. "
      "about: 1-2 sentence founder-style statement.\ntheme: pick the site style that fits the "
      "buyer: street (streetwear/merch), neon (gaming/esports/cyber), luxe (premium), pop "
      "(playful/kids/food), aurora (tech/creators), editorial (clean/minimal), ocean "
      "(calm/wellness/local).";
  return kPrompt;
}

Json brandSchema() {
  Json props = Json::object();
  for (const char* k : {"brand_name", "tagline", "audience"}) props[k] = stringSchema();
  props["business_type"] =
      Json{{"type", "string"},
           {"enum", {"merch", "physical", "digital", "service", "local", "software", "creator"}}};
  props["theme"] =
      Json{{"type", "string"},
           {"enum", {"aurora", "neon", "street", "luxe", "editorial", "pop", "ocean"}}};
  props["hero_headline"] = stringSchema();
  props["hero_subheadline"] = stringSchema();
  props["marquee"] = listSchema(stringSchema(), 3, 5);
  props["products"] = listSchema(
      objectSchema({"name", "description", "price", "design_prompt", "unit_cost"}), 3, 4);
  props["features"] = listSchema(objectSchema({"icon", "title", "text"}), 3, 4);
  props["about"] = stringSchema();
  props["faq"] = listSchema(objectSchema({"q", "a"}), 3, 4);
  props["cta_title"] = stringSchema();
  Json req = Json::array();
  for (auto it = props.begin(); it != props.end(); ++it) req.push_back(it.key());
  return Json{{"type", "object"}, {"properties", props}, {"required", req}};
}

std::string launchFolderName(const std::string& slug) {
  return freeProjectFolder(slug, "brand.json");
}

std::vector<ToolDef> launchTools(const LaunchImageTools& tools) {
  Json params = {
      {"type", "object"},
      {"properties",
       {{"idea",
         {{"type", "string"},
          {"description",
           "The business in the user's words, e.g. 'streetwear t-shirt brand for "
           "gamers'"}}},
        {"audience",
         {{"type", "string"}, {"description", "Who buys it (optional — you may infer)"}}},
        {"style", {{"type", "string"}, {"description", "Look/feel hints (optional)"}}},
        {"autopilot",
         {{"type", "string"},
          {"description",
           "\"false\" only if the user explicitly doesn't want it to keep running"}}}}},
      {"required", {"idea"}}};
  return {ToolDef{
      .name = tool_name::kLaunchBusiness,
      .desc = "Launch a complete brand/business in ONE step: brand name, positioning, a stunning "
              "website/store, original product designs, product mockups and a launch plan — all "
              "saved as a project with a live preview. Use this whenever the user wants to "
              "start/make/build a business, brand, store or merch line (e.g. 'make a t-shirt "
              "business'). Don't explore folders first.",
      .params = std::move(params),
      .risk = "memory",
      .run = [tools](const Context& ctx, const Args& args) { return runLaunch(ctx, args, tools); },
  }};
}

namespace {

// The brand plan from the model, asked twice at most; the failure is the text for the model.
std::expected<BrandPlan, std::string> planBrand(const Context& ctx, const Args& args,
                                                const std::string& idea) {
  setActivity(ctx, "Planning the brand…");
  std::string user = "Business idea: " + idea;
  if (std::string a = args.str("audience"); !a.empty()) user += "\nAudience: " + a;
  if (std::string s = args.str("style"); !s.empty()) user += "\nStyle: " + s;
  BrandPlan plan;
  std::optional<Error> planErr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Json answer;
    auto r = llmJSON(ctx, founderPrompt(), user, brandSchema(), kPlanTokens, answer);
    planErr.reset();
    if (!r) {
      planErr = r.error();
      if (ctx.done()) break;
      continue;
    }
    decodePlan(answer, plan);
    if (!trimmed(plan.brand_name).empty() && !plan.products.empty()) break;
  }
  if (planErr) {
    return std::unexpected("Couldn't plan the brand (" + planErr->message() +
                           "). Try again in a moment.");
  }
  if (trimmed(plan.brand_name).empty()) {
    return std::unexpected(std::string(
        "Couldn't plan the brand (the plan had no brand name). Try again in a moment."));
  }
  return plan;
}

// Makes the brand's project folder (and its images/) and returns its name: a new brand never
// lands in a folder that holds someone else's site.
std::string makeBrandFolder(const std::string& brand) {
  const std::string lower = lowerCase(brand);
  const bool plain = std::any_of(lower.begin(), lower.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  const std::string folderName = launchFolderName(plain ? slugify(brand) : "my-brand");
  std::error_code ec;
  fs::create_directories(fs::path(projectsRoot()) / folderName / "images", ec);
  return folderName;
}

struct BrandPictures {
  std::vector<std::string> paths;  // one per product; "" where none was made
  std::string note;                // for the reply: what failed, or the image install
};

// The product designs when the image server can draw; otherwise the install starts and the chat
// is resumed when it is ready.
BrandPictures makePictures(const Context& ctx, const BrandPlan& plan, const std::string& folderName,
                           const LaunchImageTools& tools) {
  BrandPictures out;
  out.paths.resize(plan.products.size());
  const bool installed = imgInstalled().second;
  if (installed || envSwitchOn(EnvSwitch::kSDURL)) {
    for (size_t k = 0; k < plan.products.size(); ++k) {
      if (ctx.done()) break;
      const BrandProduct& p = plan.products[k];
      setActivity(ctx,
                  fmt::format("Designing {} ({} of {})…", p.name, k + 1, plan.products.size()));
      BrandProduct brief{.name = p.name, .design_prompt = p.design_prompt};
      auto path = designProduct(ctx, folderName, k, plan.business_type, brief, tools);
      if (path) {
        out.paths[k] = *path;
      } else {
        out.note = "Some visuals failed: " + path.error().message();
      }
    }
    return out;
  }
  // The install note in the reply says how the install goes, so a failed start is seen there.
  if (!imageEngine().installing()) (void)startImageInstall("", false);
  if (auto turn = turnOf(ctx)) {
    tools.resumeWhenReady(
        turn->chatID,
        fmt::format("Render the {} product designs now: call grow_catalog with {{\"project\": "
                    "{}, \"count\": 0}} (it makes every missing design + mockup and updates the "
                    "store). Then tell me in 2 lines.",
                    plan.brand_name, quoteQ(folderName)));
  }
  out.note = tools.installNote();
  return out;
}

// The site of the plan, with the first picture in the hero and the last in the story.
SiteSpec brandSite(const BrandPlan& plan, const std::string& folderName,
                   const std::vector<std::string>& pictures) {
  const std::string& brand = plan.brand_name;
  std::string first, last;
  for (const std::string& pic : pictures) {
    if (pic.empty()) continue;
    if (first.empty()) first = pic;
    last = pic;
  }
  SiteCopy copy = typeCopy(plan.business_type, brand);
  SiteSpec spec;
  spec.project = folderName;
  spec.theme = plan.theme;
  spec.brand = {.name = brand, .tagline = plan.tagline, .mark = ""};
  spec.hero = {.eyebrow = plan.tagline,
               .headline = plan.hero_headline,
               .subheadline = plan.hero_subheadline,
               .cta_text = copy.heroButton,
               .cta_link = "#shop",
               .secondary_text = "Our story",
               .secondary_link = "#about",
               .image = first,
               .centered = false};
  if (!plan.marquee.empty()) spec.sections.push_back({.type = "marquee", .words = plan.marquee});
  SiteSection products{.type = "products",
                       .id = "shop",
                       .eyebrow = copy.productsEyebrow,
                       .title = copy.productsTitle,
                       .subtitle = copy.productsSubtitle};
  for (size_t k = 0; k < plan.products.size(); ++k) {
    const BrandProduct& p = plan.products[k];
    products.items.push_back({.title = p.name,
                              .text = p.description,
                              .price = p.price,
                              .badge = k == 0 ? "New" : "",
                              .image = pictures[k]});
  }
  spec.sections.push_back(std::move(products));
  SiteSection features{.type = "features", .eyebrow = "Why " + brand, .title = copy.featuresTitle};
  for (const PlanItem& f : plan.features) {
    features.items.push_back({.title = f.b, .text = f.c, .icon = f.a});
  }
  spec.sections.push_back(std::move(features));
  SiteSection steps{.type = "steps", .eyebrow = "How it works", .title = copy.stepsTitle};
  for (CopyStep& s : copy.steps) steps.items.push_back({.title = s.title, .text = s.text});
  spec.sections.push_back(std::move(steps));
  spec.sections.push_back({.type = "about",
                           .id = "about",
                           .eyebrow = "Our story",
                           .title = "Who we are",
                           .text = plan.about,
                           .image = last});
  SiteSection faq{.type = "faq", .title = "Questions, answered"};
  for (const PlanItem& q : plan.faq) faq.items.push_back({.title = q.b, .text = q.c});
  spec.sections.push_back(std::move(faq));
  spec.sections.push_back(
      {.type = "cta",
       .title = trimSpace(plan.cta_title).empty() ? copy.ctaTitle : plan.cta_title,
       .subtitle = copy.ctaSubtitle,
       .cta_text = copy.ctaButton,
       .cta_link = "#shop"});
  spec.footer = {
      .text = plan.tagline,
      .links = {{.title = "Shop", .link = "#shop"}, {.title = "About", .link = "#about"}}};
  spec.description = plan.hero_subheadline;
  return spec;
}

// Writes BRAND.md and brand.json into the project folder; the result is BRAND.md's write.
Result<void> writeBrandFiles(const std::string& folder, const std::string& idea,
                             const BrandPlan& plan, const std::vector<std::string>& pictures) {
  const std::string& brand = plan.brand_name;
  std::string md = fmt::format("# {}\n\n> {}\n\n**Audience:** {}\n\n## Products\n", brand,
                               plan.tagline, plan.audience);
  for (size_t k = 0; k < plan.products.size(); ++k) {
    const BrandProduct& p = plan.products[k];
    md += fmt::format("- **{}** — {} — {}\n  - Design brief: {}\n", p.name, p.price, p.description,
                      p.design_prompt);
    if (!pictures[k].empty()) md += "  - Image: " + pictures[k] + "\n";
  }
  md += "\n## Launch checklist\n" + launchChecklist(plan.business_type) + "\n";
  auto savedPlan = writeFileAtomic(folder + "/BRAND.md", md, 0644);

  BrandFile record{.brand_name = brand,
                   .business_type = plan.business_type,
                   .tagline = plan.tagline,
                   .audience = plan.audience,
                   .idea = idea,
                   .theme = plan.theme};
  for (size_t k = 0; k < plan.products.size(); ++k) {
    BrandProduct p = plan.products[k];
    if (!pictures[k].empty()) {
      p.image = relativeImagePath(folder, pictures[k]);
      p.design_v = 2;
    }
    record.products.push_back(std::move(p));
  }
  // The launch stands without the record: the site and BRAND.md are written.
  (void)saveBrand(folder, record);
  return savedPlan;
}

// Whether a mission works on the brand now, created when none runs in the folder yet.
bool startBrandMission(const Context& ctx, const std::string& folderName, const std::string& brand,
                       const std::string& idea) {
  for (const Mission& m : listMissions()) {
    if (m.name == folderName &&
        (m.status == MissionStatus::kRunning || m.status == MissionStatus::kPlanning))
      return true;
  }
  auto turn = turnOf(ctx);
  const std::string chatID = turn && turn->source != "mission" ? turn->chatID : "";
  auto made = createMissionIn(
      fmt::format("Grow {} ({}) into a profitable business: more products, launch content, "
                  "customers, sales — keep improving forever.",
                  brand, idea),
      folderName, true, "steady", chatID, seedTasks(folderName));
  if (!made) {
    logf("[launch] the mission for {} was not created: {}", folderName, made.error().message());
  }
  return made.has_value();
}

// The tool's text for the model: what was made, and how to tell the user.
std::string launchReply(const BrandPlan& plan, const BrandPictures& pictures,
                        const RenderedSite& site, const Result<void>& savedPlan, bool missionRuns) {
  std::string reply = fmt::format("Launched **{}** — {} (theme: {}).\nProducts: ", plan.brand_name,
                                  plan.tagline, plan.theme);
  for (size_t k = 0; k < plan.products.size(); ++k) {
    reply += (k ? ", " : "") + plan.products[k].name + " " + plan.products[k].price;
  }
  reply += "\n";
  if (!pictures.note.empty()) reply += pictures.note + "\n";
  if (!site.notes.empty()) {
    reply += "Notes: ";
    for (size_t i = 0; i < site.notes.size(); ++i) reply += (i ? "; " : "") + site.notes[i];
    reply += "\n";
  }
  reply +=
      savedPlan
          ? std::string("Launch plan saved to BRAND.md.\n")
          : "The launch plan couldn't be saved to BRAND.md: " + savedPlan.error().message() + "\n";
  if (missionRuns) reply += std::string(kAutopilotLine) + "\n";
  reply += fmt::format(
      "Now tell the user what you made in 2-4 short lines (brand, products, that the site is open "
      "in the preview{}). Don't ask what to do next.\n",
      missionRuns ? ", that Zivudirad is running" : "");
  reply += "📎 " + site.index + "\n";
  for (const std::string& pic : pictures.paths) {
    if (!pic.empty()) reply += "📎 " + pic + "\n";
  }
  return reply;
}

}  // namespace

ToolOutcome runLaunch(const Context& ctx, const Args& args, const LaunchImageTools& tools) {
  auto failWith = [](std::string text) {
    return ToolOutcome{.text = std::move(text), .ok = false};
  };
  const std::string idea = trimmed(args.str("idea"));
  if (idea.empty()) return failWith("error: idea is required");
  auto plan = planBrand(ctx, args, idea);
  if (!plan) return failWith(std::move(plan.error()));
  const std::string folderName = makeBrandFolder(plan->brand_name);
  const std::string folder = (fs::path(projectsRoot()) / folderName).string();
  const BrandPictures pictures = makePictures(ctx, *plan, folderName, tools);
  setActivity(ctx, "Building the website…");
  auto site = renderSite(currentYear(), brandSite(*plan, folderName, pictures.paths));
  if (!site) return failWith("error building the site: " + site.error().message());
  auto savedPlan = writeBrandFiles(folder, idea, *plan, pictures.paths);
  const bool missionRuns = args.str("autopilot") != "false" &&
                           startBrandMission(ctx, folderName, plan->brand_name, idea);
  appendHistory(fmt::format("Launched {} — {} ({} products, site in Projects/{}).",
                            plan->brand_name, plan->tagline, plan->products.size(), folderName));
  return ToolOutcome{.text = launchReply(*plan, pictures, *site, savedPlan, missionRuns),
                     .ok = true};
}

}  // namespace tavrin
