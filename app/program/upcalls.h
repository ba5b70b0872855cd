// The upcalls: what each lower folder reaches in the folders above it, one record per folder,
// filled by the program (programUpcalls, program/app.h) and set whole by initProgram.
#pragma once

#include "agent/agent_hooks.h"
#include "images/print/image_hooks.h"
#include "missions/phone.h"
#include "runtime/runtime_hooks.h"
#include "updates/updates.h"

namespace tavrin {

struct Upcalls {
  UpdateHooks updates;
  RuntimeHooks runtime;
  AgentHooks agent;
  PhoneHooks phone;
  ImageHooks images;
};

// Sets each folder's record from `up`.
void setUpcalls(Upcalls up);

}  // namespace tavrin
