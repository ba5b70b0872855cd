/*
 * Runs four tools on a launched brand's project: growing the catalogue, writing a content pack,
 * working out pricing and putting the site online. Each run resolves the project folder from the
 * arguments first, and the first three also load the brand record, stopping with a refusal if that
 * fails. Growing the catalogue works on the loaded brand and site in memory: products are added,
 * pictures drawn, the shop rebuilt and the site rendered before the record is saved. The other
 * three leave the catalogue as it is; two write a Markdown file into the folder. A run that
 * succeeds leaves a note in the project's notebook.
 */
#include "launch/growth.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <unordered_set>

#include "agent/upkeep/activity.h"
#include "agent/upkeep/llm_json.h"
#include "base/unicode_text.h"
#include "images/engine/resume.h"
#include "launch/brand.h"
#include "launch/design.h"
#include "launch/image_seam.h"
#include "launch/launch.h"
#include "launch/product_cost.h"
#include "launch/schema.h"
#include "missions/books/mission_pace.h"
#include "missions/books/notebook.h"
#include "platform/fs.h"
#include "runtime/engine/lean_mode.h"
#include "sites/netlify.h"
#include "sites/published.h"
#include "sites/shares.h"
#include "sites/site_render.h"
#include "sites/site_tidy.h"
#include "store/settings.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kInventTokens = 1500, kContentTokens = 3000;
// A count above kMaxCount falls back to kDefaultCount instead of being cut to the maximum.
// kMaxRedraws limits redraw attempts in one run, so a failed attempt uses up a turn too.
constexpr int kDefaultCount = 3, kMaxCount = 6, kMaxRedraws = 2;

ToolOutcome fail(std::string text) { return ToolOutcome{.text = std::move(text), .ok = false}; }
ToolOutcome done(std::string text) { return ToolOutcome{.text = std::move(text), .ok = true}; }

// Text made only of whitespace counts as empty, so a product name of spaces is refused like a
// missing one.
bool blank(std::string_view s) { return trimSpace(s).empty(); }

Json projectProp() {
  return Json{{"type", "string"}, {"description", "Project folder name (from launch_business)"}};
}

// The last path component serves as the project's name for drawing and publishing. A folder path
// ending in a separator would give an empty name here.
std::string baseName(const std::string& folder) { return fs::path(folder).filename().string(); }

// A picture exists for `image` ("/"-separated, relative to the project folder).
bool pictureExists(const std::string& folder, const std::string& image) {
  if (image.empty()) return false;
  std::error_code ec;
  // The error_code overload doesn't throw: a path that can't be checked reads as having no
  // picture, and a directory doesn't count as one either.
  return fs::is_regular_file(fs::path(folder) / fs::path(image), ec);
}

// The new-product count: the argument cut toward zero; outside 0..6 (or not a number) it is 3.
int productCount(const Args& args) {
  const double v = args.num("count", kDefaultCount);
  // NaN and infinity must be turned away before the cast below, because converting a double that
  // doesn't fit into an int is undefined behaviour. The range check covers the large finite values
  // for the same reason.
  if (!std::isfinite(v)) return kDefaultCount;
  const double t = std::trunc(v);
  // The check runs on the cut value: 2.9 gives 2, -0.5 gives 0 and 7 gives 3. Zero is a valid
  // answer and means no new products, only drawing.
  if (t < 0 || t > kMaxCount) return kDefaultCount;
  return static_cast<int>(t);
}

Json inventionSchema(int n) {
  // The minimum and maximum are both n, so the schema asks for exactly n products. inventProducts
  // still enforces its own limit and accepts fewer.
  Json list = {
      {"type", "array"},
      {"items", objectSchema({"name", "description", "price", "design_prompt", "unit_cost"})},
      {"minItems", n},
      {"maxItems", n}};
  return Json{{"type", "object"},
              {"properties", {{"products", std::move(list)}}},
              {"required", {"products"}}};
}

// Every site place whose picture is exactly `from` takes `to`.
void replaceImage(SiteSpec& site, const std::string& from, const std::string& to) {
  // An empty `from` would match every place that has no picture, so callers must pass a real path.
  if (site.hero.image == from) site.hero.image = to;
  for (SiteSection& s : site.sections) {
    if (s.image == from) s.image = to;
    for (SiteItem& it : s.items) {
      if (it.image == from) it.image = to;
    }
  }
}

