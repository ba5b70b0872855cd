/*
 * Checks the role lookups: each role's heading, one prompt in full, unknown names, and the
 * difference in case handling between the two functions.
 */
#include "missions/agent_roles.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

TEST(AgentRoles, PromptsByRoleInAnyCase) {
  // "Marketer" and "SALES" are spelled with capitals on purpose, to cover the lowering in
  // agentRolePrompt.
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"core", "## Your role: Tavrin Core (lead)\n"},
      {"developer", "## Your role: Developer agent\n"},
      {"researcher", "## Your role: Researcher agent\n"},
      {"designer", "## Your role: Designer agent\n"},
      {"Marketer", "## Your role: Marketing agent\n"},
      {"SALES", "## Your role: Sales agent\n"},
      {"operations", "## Your role: Operations & finance agent\n"},
  };
  for (const auto& [role, head] : heads) {
    EXPECT_TRUE(agentRolePrompt(role).starts_with(head)) << role;
  }
  // One whole prompt is compared, since the headings alone would not notice a change in the body.
  EXPECT_EQ(agentRolePrompt("marketer"),
            "## Your role: Marketing agent\nPlan and write marketing: positioning, social posts, "
            "captions, ad copy, email campaigns, content calendars, influencer shortlists. Write "
            "drafts into the project folder. Anything that would be published or sent to real "
            "people needs the user's approval first — prepare it, then ask.");
  EXPECT_EQ(agentRolePrompt("pirate"), "");
  EXPECT_EQ(agentRolePrompt(""), "");
  EXPECT_TRUE(isAgentRole("sales"));
  // The exact-case rule: the same spelling would still get a prompt from agentRolePrompt.
  EXPECT_FALSE(isAgentRole("Sales"));
}

}  // namespace
}  // namespace tavrin
