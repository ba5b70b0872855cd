// find_customers, ad_campaign and investor_pitch: documents for reaching buyers, testing paid ads
// and asking for money, each from one structured model answer. Links in them come only from the
// web research (research.h); every amount worked out here comes from the brand or the ledger.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "agent/upkeep/llm_json.h"
#include "base/unicode_text.h"
#include "launch/brand.h"
#include "launch/growth.h"
#include "launch/product_cost.h"
#include "launch/research.h"
#include "launch/schema.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/books/notebook.h"
#include "platform/fs.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

// Each of the three moves follows one path: openProject finds the folder and loads the brand, the
// brand goes into a prompt, llmJSON fills a schema, and the answer is laid out as Markdown. The
// document is saved before the notebook line is added, so a move that fails at the model or at the
// save adds no note. The customer and funding moves first look things up on the web; the text
// found goes into the prompt and the links found decide which URLs are printed. avgProfit supplies
// the ad plan's figures, and moreGrowthTools wraps the run functions as tool definitions.
constexpr int64_t kCustomerTokens = 3000, kAdTokens = 2200, kPitchTokens = 2500;

ToolOutcome failed(std::string text) { return ToolOutcome{.text = std::move(text), .ok = false}; }
ToolOutcome done(std::string text) { return ToolOutcome{.text = std::move(text), .ok = true}; }

// "Dec 13": today's local date as the documents' headings write it.
std::string today() {
  // The cut starts at the last space, so the space inside the date survives and only the time
  // goes. noteTime must keep a space before the time for this to work. The local zone picks the
  // day: 03:00 UTC on Dec 4 is still "Dec 3" in New York.
  std::string t = noteTime(missionNow());  // "Dec 13 18:30"
  t.erase(t.rfind(' '));
  return t;
}

// The string members of list member `key`; other entries are skipped.
std::vector<std::string> texts(const Json& obj, const char* key) {
  std::vector<std::string> out;
  // A key that is absent or not a list gives an empty result rather than an error, so the document
  // keeps its heading with nothing below it.
  if (const Json* list = member(obj, key); list && list->is_array()) {
    for (const Json& x : *list) {
      if (x.is_string()) out.push_back(x.get<std::string>());
    }
  }
  return out;
}

// The text members `keys` of every object in list member `key`, in order.
std::vector<std::vector<std::string>> rows(const Json& obj, const char* key,
                                           std::initializer_list<const char*> keys) {
  std::vector<std::vector<std::string>> out;
  forEachObject(obj, key, [&](const Json& x) {
    std::vector<std::string> row;
    // Pushes one cell per key whatever the object holds, so a row is as long as the key list and
    // callers read it by position. The order of the keys at the call therefore fixes the indexes
    // used in the format calls: reorder one and the other must follow.
    for (const char* k : keys) {
      std::string v;
      readString(x, k, v);
      row.push_back(std::move(v));
    }
    out.push_back(std::move(row));
  });
  return out;
}

// `name` as a Markdown link when the research returned `url`, else bare.
std::string named(const std::string& name, const std::string& url,
                  const std::set<std::string>& links) {
  // The prompt also tells the model to use researched URLs only, but this check is what holds it
  // to that in the document. The entry itself is kept when its URL is refused; only the link is
  // dropped. The address printed is the one realLink returns, not the model's own spelling, which
  // may carry spaces.
  const std::string link = realLink(url, links);
  return link.empty() ? name : fmt::format("[{}]({})", name, link);
}