// A picture this run drew for a product that was in the catalogue before it.
struct Drawn {
  // The position in the catalogue as this run loaded it. The saved record may have shifted since,
  // so saveCatalog checks the name as well before trusting the index.
  size_t index;
  std::string name, image;
};

// Indexed by tm_mon, which counts from 0 for January.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

namespace {

// Asks the model for `n` new products and appends them to `brand`; returns them as "name price".
// A name the catalogue already has is dropped. The failure is the text for the model.
std::expected<std::vector<std::string>, std::string> inventProducts(const Context& ctx,
                                                                    const Args& args,
                                                                    BrandFile& brand, int n) {
  std::vector<std::string> added;
  setActivity(ctx, fmt::format("Inventing {} new products…", n));
  std::vector<std::string> names;
  for (const BrandProduct& p : brand.products) names.push_back(p.name);
  // Only the prompt takes this fallback; the brand's own business_type stays blank.
  const std::string type = blank(brand.business_type) ? "merch" : brand.business_type;
  const std::string user = fmt::format(
      "Brand: {} — {}\nAudience: {}\nIdea: {}\nExisting products (don't repeat): {}\n{}\n"
      "Business type: {}. Invent {} NEW offers that extend the line and would sell to this "
      "audience (include one higher-margin option, e.g. a bundle, premium tier or hoodie). "
      "Realistic prices and unit_cost.",
      brand.brand_name, brand.tagline, brand.audience, brand.idea,
      fmt::to_string(fmt::join(names, ", ")), args.str("direction"), type, n);
  Json answer;
  auto r = llmJSON(ctx, founderPrompt(), user, inventionSchema(n), kInventTokens, answer);
  // Nothing has been appended at this point, so a failed call leaves the brand as it was loaded.
  if (!r) return std::unexpected("Couldn't invent new products: " + r.error().message());
  // The site lists one product per title (its tidying drops repeats): a name the catalogue
  // already has, compared as the site compares titles, is dropped here too.
  std::unordered_set<std::string> taken;
  // The prompt already asks the model not to repeat products, but that is only a request. This set
  // is what enforces it.
  for (const BrandProduct& p : brand.products) taken.insert(normKey(p.name));
  if (const Json* list = member(answer, "products"); list && list->is_array()) {
    for (const Json& x : *list) {
      // Once n products are in, the remaining entries are passed over, so an answer longer than
      // asked can't grow the catalogue by more than n.
      if (!x.is_object() || static_cast<int>(added.size()) >= n) continue;
      BrandProduct p;
      readString(x, "name", p.name);
      if (blank(p.name)) continue;
      // The insert both tests and records the name, so two entries in the same answer that share a
      // normalized name also collapse to the first one. The dropped entry isn't replaced, and the
      // run may add fewer than n.
      if (!taken.insert(normKey(p.name)).second) continue;
      readString(x, "description", p.description);
      readString(x, "price", p.price);
      readString(x, "design_prompt", p.design_prompt);
      readString(x, "unit_cost", p.unit_cost);
      // Each appended product adds exactly one entry here, so the size of this list doubles as the
      // number of new products that updateShop marks. The text must be built before p is moved
      // from.
      added.push_back(p.name + " " + p.price);
      brand.products.push_back(std::move(p));
    }
  }
  return added;
}

// What drawPictures did: the count, the pictures of products older than this run, and a note.
struct Drawing {
  int made = 0;
  std::vector<Drawn> drawn;
  std::string note;
};

// The missing pictures, then up to two designs of the old merch flow; the site's places that
// showed a picture redrawn take the new one. Without the image server only the install note.
Drawing drawPictures(const Context& ctx, const std::string& folder, size_t before, BrandFile& brand,
                     SiteSpec& site, const LaunchImageTools& tools) {
  // `before` is the catalogue size ahead of the new products: indexes below it are older products.
  // Those are recorded in `drawn`, while new ones carry their picture in the product itself.
  const std::string name = baseName(folder);
  Drawing out;
  if (!imagesReady()) {
    out.note = tools.installNote();
    return out;
  }
  // An empty business type counts as merch, so brands without one still qualify for redraws.
  const bool merch = brand.business_type.empty() || brand.business_type == "merch";
  int redraws = 0;
  // Missing pictures come first, so redraws never take a turn ahead of a product that has none. A
  // product drawn in the first pass gets design_v 2 and is therefore skipped by the second.
  for (int pass = 1; pass <= 2; ++pass) {
    for (size_t k = 0; k < brand.products.size(); ++k) {
      BrandProduct& p = brand.products[k];
      const bool has = pictureExists(folder, p.image);
      if (pass == 1 && has) continue;
      if (pass == 2 && !(has && merch && p.design_v < 2 && redraws < kMaxRedraws)) continue;
      // This leaves only the inner loop, but a cancelled run stays cancelled, so the second pass
      // stops at its first candidate. Pictures finished so far are kept and still reach the site
      // and the record.
      if (ctx.done()) break;
      // Counted before the attempt, so failures can't lead to a long row of retries. With five old
      // designs, two are tried now and the rest wait for later runs.
      if (pass == 2) ++redraws;
      setActivity(ctx, fmt::format("{} {}…", pass == 1 ? "Designing" : "Redrawing", p.name));
      auto path = designProduct(ctx, name, k, brand.business_type, p, tools);
      if (!path) {
        // One failed picture doesn't end the run; the product keeps its old image value. The note
        // holds only the latest error.
        out.note = path.error().message();
        continue;
      }
      const std::string rel = relativeImagePath(folder, *path);
      // This has to happen before p.image is overwritten, since the old path is the key for
      // finding the places that show it. A product without an earlier path has no such places, and
      // an empty key would match every blank one.
      if (!p.image.empty()) replaceImage(site, p.image, rel);
      p.image = rel;
      p.design_v = 2;
      ++out.made;
      if (k < before) out.drawn.push_back({k, p.name, rel});
    }
  }
  return out;
}

// The shop section lists the catalogue (the newest `fresh` marked "New"), keeping each product's
// link; a site without a hero picture takes the first product picture.
void updateShop(SiteSpec& site, const BrandFile& brand, size_t fresh) {
  // Only the first section of type "products" is rebuilt; a second one would keep its items.
  SiteSection* shop = nullptr;
  for (SiteSection& s : site.sections) {
    if (s.type == "products") {
      shop = &s;
      break;
    }
  }
  if (shop == nullptr) {
    site.sections.push_back({.type = "products", .id = "shop", .title = "The collection"});
    // The pointer is taken after push_back, because growing the vector may move its elements. No
    // section is added after this, so it stays valid to the end.
    shop = &site.sections.back();
  }
  // Links are collected before the shop's items are cleared, since the shop itself is usually
  // where they live. links[k] belongs to brand.products[k].
  std::vector<std::string> links;
  for (const BrandProduct& p : brand.products) {
    std::string link;
    for (const SiteSection& s : site.sections) {
      for (const SiteItem& it : s.items) {
        // The first usable link wins, from any section. The title must equal the product name
        // exactly, and "#" counts as no link.
        if (link.empty() && it.title == p.name && !it.link.empty() && it.link != "#")
          link = it.link;
      }
    }
    links.push_back(std::move(link));
  }
  shop->items.clear();
  for (size_t k = 0; k < brand.products.size(); ++k) {
    const BrandProduct& p = brand.products[k];
    // New products sit at the end of the catalogue, so with 5 products and fresh = 2 the items at
    // index 3 and 4 get the badge. With fresh = 0 no index qualifies, and badges from an earlier
    // run disappear.
    shop->items.push_back({.title = p.name,
                           .text = p.description,
                           .price = p.price,
                           .badge = k >= brand.products.size() - fresh ? "New" : "",
                           .image = p.image,
                           .link = links[k]});
  }
  // Runs after the redraws have replaced old paths, so a hero picture that is already set is left
  // alone, and an empty one takes a path that is current.
  if (site.hero.image.empty()) {
    for (const BrandProduct& p : brand.products) {
      if (!p.image.empty()) {
        site.hero.image = p.image;
        break;
      }
    }
  }
}

// Puts only this run's changes onto the record as it stands now: another writer may have saved it
// meanwhile.
void saveCatalog(const std::string& folder, const BrandFile& brand, size_t before,
                 const std::vector<Drawn>& drawn) {
  // These copies are taken after drawing, so new products reach the record with their image and
  // design version already set.
  const std::vector<BrandProduct> appended(brand.products.begin() + static_cast<long>(before),
                                           brand.products.end());
  // The rendered site stands either way; what the record misses, a later run invents or draws
  // again.
  (void)editBrand(folder, [&](BrandFile& b) {
    for (const Drawn& d : drawn) {
      BrandProduct* target = nullptr;
      // The index is trusted only if the name there still matches. That keeps the right product
      // when two share a name, and notices when the list has shifted.
      if (d.index < b.products.size() && b.products[d.index].name == d.name) {
        target = &b.products[d.index];
      } else {
        // The product has moved, so the first one with the same name takes the picture. If the
        // name is gone too, the picture is left out of the record.
        for (BrandProduct& p : b.products) {
          if (p.name == d.name) {
            target = &p;
            break;
          }
        }
      }
      if (target) {
        target->image = d.image;
        target->design_v = 2;
      }
    }
    b.products.insert(b.products.end(), appended.begin(), appended.end());
    // Reports whether this run had anything to save: false when no older product was drawn and
    // none was added.
    return !drawn.empty() || !appended.empty();
  });
}

}  // namespace

