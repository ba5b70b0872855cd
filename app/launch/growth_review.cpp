// improve_site and business_review: sharper site copy from the model, and a health check of the
// business done in code.
#include <fmt/format.h>

#include <filesystem>

#include "agent/upkeep/activity.h"
#include "agent/upkeep/llm_json.h"
#include "base/first_line.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "images/engine/resume.h"
#include "launch/brand.h"
#include "launch/growth.h"
#include "launch/launch.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/books/notebook.h"
#include "platform/fs.h"
#include "sites/site_render.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Passed to llmJSON as the token limit for the reply; the test reads it back as max_tokens in the
// request.
constexpr int64_t kCopyTokens = 1200;
// Applies only to creating a gallery: with 3 pictured products none is added, with 4 one is. A
// gallery that already exists is refreshed by comparing counts instead.
constexpr size_t kLookbookMin = 4;

ToolOutcome fail(std::string text) { return ToolOutcome{.text = std::move(text), .ok = false}; }

// Every field is required, so the reply should carry a value for each; the caller still treats an
// empty one as nothing to apply. The 1 to 3 limit on new_faq lives only here and in the prompt, as
// the merging loop does not count.
Json copySchema() {
  auto text = [] { return Json{{"type", "string"}}; };
  Json faq = {
      {"type", "object"}, {"properties", {{"q", text()}, {"a", text()}}}, {"required", {"q", "a"}}};
  return Json{{"type", "object"},
              {"properties",
               {{"hero_headline", text()},
                {"hero_subheadline", text()},
                {"new_faq", {{"type", "array"}, {"minItems", 1}, {"maxItems", 3}, {"items", faq}}},
                {"lookbook_title", text()},
                {"newsletter_title", text()},
                {"newsletter_text", text()}}},
              {"required",
               {"hero_headline", "hero_subheadline", "new_faq", "lookbook_title",
                "newsletter_title", "newsletter_text"}}};
}

// Only the text is lowercased, so the phrase must be passed in lower case already or it can never
// match.
bool mentions(std::string_view text, std::string_view lowerPhrase) {
  return lowerCase(text).find(lowerPhrase) != std::string::npos;
}

// Whether the phrase shows anywhere in the footer text or in any field of any section or item.
bool siteMentions(const SiteSpec& site, std::string_view lowerPhrase) {
  if (mentions(site.footer.text, lowerPhrase)) return true;
  for (const SiteSection& s : site.sections) {
    // Searching the section's serialized JSON covers every field without naming them. Field names
    // are searched too, and a phrase holding characters that JSON escapes, such as a quote, would
    // not be found.
    if (mentions(toJSON(siteSectionJSON(s)), lowerPhrase)) return true;
  }
  return false;
}

// A product counts as designed only if its image path is set and a regular file is there. The
// error code overload makes a missing or unreadable path come back as false instead of throwing.
bool designed(const std::string& folder, const std::string& image) {
  if (image.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(folder) / fs::path(image).make_preferred(), ec);
}

bool hasFile(const std::string& folder, const char* name) {
  std::error_code ec;
  return fs::exists(fs::path(folder) / name, ec);
}

// The middle of the name is free, so MARKETING-2026-12-01.md counts while MARKETING.md, without
// the dash, does not. A folder that can't be opened, or an error midway, ends the loop and reads
// as no plan.
bool hasMarketing(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with("MARKETING-") && n.ends_with(".md")) return true;
  }
  return false;
}

}  // namespace

