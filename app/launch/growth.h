// The growth moves on a launched brand's store: grow_catalog (new products, missing and outdated
// designs, the store rebuilt), content_pack (a week of posts), pricing_plan (profit per sale in
// code) and publish_site (Netlify or a quick tunnel); and the further moves find_customers,
// ad_campaign, investor_pitch (documents from researched, honest numbers), improve_site and
// business_review.
// Each runs in its caller's task and takes no lock of its own beyond the brand record's.
// Thread-safe.
#pragma once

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

// The mean profit per sale in dollars over the products with a price above 0 (numberPattern):
// price - cost - (2.9% + $0.30). The cost is unit_cost's number, or for a merch brand (business
// type empty or "merch") or when unit_cost has no number the pricing plan's estimate of base and
// shipping (productCost), so both tell the same profit. 0 when no product counts.
double avgProfit(const BrandFile& brand);

}  // namespace tavrin