// Invents, draws, rebuilds the shop, renders, then saves, in that order. A failed invention ends
// the run before any drawing, while drawing trouble only becomes a note in the reply. With count 0
// the model isn't asked for products and the run just fills in pictures and refreshes the site.
ToolOutcome runGrowCatalog(const Context& ctx, const Args& args, const LaunchImageTools& tools) {
  auto folder = projectPath(args.str("project"));
  if (!folder) return fail("error: " + folder.error().message());
  BrandLoad load = loadBrand(*folder);
  if (load.error) return brandRefusal(load);
  // Both references point into `load`, so the changes made by the steps below build up there and
  // `load` must live until the reply is written.
  BrandFile& brand = load.brand;
  SiteSpec& site = load.site;
  const int n = productCount(args);
  // Must be read before inventProducts appends, as it is the line between old and new products for
  // both drawing and saving.
  const size_t before = brand.products.size();
  std::vector<std::string> added;
  if (n > 0) {
    auto invented = inventProducts(ctx, args, brand, n);
    if (!invented) return fail(std::move(invented.error()));
    added = std::move(*invented);
  }
  const Drawing drawing = drawPictures(ctx, *folder, before, brand, site, tools);
  setActivity(ctx, "Updating the store…");
  updateShop(site, brand, added.size());
  auto rendered = renderSite(currentYear(), site);
  // Returning here skips saveCatalog, so products from a run whose site couldn't be rendered
  // aren't added to the record.
  if (!rendered) return fail("error updating the site: " + rendered.error().message());
  saveCatalog(*folder, brand, before, drawing.drawn);
  appendNote(*folder, fmt::format("Catalog: added {}; rendered {} design(s).",
                                  fmt::to_string(fmt::join(added, ", ")), drawing.made));
  std::string reply = fmt::format("Catalog now has {} products", brand.products.size());
  if (!added.empty()) reply += " (new: " + fmt::to_string(fmt::join(added, ", ")) + ")";
  reply += fmt::format(". Rendered {} new design(s).", drawing.made);
  if (!drawing.note.empty()) reply += " Note: " + drawing.note;
  reply += "\n📎 " + rendered->index;
  return done(std::move(reply));
}

