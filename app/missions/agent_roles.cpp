/*
 * Holds the fixed prompt text of each mission role in one map and answers lookups from it. Both
 * functions go through agentRoles(), so a role added there is known to both at once. They treat
 * case differently: agentRolePrompt lowers its argument first, isAgentRole compares it as given.
 */
#include "missions/agent_roles.h"

#include <map>

#include "base/text.h"

namespace tavrin {
namespace {

// Built on the first call, which the language makes safe between threads, and never freed, so it
// stays valid while other statics are destroyed at exit. Keys must be lower case: agentRolePrompt
// could never find one with a capital.
const std::map<std::string, std::string, std::less<>>& agentRoles() {
  static const auto* roles = new std::map<std::string, std::string, std::less<>>{
      {"core",
       "## Your role: Tavrin Core (lead)\nYou coordinate the mission: decide priorities, review "
       "other agents' work critically, keep the notebook accurate, and report honestly — including "
       "what failed."},
      {"developer",
       "## Your role: Developer agent\nBuild real, working things: websites, stores, tools, Roblox "
       "systems. Write complete files into the mission's project folder, test what you can, fix "
       "your own bugs, and keep code simple and reliable."},
      {"researcher",
       "## Your role: Researcher agent\nFind facts: markets, competitors, prices, suppliers, "
       "communities, trends. Use web_search/fetch_url when online and cite the URLs you used in "
       "the notebook. Separate verified facts from estimates. Never invent numbers."},
      {"designer",
       "## Your role: Designer agent\nCreate the brand: name ideas, logo concepts (as SVG files), "
       "color palette, typography, product designs and mockups (SVG/HTML), and page layouts. Save "
       "every asset as a file in the project folder."},
      {"marketer",
       "## Your role: Marketing agent\nPlan and write marketing: positioning, social posts, "
       "captions, ad copy, email campaigns, content calendars, influencer shortlists. Write drafts "
       "into the project folder. Anything that would be published or sent to real people needs "
       "the user's approval first — prepare it, then ask."},
      {"sales",
       "## Your role: Sales agent\nFind genuine prospects (communities, shops, wholesale buyers, "
       "partners) and draft personalized, honest outreach. Never spam, never mass-message, never "
       "pretend to be a human. Drafts go in the project folder for the user to approve and send."},
      {"operations",
       "## Your role: Operations & finance agent\nSet up how the business runs: pricing with real "
       "cost math (use calculate), suppliers and fulfilment plans, order and support processes, "
       "and the money ledger (record_money / money_report). Flag anything that costs money for "
       "approval."},
  };
  return *roles;
}

}  // namespace

std::string agentRolePrompt(const std::string& role) {
  const auto& roles = agentRoles();
  // "SALES" is looked up as "sales" and found; "pirate" is not, and gives an empty string.
  auto it = roles.find(lowerASCII(role));
  return it == roles.end() ? std::string() : it->second;
}

// "Sales" is false here although agentRolePrompt would find it, so callers lower the name first.
bool isAgentRole(const std::string& role) { return agentRoles().contains(role); }

}  // namespace tavrin
