// The growth moves on a launched brand's store: grow_catalog (new products, missing and outdated
// designs, the store rebuilt), content_pack (a week of posts), pricing_plan (profit per sale in
// code) and publish_site (Netlify or a quick tunnel); and the further moves find_customers,
// ad_campaign, investor_pitch (documents from researched, honest numbers), improve_site and
// business_review.
// Each runs in its caller's task and takes no lock of its own beyond the brand record's.
// Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "launch/image_seam.h"
#include "tools/tool.h"

namespace tavrin {

struct BrandFile;

// grow_catalog, content_pack, pricing_plan, publish_site, in this order.
std::vector<ToolDef> growthTools(const LaunchImageTools& tools = launchImageTools());

// find_customers, ad_campaign, investor_pitch, improve_site, business_review, in this order; all
// of risk "memory".
std::vector<ToolDef> moreGrowthTools(const LaunchImageTools& tools = launchImageTools());

// The run functions. None returns an error value: failures are a reply text with ok false. The
// moves that draw (grow_catalog, and business_review through it) draw with `tools`.
ToolOutcome runGrowCatalog(const Context& ctx, const Args& args,
                           const LaunchImageTools& tools = launchImageTools());
ToolOutcome runContentPack(const Context& ctx, const Args& args);
ToolOutcome runPricingPlan(const Context& ctx, const Args& args);
ToolOutcome runPublishSite(const Context& ctx, const Args& args);
ToolOutcome runImproveSite(const Context& ctx, const Args& args);
ToolOutcome runBusinessReview(const Context& ctx, const Args& args,
                              const LaunchImageTools& tools = launchImageTools());
ToolOutcome runFindCustomers(const Context& ctx, const Args& args);
ToolOutcome runAdCampaign(const Context& ctx, const Args& args);
ToolOutcome runInvestorPitch(const Context& ctx, const Args& args);

// The pricing plan's estimate for a product printed on demand: the kind shown, the base cost and
// the shipping in dollars, from the first row of the cost table one of whose words (or that word
// with "s") is a whole word of the lower-cased name and description; a t-shirt when none is.
struct ProductCost {
  std::string_view kind;
  double base = 0;
  double shipping = 0;
};
ProductCost productCost(std::string_view name, std::string_view description);

// The mean profit per sale in dollars over the products with a price above 0 (numberPattern):
// price - cost - (2.9% + $0.30). The cost is unit_cost's number, estimated from the product's
// name and description (hood 37, sticker 5, poster 16, else 18.25) for a merch brand (business
// type empty or "merch") or when unit_cost has no number. 0 when no product counts.
double avgProfit(const BrandFile& brand);

}  // namespace tavrin
