// The setup runner: one job takes the PC from nothing to a running local model. It installs a
// model-server build for the graphics card (falling back to simpler builds), downloads the model
// and, with vision on, its projector, marks setup done and starts the model server. It reports
// through setupProgress() (stages "engine", "model", "vision", "loading", "done"), a "setup" event
// every second while it runs, and the log; at most one job runs at a time, and it can be cancelled.
//
//   startSetup(SetupRequest{.model_id = "mini"});   // returns at once
//   cancelSetup();                                  // the step under way fails: "context canceled"
//
// Thread-safe. The setup lock guards only the running job's cancel function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/task_group.h"

namespace tavrin {

// The whole job for the catalog model `id`; returns when it has ended. Does nothing when a job is
// already running. Every outcome is reported through setupProgress(): "done" with running false;
// a failure with error set ("unknown model \"x\"", the install, download or start error, the
// context's error after cancelSetup) and running false; a crash with error "internal error: ...".
// setup_done and model_id are stored before the model server starts.
// The job also ends (as cancelSetup) when `parent` ends.
void runSetup(const std::string& id, const Context& parent = Context());

// What the page sends to start setup.
struct SetupRequest {
  std::string model_id;        // empty: the recommended model
  std::optional<bool> vision;  // stored when given
  std::string user_name;       // stored trimmed when not blank
};

// The members model_id, vision and user_name of `body` (any other value reads as empty).
SetupRequest setupRequestFrom(const Json& body);

// Picks the model (the recommendation for the cached hardware probe when none is given), pins the
// choice for a catalog model, stores vision and user_name, and starts runSetup in a task of its
// own. Returns at once; a start while a job runs changes the settings but starts nothing.
void startSetup(const SetupRequest& req);

// Runs runSetup(id) in setupTasks(); does nothing after shutdown.
void startSetupJob(const std::string& id);

// The owner of the setup jobs started in the background; shutdown closes it, which cancels the
// job under way and waits for it.
TaskGroup& setupTasks();

// Cancels the running job, if any.
void cancelSetup();

// True from the moment a job takes the setup lock until its clean-up has ended.
bool setupJobActive();

// Tests: runs `hook` with each stage as the job enters it (null: none); a hook that throws stands
// for a crash inside the job.
void setSetupStageHookForTest(std::function<void(std::string_view)> hook);

}  // namespace tavrin