std::string replaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The project's folder and brand record, or the move's refusal (projectPath's or loadBrand's
// error).
struct Project {
  std::string folder;
  BrandFile brand;
};
std::expected<Project, ToolOutcome> openProject(const Args& args) {
  // The folder is resolved first because loadBrand reads from it. Each of the two failures comes
  // back as a finished reply, so the moves can return it unchanged.
  auto folder = projectPath(args.str("project"));
  if (!folder) return std::unexpected(failed("error: " + folder.error().message()));
  BrandLoad load = loadBrand(*folder);
  // The error must be tested before the brand is moved out below, since brandRefusal words its
  // reply from the whole load result.
  if (load.error) return std::unexpected(brandRefusal(load));
  return Project{.folder = *folder, .brand = std::move(load.brand)};
}

// Spaces alone count as empty, so an idea of "  " does not end up as a search subject.
bool blank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace

// Returns the unrounded mean; callers round when they print. It can be negative: a $15 digital
// product without a cost number, estimated at $18.25, gives 15 - 18.25 - 0.735 = -3.985.
double avgProfit(const BrandFile& brand) {
  // Decides once for the whole brand whether unit_cost is ignored. The match is exact, so any
  // other non-empty type uses its own costs where they hold a number.
  const bool estimate = brand.business_type.empty() || brand.business_type == "merch";
  double sum = 0;
  int counted = 0;
  for (const BrandProduct& p : brand.products) {
    // The price is free text: "$52/mo" counts as 52 and "$1,299" as 1299, while "Free" or "ask us"
    // has no number and becomes 0, which the next line skips.
    const double price = numberPattern(p.price).value_or(0);
    // Written as a negated comparison so that a NaN is skipped too, as it would fail price <= 0.
    // Infinity passes the first test and needs the second; either one would spoil the sum for all
    // products.
    if (!(price > 0) || !std::isfinite(price)) continue;
    std::optional<double> cost = estimate ? std::nullopt : numberPattern(p.unit_cost);
    // A cost that overflowed to infinity is treated like a missing one and falls through to the
    // estimate.
    if (cost && !std::isfinite(*cost)) cost.reset();
    if (!cost) {
      // Merch is printed on demand: the kind of product, not unit_cost, says what it costs, as
      // the pricing plan reckons it.
      const ProductCost estimate = productCost(p.name, p.description);
      // For the merch hoodie at $52 base and shipping come to $37 together, even when its
      // unit_cost says $20.
      cost = estimate.base + estimate.shipping;
    }
    // The card fee is taken from the full price: for $52 it is 1.508 + 0.30 = 1.808, so the hoodie
    // leaves 52 - 37 - 1.808 = 13.192.
    sum += price - *cost - (price * 0.029 + 0.30);
    ++counted;
  }
  // Skipped products are left out of the divisor as well as the sum, so a free item does not pull
  // the mean down. The test for zero avoids dividing by it when nothing is priced.
  return counted == 0 ? 0 : sum / counted;
}

// Nothing is written until the model has answered, so a refused project or a failed answer leaves
// an earlier CUSTOMERS.md as it was.
ToolOutcome runFindCustomers(const Context& ctx, const Args& args) {
  auto opened = openProject(args);
  if (!opened) return opened.error();
  const Project& pr = *opened;
  const BrandFile& b = pr.brand;
  // Falls back from the idea to the tagline and then to an empty string. With both blank the three
  // queries built from it start with a space and search for the general words alone.
  const std::string subject = !blank(b.idea) ? b.idea : !blank(b.tagline) ? b.tagline : "";
  const WebResearch research =
      webLookup(ctx, {b.audience + " community subreddit", subject + " discord server community",
                      subject + " instagram tiktok creators collab",
                      subject + " online stores marketplaces sell"});
  // The first argument lists the required members and the second gives a shape to those that are
  // lists; the two templates appear in the first only and are read as text below. leanN takes the
  // lean value first, so places asks for 6 to 8 entries in lean mode and 6 to 15 otherwise.
  const Json schema = objectSchema(
      {"segments", "places", "collabs", "dm_template", "email_template", "first_week"},
      {{"segments",
        listSchema(objectSchema({"name", "who", "why_they_buy", "message_angle"}), 3, 4)},
       {"places",
        listSchema(objectSchema({"name", "url", "type", "how_to_approach"}), 6, leanN(8, 15))},
       {"collabs", listSchema(objectSchema({"who", "url", "pitch"}), 3, leanN(4, 8))},
       {"first_week", listSchema(stringSchema(), 5, 7)}});
  const std::string user = fmt::format(
      "Brand: {} — {}\nAudience: {}\nIdea: {}\n\nWeb research (may be empty if offline — ONLY "
      "use URLs that appear here, otherwise leave url empty):\n{}\n\nBuild a customer-finding "
      "plan: segments, specific places where these buyers hang out (communities, subreddits, "
      "Discord servers, hashtags, marketplaces, local shops/events), creators to collab with, a "
      "respectful DM and email template (personal, no spam, follow each community's rules), and a "
      "7-day outreach schedule.",
      b.brand_name, b.tagline, b.audience, b.idea, research.text);
  Json answer;
  auto r = llmJSON(ctx,
                   "You are a growth marketer who finds a brand's first 100 customers through "
                   "genuine community engagement — never spam, never fake.",
                   user, schema, kCustomerTokens, answer);
  // The research result is gone after this return too; a retry of the move searches again.
  if (!r) return failed("Couldn't build the customer plan: " + r.error().message());

  const auto segments = rows(answer, "segments", {"name", "who", "why_they_buy", "message_angle"});
  const auto places = rows(answer, "places", {"name", "url", "type", "how_to_approach"});
  const auto collabs = rows(answer, "collabs", {"who", "url", "pitch"});
  std::string dm, email;
  readString(answer, "dm_template", dm);
  readString(answer, "email_template", email);
  std::string md = fmt::format(
      "# {} — customers & outreach ({})\n\nDrafts only — Tavrin asks before contacting anyone. "
      "Follow each community's self-promo rules.\n\n## Who buys\n",
      b.brand_name, today());
  for (const auto& s : segments) {
    md += fmt::format("- **{}** — {}. Why: {}. Angle: {}\n", s[0], s[1], s[2], s[3]);
  }
  md += "\n## Where to find them\n| Place | Type | How to approach |\n|---|---|---|\n";
  for (const auto& p : places) {
    // A pipe inside the last column would start a new table cell, so "Share art | ask first" is
    // written as "Share art / ask first".
    md += fmt::format("| {} | {} | {} |\n", named(p[0], p[1], research.links), p[2],
                      replaceAll(p[3], '|', '/'));
  }
  md += "\n## Collab targets\n";
  for (const auto& c : collabs) {
    md += fmt::format("- {} — {}\n", named(c[0], c[1], research.links), c[2]);
  }
  md += fmt::format("\n## DM template\n{}\n\n## Email template\n{}\n\n## 7-day outreach plan\n", dm,
                    email);
  int step = 0;
  // Numbers count the strings kept, not the positions in the answer: of "Join", 7, "Post" the plan
  // shows steps 1 and 2.
  for (const std::string& s : texts(answer, "first_week")) md += fmt::format("{}. {}\n", ++step, s);
  // An empty research text stands for the offline case. The templates and places are still written
  // then, but without links, and this footnote tells the reader why.
  if (research.text.empty()) {
    md +=
        "\n_(Offline: no live research this time — links will be added when the PC is "
        "online.)_\n";
  }
  const std::string path = pr.folder + "/CUSTOMERS.md";
  // The save comes before the note so that the notebook never lists a document that could not be
  // written. The write replaces the plan of an earlier run.
  if (auto w = writeFileAtomic(path, md, 0644); !w) return failed("error: " + w.error().message());
  appendNote(pr.folder, fmt::format("Customers: {} places, {} collab targets, outreach templates "
                                    "(CUSTOMERS.md).",
                                    places.size(), collabs.size()));
  return done(fmt::format(
      "Customer plan: {} segments, {} places to find buyers, {} collab targets, DM/email "
      "templates and a 7-day outreach schedule.\n📎 {}",
      segments.size(), places.size(), collabs.size(), path));
}

ToolOutcome runAdCampaign(const Context& ctx, const Args& args) {
  auto opened = openProject(args);
  if (!opened) return opened.error();
  const Project& pr = *opened;
  const BrandFile& b = pr.brand;
  // Taken from the brand's prices in code and not passed to the model, so the budget figures below
  // cannot be changed by its answer.
  const double profit = avgProfit(b);
  std::vector<std::string> products;
  // Passes the price as the owner wrote it, so "Tee Free" reaches the model even though avgProfit
  // skips that product.
  for (const BrandProduct& p : b.products) products.push_back(p.name + " " + p.price);
  Json ad =
      objectSchema({"platform", "concept", "hook", "primary_text", "headline", "visual", "product"},
                   {{"platform",
                     {{"type", "string"},
                      {"enum", {"TikTok", "Instagram", "Facebook", "Pinterest", "Reddit"}}}}});
  // Lean mode gives 3 as both bounds and so asks for exactly three ads; otherwise the range is 4
  // to 6.
  const Json schema =
      objectSchema({"ads", "targeting"}, {{"ads", listSchema(ad, leanN(3, 4), leanN(3, 6))},
                                          {"targeting", listSchema(stringSchema(), 3, 6)}});
  const std::string user = fmt::format(
      "Brand: {} — {}\nAudience: {}\nProducts: {}\nWrite paid ad concepts that feel native "
      "(UGC-style hooks, clear offer), plus interest/audience targeting ideas. Honest claims only.",
      b.brand_name, b.tagline, b.audience, fmt::to_string(fmt::join(products, ", ")));
  Json answer;
  auto r = llmJSON(ctx, "You are a performance marketer for small DTC brands with tiny budgets.",
                   user, schema, kAdTokens, answer);
  if (!r) return failed("Couldn't write the ad plan: " + r.error().message());

  std::string md = fmt::format(
      "# {} — ad test plan ({})\n\nNothing runs without your approval — ads cost money.\n\n## The "
      "math (computed)\n",
      b.brand_name, today());
  // Without a profit there is no break-even to state, and the limits below would come out as zero
  // or less, so only the heading stays. The notebook line and the reply still print the figure.
  if (profit > 0) {
    md += fmt::format(
        "- Average profit per sale ≈ **${:.2f}** → break-even cost per purchase (CPA) = "
        "**${:.2f}**\n",
        profit, profit);
    // With a profit of 13.192 the kill limit is 1.5 times that, 19.788, rounded up to $20, and the
    // scaling limit is 0.8 times it, $10.55. Both use the unrounded mean, not the $13.19 shown
    // above.
    md += fmt::format(
        "- Test budget: **$5/day for 5 days per ad ($25)**. Kill an ad if it spends ${:.0f} with "
        "no sale. Scale an ad 20%/day while CPA < ${:.2f}.\n",
        std::ceil(1.5 * profit), 0.8 * profit);
  }
  md += "\n## Targeting ideas\n";
  for (const std::string& t : texts(answer, "targeting")) md += "- " + t + "\n";
  md += "\n## Ad concepts\n";
  const auto ads =
      rows(answer, "ads",
           {"platform", "concept", "product", "hook", "primary_text", "headline", "visual"});
  int n = 0;
  for (const auto& a : ads) {
    md += fmt::format(
        "\n### {}. {} — {} ({})\n**Hook (first 2s):** {}\n\n**Text:** {}\n\n**Headline:** "
        "{}\n\n_Visual:_ {}\n",
        ++n, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  }
  md +=
      "\n**Tip:** post the same concepts organically first (free); boost only the posts that "
      "already get saves/shares.\n";
  const std::string path = pr.folder + "/ADS.md";
  if (auto w = writeFileAtomic(path, md, 0644); !w) return failed("error: " + w.error().message());
  appendNote(pr.folder, fmt::format("Ads: {} concepts, break-even CPA ≈ ${:.2f} (ADS.md).",
                                    ads.size(), profit));
  return done(fmt::format(
      "Ad test plan: {} concepts with targeting; break-even cost per sale ≈ ${:.2f}. Nothing "
      "spends money without approval.\n📎 {}",
      ads.size(), profit, path));
}

ToolOutcome runInvestorPitch(const Context& ctx, const Args& args) {
  auto opened = openProject(args);
  if (!opened) return opened.error();
  const Project& pr = *opened;
  const BrandFile& b = pr.brand;
  // The amounts go both into the prompt and straight into the document, so the printed figures are
  // the ledger's even if the model's text strays from them. Refunds are counted in costs and do
  // not lower income.
  const LedgerTotals money = ledgerTotals(0);
  // Uses the idea as it stands, with no fallback to the tagline; the other two queries do not
  // depend on the brand.
  const WebResearch research = webLookup(
      ctx, {"small business grants for " + b.idea, "crowdfunding apparel brand launch tips",
            "angel investors consumer apparel startups"});
  const Json schema =
      objectSchema({"one_liner", "problem", "solution", "market", "model", "traction_plan", "ask",
                    "use_of_funds", "slides", "funding_options"},
                   {{"slides", listSchema(stringSchema(), leanN(6, 8), leanN(8, 12))},
                    {"funding_options", listSchema(objectSchema({"name", "fit", "url"}), 3, 6)}});
  const std::string user = fmt::format(
      "Brand: {} — {}\nAudience: {}\nIdea: {}\nReal numbers so far: revenue ${:.2f}, costs "
      "${:.2f} (don't invent traction — if zero, pitch the plan honestly).\nResearch (only use "
      "URLs that appear here):\n{}\nWrite an honest investor/funding one-pager, a pitch deck "
      "outline, a sensible small ask, and the funding options that actually fit an early brand "
      "this size (bootstrapping, pre-orders/crowdfunding, grants, angels, revenue-based "
      "financing).",
      b.brand_name, b.tagline, b.audience, b.idea, money.income, money.costs, research.text);
  Json answer;
  auto r = llmJSON(ctx,
                   "You are a startup advisor. Be honest and practical; most early merch brands "
                   "should bootstrap or pre-sell before raising.",
                   user, schema, kPitchTokens, answer);
  if (!r) return failed("Couldn't write the pitch: " + r.error().message());

  std::array<std::string, 8> f;
  const std::array<const char*, 8> keys = {"one_liner", "problem",     "solution",
                                           "market",    "model",       "traction_plan",
                                           "ask",       "use_of_funds"};
  // f and keys run in parallel, and the format call below refers to f by number: f[6] is the ask
  // and f[7] the use of funds, placed after the two ledger amounts. A key added or moved here
  // shifts those numbers.
  for (size_t i = 0; i < keys.size(); ++i) readString(answer, keys[i], f[i]);
  std::string md = fmt::format(
      "# {} — investor & funding pack\n\n> {}\n\n**Problem:** {}\n\n**Solution:** {}\n\n"
      "**Market:** {}\n\n**Business model:** {}\n\n**Traction plan:** {}\n\n**Real numbers:** "
      "revenue ${:.2f} · costs ${:.2f}\n\n**The ask:** {}\n\n**Use of funds:** {}\n\n## Deck "
      "outline\n",
      b.brand_name, f[0], f[1], f[2], f[3], f[4], f[5], money.income, money.costs, f[6], f[7]);
  // Kept in a variable because the reply reports how many slides came back, which may differ from
  // the bounds asked for.
  const std::vector<std::string> slides = texts(answer, "slides");
  int n = 0;
  for (const std::string& s : slides) md += fmt::format("{}. {}\n", ++n, s);
  md += "\n## Funding options that fit\n";
  const auto options = rows(answer, "funding_options", {"name", "fit", "url"});
  for (const auto& o : options) {
    // The cells are name, fit, url, so the link comes from the third and the text from the second.
    md += fmt::format("- **{}** — {}\n", named(o[0], o[2], research.links), o[1]);
  }
  md +=
      "\nTavrin prepares everything; reaching out to investors or applying anywhere needs your "
      "approval.\n";
  const std::string path = pr.folder + "/PITCH.md";
  if (auto w = writeFileAtomic(path, md, 0644); !w) return failed("error: " + w.error().message());
  appendNote(pr.folder, "Funding: pitch one-pager, deck outline and funding options (PITCH.md).");
  return done(fmt::format(
      "Investor & funding pack ready: one-liner, deck outline ({} slides), ask and {} funding "
      "options that fit.\n📎 {}",
      slides.size(), options.size(), path));
}

std::vector<ToolDef> moreGrowthTools(const LaunchImageTools& tools) {
  auto params = [](bool focus) {
    Json props = {
        {"project",
         {{"type", "string"}, {"description", "Project folder name (from launch_business)"}}}};
    if (focus) props["focus"] = {{"type", "string"}, {"description", "Optional focus"}};
    // Only the project is required, also for the tool that offers a focus.
    return Json{{"type", "object"}, {"properties", props}, {"required", {"project"}}};
  };
  // Builds one entry with the risk and schema shared by all of these tools, so a row states just
  // its name, text, handler and whether it takes a focus.
  auto row = [&](const char* name, const char* desc, decltype(ToolDef::run) run,
                 bool focus = false) {
    return ToolDef{.name = name,
                   .desc = desc,
                   .params = params(focus),
                   .risk = "memory",
                   .run = std::move(run)};
  };
  return {
      row(tool_name::kFindCustomers,
          "Find a launched brand's customers: buyer segments, specific communities/places "
          "(researched online when possible), collab targets, DM/email templates and a 7-day "
          "outreach plan — drafts only.",
          runFindCustomers),
      row(tool_name::kAdCampaign,
          "Plan paid ads for a launched brand: ad concepts per platform, targeting, and a test "
          "budget with break-even math (nothing is spent without approval).",
          runAdCampaign),
      row(tool_name::kInvestorPitch,
          "Prepare an honest investor/funding pack for a launched brand: one-pager, deck outline, "
          "ask, and funding options that fit (grants, crowdfunding, angels…).",
          runInvestorPitch),
      row(tool_name::kImproveSite,
          "Improve a launched brand's website for conversion: sharper hero copy, new FAQ "
          "answers, a lookbook gallery, drop-alert CTA.",
          runImproveSite, true),
      // Also reads "autofix", which the model is not offered.
      row(tool_name::kBusinessReview,
          "The business checks itself: health score, what's working, prioritized fixes — and "
          "auto-fixes what it can (e.g. missing designs).",
          [tools](const Context& ctx, const Args& args) {
            // The handler holds its own copy of the image tools, since it runs after
            // moreGrowthTools has returned and must not depend on the caller's object.
            return runBusinessReview(ctx, args, tools);
          }),
  };
}

}  // namespace tavrin