// Asks the model for copy, then merges it piece by piece into the loaded site. Each piece that
// really alters something adds an entry to changes, and that list decides whether anything is
// rendered and supplies the wording of both the note and the reply.
ToolOutcome runImproveSite(const Context& ctx, const Args& args) {
  auto folder = projectPath(args.str("project"));
  if (!folder) return fail("error: " + folder.error().message());
  BrandLoad load = loadBrand(*folder);
  if (load.error) return brandRefusal(load);
  const BrandFile& brand = load.brand;
  // A mutable reference into load: the edits below happen in memory and go nowhere until
  // renderSite is called.
  SiteSpec& site = load.site;
  setActivity(ctx, "Sharpening the site copy…");
  const std::string user = fmt::format(
      "Brand: {} — {}\nAudience: {}\nCurrent hero: {} / {}\nImprove conversion: a sharper hero "
      "headline (3-7 words) and subheadline with a concrete promise; 1-3 new FAQ answers buyers "
      "need (sizing, shipping, care, returns) that aren't already covered; a lookbook title; a "
      "newsletter/drop-alert title and one-line text. {}",
      brand.brand_name, brand.tagline, brand.audience, quoteQ(site.hero.headline),
      quoteQ(site.hero.subheadline), args.str("focus"));
  Json answer;
  auto r = llmJSON(ctx, founderPrompt(), user, copySchema(), kCopyTokens, answer);
  if (!r) return fail("Couldn't improve the site: " + r.error().message());
  std::string headline, subheadline, lookbookTitle, newsTitle, newsText;
  readString(answer, "hero_headline", headline);
  readString(answer, "hero_subheadline", subheadline);
  readString(answer, "lookbook_title", lookbookTitle);
  readString(answer, "newsletter_title", newsTitle);
  readString(answer, "newsletter_text", newsText);

  std::vector<std::string> changes;
  // The headline decides for the pair: if it is empty or unchanged, a new subheadline is dropped
  // as well. A blank subheadline beside a new headline leaves the current one standing.
  if (!headline.empty() && headline != site.hero.headline) {
    site.hero.headline = headline;
    if (!trimSpace(subheadline).empty()) site.hero.subheadline = subheadline;
    changes.push_back("new hero copy");
  }

  SiteSection* faq = nullptr;
  for (SiteSection& s : site.sections) {
    // There is no break, so with several faq sections the last one is used. The pointer reaches
    // into site.sections and must not be used after the lookbook insert below, which can move the
    // elements.
    if (s.type == "faq") faq = &s;
  }
  if (faq != nullptr) {
    std::vector<std::string> known;
    // Questions are compared in lower case but otherwise exactly: with "Sizes?" on the site,
    // "SIZES?" is skipped while "Sizes ?" is added.
    for (const SiteItem& it : faq->items) known.push_back(lowerCase(it.title));
    if (const Json* list = member(answer, "new_faq"); list && list->is_array()) {
      for (const Json& x : *list) {
        std::string q, a;
        if (!x.is_object()) continue;
        readString(x, "q", q);
        readString(x, "a", a);
        if (q.empty() || std::find(known.begin(), known.end(), lowerCase(q)) != known.end()) {
          continue;
        }
        faq->items.push_back({.title = q, .text = a});
        changes.push_back("FAQ: " + q);
      }
    }
  }

  std::vector<SiteItem> looks;
  for (const BrandProduct& p : brand.products) {
    if (!p.image.empty()) looks.push_back({.title = p.name, .image = p.image});
  }
  SiteSection* gallery = nullptr;
  for (SiteSection& s : site.sections) {
    if (s.type == "gallery") gallery = &s;
  }
  if (gallery != nullptr) {
    // Replaced only when the catalog has more pictures than the gallery: 5 looks replace 3 items,
    // but a gallery of equal or larger size keeps its items as they are.
    if (gallery->items.size() < looks.size()) {
      gallery->items = looks;
      changes.push_back("lookbook updated");
    }
  } else if (looks.size() >= kLookbookMin) {
    SiteSection book{.type = "gallery",
                     .id = "lookbook",
                     .eyebrow = "Lookbook",
                     .title = trimSpace(lookbookTitle).empty() ? "The lookbook" : lookbookTitle,
                     .items = looks};
    // The lookbook goes just before the first FAQ. Without one, find_if returns end() and the
    // insert appends it as the last section.
    auto at = std::find_if(site.sections.begin(), site.sections.end(),
                           [](const SiteSection& s) { return s.type == "faq"; });
    site.sections.insert(at, std::move(book));
    changes.push_back("lookbook gallery");
  }

  // Runs after the FAQ merge, so a freshly added answer that speaks of drop alerts also blocks
  // this step.
  if (!newsTitle.empty() && !siteMentions(site, "drop alert")) {
    for (SiteSection& s : site.sections) {
      if (s.type != "cta") continue;
      s.title = newsTitle;
      // The added "(drop alerts)" is also the marker that siteMentions finds on the next run,
      // which keeps the call to action from being rewritten each time.
      s.subtitle = newsText + " (drop alerts)";
      changes.push_back("drop-alert CTA");
      break;
    }
  }

  // Returning before the render and the note leaves site.json and the notebook untouched when the
  // model offers nothing new.
  if (changes.empty()) {
    return ToolOutcome{.text = "Site already up to date — no changes needed this time.",
                       .ok = true};
  }
  auto rendered = renderSite(currentYear(), site);
  // The note comes after this check, so a failed render is never recorded as an improvement.
  if (!rendered) return fail("error: " + rendered.error().message());
  appendNote(*folder, "Site: " + fmt::to_string(fmt::join(changes, ", ")));
  return ToolOutcome{.text = "Improved the site: " + fmt::to_string(fmt::join(changes, ", ")) +
                             ".\n📎 " + rendered->index,
                     .ok = true};
}