// Sends the catalogue and an optional focus to the model, then lays the structured answer out as
// one dated Markdown file. The brand is only read. The date is part of the file name, so a second
// run on the same day writes to the same path.
ToolOutcome runContentPack(const Context& ctx, const Args& args) {
  auto folder = projectPath(args.str("project"));
  if (!folder) return fail("error: " + folder.error().message());
  BrandLoad load = loadBrand(*folder);
  if (load.error) return brandRefusal(load);
  const BrandFile& brand = load.brand;
  setActivity(ctx, "Writing a week of posts…");
  std::vector<std::string> lines;
  for (const BrandProduct& p : brand.products) {
    lines.push_back(fmt::format("{} ({}): {}", p.name, p.price, p.description));
  }
  const std::string user = fmt::format(
      "Brand: {} — {}\nAudience: {}\nProducts:\n- {}\n{}\nWrite a 7-day launch content plan: "
      "scroll-stopping hooks (first 2 seconds), native captions per platform, 3-6 relevant "
      "hashtags, and the visual to shoot or use (which mockup/product). Plus a launch email and a "
      "short social bio. No fake reviews, no invented numbers, no clickbait lies.",
      brand.brand_name, brand.tagline, brand.audience, fmt::to_string(fmt::join(lines, "\n- ")),
      args.str("focus"));
  // In lean mode the schema asks for exactly 5 posts, otherwise for 7 to 10.
  const int lo = isLean() ? 5 : 7, hi = isLean() ? 5 : 10;
  Json post = objectSchema({"day", "platform", "product", "hook", "caption", "hashtags", "visual"});
  // The helper's schema is narrowed afterwards, so the platform must be one of these five names.
  // `post` has to be complete before it is copied into the schema below.
  post["properties"]["platform"]["enum"] = {"TikTok", "Instagram", "X", "Pinterest", "Reddit"};
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"posts", {{"type", "array"}, {"items", post}, {"minItems", lo}, {"maxItems", hi}}},
        {"launch_email", objectSchema({"subject", "body"})},
        {"bio", stringSchema()}}},
      {"required", {"posts", "launch_email", "bio"}}};
  Json answer;
  auto r = llmJSON(ctx,
                   "You are a top social media strategist for indie DTC brands. Write specific, "
                   "native, honest content.",
                   user, schema, kContentTokens, answer);
  if (!r) return fail("Couldn't write the content pack: " + r.error().message());

  // One time value feeds both the heading and the file name, so they can't disagree around
  // midnight.
  const std::tm tm = localTm(missionNow());
  std::string bio, subject, body;
  readString(answer, "bio", bio);
  if (const Json* e = member(answer, "launch_email"); e && e->is_object()) {
    readString(*e, "subject", subject);
    readString(*e, "body", body);
  }
  std::string text = fmt::format(
      "# {} — content pack ({} {})\n\nAll drafts: review, then post. Tavrin never posts without "
      "your approval.\n\n**Bio:** {}\n\n## 7-day plan\n",
      brand.brand_name, kMonths[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_mday, bio);
  int count = 0;
  if (const Json* list = member(answer, "posts"); list && list->is_array()) {
    for (const Json& x : *list) {
      // A malformed entry is skipped and not counted, so the count in the note and the reply is
      // the number of posts actually in the file.
      if (!x.is_object()) continue;
      // Fresh strings for each post, so a missing field can't show the text of the previous one.
      // The order of `keys` below must match the placeholders in the format call, which takes the
      // values by position.
      std::array<std::string, 7> f;
      const std::array<const char*, 7> keys = {"day",     "platform", "product", "hook",
                                               "caption", "hashtags", "visual"};
      for (size_t i = 0; i < keys.size(); ++i) readString(x, keys[i], f[i]);
      text += fmt::format("\n### {} · {} · {}\n**Hook:** {}\n\n{}\n\n{}\n\n_Visual:_ {}\n", f[0],
                          f[1], f[2], f[3], f[4], f[5], f[6]);
      ++count;
    }
  }
  text += fmt::format("\n## Launch email\n**Subject:** {}\n\n{}\n", subject, body);
  const std::string file = fmt::format("MARKETING-{:04d}-{:02d}-{:02d}.md", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday);
  const std::string path = *folder + "/" + file;
  if (auto w = writeFileAtomic(path, text, 0644); !w) return fail("error: " + w.error().message());
  appendNote(*folder, fmt::format("Marketing: wrote {} ({} posts + launch email).", file, count));
  return done(fmt::format("Wrote a {}-post launch plan, launch email and bio.\n📎 {}", count, path));
}

