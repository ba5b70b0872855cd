/*
 * Hands a text to the ownerText hook, dropping it when none is set.
 */
#include "agent/request/owner_text.h"

#include <utility>

#include "agent/agent_hooks.h"

namespace tavrin {

void textOwner(std::string text) {
  if (const auto hook = agentHooks().ownerText) hook(std::move(text));
}

}  // namespace tavrin
