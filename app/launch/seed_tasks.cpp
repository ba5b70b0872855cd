#include "launch/seed_tasks.h"

#include "missions/move_tasks.h"
#include "tools/tool_names.h"

namespace tavrin {

std::vector<MTask> seedTasks(std::string_view project) {
  return {
      mkMove(project, 1, "operations", "Price for profit", tool_name::kPricingPlan, 0),
      mkMove(project, 1, "marketer", "Write the launch content", tool_name::kContentPack, 0),
      mkMove(project, 1, "marketer", "Find customers & draft outreach", tool_name::kFindCustomers,
             0),
      mkMove(project, 1, "designer", "Expand the collection", tool_name::kGrowCatalog, 3),
      mkMove(project, 1, "developer", "Put the store online (asks you first)",
             tool_name::kPublishSite, 0),
  };
}

}  // namespace tavrin