ToolOutcome runPricingPlan(const Context&, const Args& args) {
  auto folder = projectPath(args.str("project"));
  if (!folder) return fail("error: " + folder.error().message());
  BrandLoad load = loadBrand(*folder);
  if (load.error) return brandRefusal(load);
  const BrandFile& brand = load.brand;
  std::string text = fmt::format(
      "# {} — pricing & profit plan\n\nCosts are typical print-on-demand estimates (base product "
      "+ standard shipping) — check your provider's current prices and edit this file. Payment "
      "processing assumed at 2.9% + $0.30.\n\n| Product | Type | Price | Est. cost | Fees | "
      "Profit / sale | Margin |\n|---|---|---|---|---|---|---|\n",
      brand.brand_name);
  const bool merch = brand.business_type.empty() || brand.business_type == "merch";
  int counted = 0;
  double sum = 0;
  for (const BrandProduct& p : brand.products) {
    const double price = numberPattern(p.price).value_or(0);
    // Written as a negation so that NaN is skipped along with zero and negative prices. It also
    // keeps the margin's division by price valid. Skipped products are left out of the average.
    if (!(price > 0)) continue;
    const ProductCost cost = productCost(p.name, p.description);
    std::string kind(cost.kind);
    double base = cost.base, shipping = cost.shipping;
    // For anything but merch, the product's own unit cost replaces the print-on-demand estimate
    // completely, shipping included. Merch keeps the estimate even when a unit cost is present.
    if (!p.unit_cost.empty() && !merch) {
      kind = blank(brand.business_type) ? "item" : brand.business_type;
      base = numberPattern(p.unit_cost).value_or(0);
      shipping = 0;
    }
    const double fees = 0.029 * price + 0.30;
    const double profit = price - base - shipping - fees;
    text += fmt::format("| {} | {} | ${:.2f} | ${:.2f} | ${:.2f} | **${:.2f}** | {:.0f}% |\n",
                        p.name, kind, price, base + shipping, fees, profit, profit / price * 100);
    ++counted;
    sum += profit;
  }
  // Stops before the average would divide by zero, and before any file is written.
  if (counted == 0) return fail("No priced products found.");
  const double avg = sum / counted;
  const std::string path = *folder + "/PRICING.md";
  text += fmt::format("\n**Average profit per sale:** ${:.2f}\n", avg);
  std::string reply = fmt::format(
      "Average profit per sale ≈ ${:.2f} across {} products (estimates — verify provider "
      "prices). ",
      avg, counted);
  // The targets divide by the average, so zero would give infinity and a loss would give negative
  // sales. Those cases get the advice in the other branch instead.
  if (avg > 0) {
    text += "\n## What it takes\n";
    for (double target : {100.0, 500.0, 1000.0, 5000.0}) {
      // Rounded up, because a part of a sale doesn't reach the goal. At an average of $6.12, a
      // $500 target needs 81.7, so 82 sales, shown as 2.7 per day over a 30-day month.
      const double sales = std::ceil(target / avg);
      text += fmt::format("- ${:.0f} profit / month ≈ **{:.0f} sales** ({:.1f} per day)\n", target,
                          sales, sales / 30);
    }
    text += fmt::format(
        "\n## Ad spend guardrail\nIf you run ads, keep cost per sale under **${:.2f}** to stay "
        "profitable (that's your average profit per sale). Start organic (TikTok/Instagram "
        "content) — it's free.\n",
        avg);
    reply += fmt::format("~{:.0f} sales/month for $500 profit.", std::ceil(500 / avg));
  } else {
    text +=
        "\n## Prices don't cover costs yet\nAt these prices the average sale makes no profit, so "
        "no number of sales reaches a profit goal, and no ad spend pays off. Raise prices or "
        "lower costs first.\n";
    reply += "The prices don't cover the costs yet: raise prices or lower costs first.";
  }
  text +=
      "\n## Pricing moves\n- Bundle: 2 tees for a small discount raises order value while keeping "
      "margin.\n- Free shipping threshold just above one item's price nudges a second item.\n- "
      "Keep at least ~35% margin after costs; raise prices on best sellers before discounting.\n";
  // The file is written before the note, so the notebook doesn't mention a plan that failed to
  // save.
  if (auto w = writeFileAtomic(path, text, 0644); !w) return fail("error: " + w.error().message());
  appendNote(*folder,
             fmt::format("Pricing: avg profit/sale ≈ ${:.2f} (estimates in PRICING.md).", avg));
  return done(reply + "\n📎 " + path);
}

