// The task runner: does one task of a running mission per call of the mission worker. A task is
// an agent task (a turn of the conversation loop in a chat of its own, with the task's role, the
// business edition and the mission brief) or a tool move (one tool of the tool table called with
// the task's stored arguments). Moves whose risk needs the owner's consent wait for an answer in
// the approvals inbox on a task of their own while the mission goes on.
// Every write loads the mission again (updateMission) and changes only the task at hand and the
// mission's `fails` and `next_at`; a task no longer there drops its result. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "missions/mission.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

inline constexpr size_t kTaskResultMax = 4000;

// Runs the mission's first "todo" or "doing" task. Runs on the mission worker only.
void runNextTask(const Mission& m);

// Files an approval request for the tool call in the inbox under an approval-only turn (source
// "mission", no chat) and waits for the owner (at most missionPace().approvalLimit). True for
// "allow", "once", "chat" or "always".
bool askApproval(const Mission& m, const ToolDef& tool, const Args& args, std::string_view title);

// Ends every approval the mission's moves wait for as declined: each leaves the inbox, and its
// task finishes as declined (dropped when the mission is gone). For a mission being deleted.
void declineMissionApprovals(std::string_view missionID);

// The approval task of a waiting move: asks, runs the tool when approved (not preemptible), and
// finishes the task. Does not touch `fails` or `next_at`.
void awaitApproval(const std::string& missionID, const std::string& taskID, const ToolDef& tool,
                   const Args& args, const std::string& title);

// True when the owner was asked about this mission's task in the last 24 hours; otherwise notes
// now and returns false. In memory only.
bool askedRecently(std::string_view missionID, std::string_view title);

// Tests: forget who was asked; waitApprovalTasksForTest waits until no approval task runs.
void resetRunnerForTest();
void waitApprovalTasksForTest();

}  // namespace tavrin