// Gathers the facts first, scores them, may start a redraw, then writes REVIEW.md, the note and
// the history line. The score and the list of fixes are settled before the redraw, so they
// describe the business as it was found.
ToolOutcome runBusinessReview(const Context& ctx, const Args& args, const LaunchImageTools& tools) {
  auto folder = projectPath(args.str("project"));
  if (!folder) return fail("error: " + folder.error().message());
  BrandLoad load = loadBrand(*folder);
  if (load.error) return brandRefusal(load);
  const BrandFile& brand = load.brand;
  // A brand with no type set is treated as merch, so its design versions are checked too.
  const bool merch = brand.business_type.empty() || brand.business_type == "merch";
  int missing = 0, old = 0, unlinked = 0;
  for (const BrandProduct& p : brand.products) {
    // A product lands in one count at most: without its file it is missing, whatever its design_v
    // says.
    if (!designed(*folder, p.image)) {
      ++missing;
    } else if (merch && p.design_v < 2) {
      ++old;
    }
  }
  for (const SiteSection& s : load.site.sections) {
    if (s.type != "products") continue;
    // Adds 1 for an item whose link is empty or the bare "#". These are the items of the site's
    // products sections, not the brand's product list, so the two counts can differ.
    for (const SiteItem& it : s.items) unlinked += it.link.empty() || it.link == "#";
  }
  const std::string notebook =
      readRegularFileSized(*folder + "/NOTEBOOK.md", 0, kGrowingFileLimit).value_or("");
  const LedgerTotals money = ledgerTotals(0);
  const double profit = money.income - money.costs;
  const int products = static_cast<int>(brand.products.size());

  int score = 0;
  std::vector<std::string> working, fixes;
  // Passing adds the points and a line under Working; failing adds only a fix. The points over all
  // calls sum to 100 (three of 15, four of 10, three of 5), so a new check needs the others
  // rebalanced. The order of calls is the priority order shown in the report.
  auto check = [&](bool pass, int points, std::string good, std::string fix) {
    if (pass) {
      score += points;
      working.push_back(std::move(good));
    } else {
      fixes.push_back(std::move(fix));
    }
  };
  check(products >= 6, 15, fmt::format("catalog has {} products", products),
        fmt::format("catalog is small ({}) → grow_catalog", products));
  check(missing == 0, 15, "every product has a design",
        fmt::format("{} product(s) missing designs → grow_catalog count 0", missing));
  // Kept out of check because it costs no points: a brand can score 100 and still have this item
  // open.
  if (old > 0) {
    fixes.push_back(fmt::format(
        "{} product design(s) from the old pipeline (garment drawn into the art) → being redrawn",
        old));
  }
  check(unlinked == 0, 15, "every product has a checkout link",
        fmt::format("{} product(s) have no checkout link → owner connects a store "
                    "(Shopify/Stripe) and tells Tavrin the links; then connect_sales tracks "
                    "sales automatically",
                    unlinked));
  check(hasFile(*folder, "PRICING.md"), 10, "pricing & margins worked out",
        "no pricing plan → pricing_plan");
  check(hasMarketing(*folder), 10, "content plan written", "no content plan → content_pack");
  check(hasFile(*folder, "CUSTOMERS.md"), 10, "customer list & outreach drafted",
        "no customer plan → find_customers");
  check(hasFile(*folder, "ADS.md"), 5, "ad tests planned", "no ad plan → ad_campaign");
  check(hasFile(*folder, "PITCH.md"), 5, "funding pack ready", "no funding pack → investor_pitch");
  // The match is case sensitive and relies on the wording of the publish note: a line with
  // "published" in lower case does not count.
  check(notebook.find("Published") != std::string::npos, 10, "site has been published",
        "site not published yet → publish_site (asks you)");
  check(money.income > 0, 5, fmt::format("real revenue recorded: ${:.2f}", money.income),
        "no sales recorded yet — tell Tavrin when you make a sale so profit reports are real");

  std::string autofix;
  // Redrawing is the default; only the value false turns it off, so "no" or a left-out argument
  // still draws.
  if ((missing > 0 || old > 0) && imagesReady() && args.str("autofix") != "false") {
    ToolOutcome fixed = runGrowCatalog(
        ctx, Args(Json{{"project", fs::path(*folder).filename().string()}, {"count", 0}}), tools);
    // A failed redraw does not fail the review; it merely leaves out the auto-fix line.
    if (fixed.ok) autofix = "Auto-fixed: " + std::string(firstLine(fixed.text));
  }

  std::string md = fmt::format(
      "# {} — business review ({})\n\n**Health score: {}/100** · revenue ${:.2f} · costs ${:.2f} "
      "· profit ${:.2f}\n\n## Working\n",
      brand.brand_name, noteTime(missionNow()), score, money.income, money.costs, profit);
  for (const std::string& w : working) md += "- ✅ " + w + "\n";
  md += "\n## Next fixes (priority order)\n";
  for (const std::string& f : fixes) md += "- ⬜ " + f + "\n";
  if (!autofix.empty()) md += "\n" + autofix + "\n";
  const std::string path = *folder + "/REVIEW.md";
  // Written before the note and the history line, so a review that could not be saved is not
  // recorded in either. Each run replaces the previous report.
  if (auto w = writeFileAtomic(path, md, 0644); !w) return fail("error: " + w.error().message());
  appendNote(*folder, fmt::format("Review: health {}/100; {} open items.", score, fixes.size()));
  appendHistory(
      fmt::format("{} review: health {}/100 · {} products · revenue ${:.2f} · profit "
                  "${:.2f}.",
                  brand.brand_name, score, products, money.income, profit));
  // With nothing left to fix the join is empty and the reply reads "Open: .", which the test
  // expects as is.
  std::string reply = fmt::format("Business health {}/100. Open: {}.", score,
                                  fmt::to_string(fmt::join(fixes, "; ")));
  if (!autofix.empty()) reply += " " + autofix;
  reply += "\n📎 " + path;
  return ToolOutcome{.text = std::move(reply), .ok = true};
}

}  // namespace tavrin