namespace {

// The line that names the files the site links to but that stayed on this PC; "" when none.
std::string keptLinksNote(const std::string& folder) {
  std::vector<std::string> kept = linkedButKept(folder);
  if (kept.empty()) return "";
  std::string list;
  for (const std::string& k : kept) list += (list.empty() ? "" : ", ") + k;
  return "\nThe site links to files that stay private on this PC, so those links won't work "
         "online: " +
         list;
}

}  // namespace

// A stored Netlify token decides the route: with one the site is deployed there, without one a
// temporary public link is started. A failed Netlify deploy is reported and doesn't fall back to
// the temporary link. Both successful replies also warn about linked files that stay on this PC.
ToolOutcome runPublishSite(const Context& ctx, const Args& args) {
  auto folder = projectPath(args.str("project"));
  if (!folder) return fail("error: " + folder.error().message());
  const std::string name = baseName(*folder);
  if (const std::string token = getSettings().netlify_token; !token.empty()) {
    auto site = netlifyDeploy(ctx, name, token);
    if (!site) return fail("Netlify publish failed: " + site.error().message());
    appendNote(*folder, "Published (permanent): " + site->url);
    return done("Published permanently on Netlify: " + site->url + keptLinksNote(*folder));
  }
  Progress progress;
  auto url = startPublic(ctx, name, progress);
  if (!url) {
    // The question is asked once: the tunnel's own errors may already ask it or say offline.
    const std::string why = url.error().message();
    // A plain text search in the error message, so the hint below depends on the wording of those
    // errors containing "online" or "offline".
    const bool said =
        why.find("online") != std::string::npos || why.find("offline") != std::string::npos;
    return fail("Couldn't publish: " + why + (said ? "" : " (is the PC online?)"));
  }
  appendNote(*folder, "Published (temporary link, works while this PC is on): " + *url);
  return done("Published! Temporary public link (works while this PC and Tavrin are on): " + *url +
              "\nFor a permanent address, add a free Netlify token in the project's Publish "
              "menu." +
              keptLinksNote(*folder));
}

