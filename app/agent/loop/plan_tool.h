// The plan tool: the model shows the user a live checklist of a multi-step task. The tool keeps
// no plan: the page draws the checklist from the arguments of the calls. Thread-safe.
#pragma once

#include <vector>

#include "tools/tool.h"

namespace tavrin {

// The one row update_plan (risk "read"), the last row of the tool table. Its run answers
// "Plan updated (<done>/<total> done). Next: <first step not done>" or, when every step is done
// (or there are none, or "steps" is not a list of {text, status} objects), "Plan complete
// (<done>/<total>). Give the user a crisp summary."; always ok.
std::vector<ToolDef> planTools();

}  // namespace tavrin