std::vector<ToolDef> growthTools(const LaunchImageTools& tools) {
  // Builds each tool's parameters from the shared project property plus its own extras. Only the
  // project is required, so the run functions must cope with a missing count, direction or focus.
  auto params = [](Json extra) {
    Json props = {{"project", projectProp()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) props[it.key()] = it.value();
    return Json{{"type", "object"}, {"properties", props}, {"required", {"project"}}};
  };
  return {
      ToolDef{.name = tool_name::kGrowCatalog,
              .desc = "Grow a launched brand's store: invent new products, render designs + "
                      "mockups for any product missing one, and update the website. Use for "
                      "'more designs', 'expand the line', or on Zivudirad.",
              .params = params(
                  {{"count",
                    {{"type", "integer"},
                     {"description",
                      "New products to add (0-6, default 3; 0 = only render missing designs)"}}},
                   {"direction",
                    {{"type", "string"}, {"description", "Optional creative direction"}}}}),
              .risk = "memory",
              .run = [tools](const Context& ctx,
                             const Args& args) { return runGrowCatalog(ctx, args, tools); }},
      ToolDef{.name = tool_name::kContentPack,
              .desc = "Write a 7-day social media launch plan (hooks, captions, hashtags, "
                      "visuals), a launch email and a bio for a launched brand — saved as drafts "
                      "in the project.",
              .params = params(
                  {{"focus",
                    {{"type", "string"}, {"description", "Optional focus, e.g. a new drop"}}}}),
              .risk = "memory",
              .run = runContentPack},
      ToolDef{.name = tool_name::kPricingPlan,
              .desc = "Calculate profit per sale, margins, sales needed for profit goals and an "
                      "ad-spend guardrail for a launched brand (math done in code) — saved as "
                      "PRICING.md.",
              .params = params(Json::object()),
              .risk = "memory",
              .run = runPricingPlan},
      ToolDef{.name = tool_name::kPublishSite,
              .desc = "Put a project's website online (Netlify if connected, otherwise a free "
                      "temporary public link). Requires the user's approval.",
              .params = params(Json::object()),
              .risk = "net",
              .run = runPublishSite,
              .askFirst = true},
  };
}

}  // namespace tavrin
