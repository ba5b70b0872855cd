// Texting the owner: background work (missions, the approvals inbox, the crash watchdog) tells the
// owner what happened through one hook, which the program points at the phone channels.
// Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace tavrin {

// How the owner is texted (set by the program). Null: nobody is texted.
void setOwnerTextHook(std::function<void(std::string)> hook);
// Texts the owner through that hook (returns at once); nothing without one.
void textOwner(std::string text);

}  // namespace tavrin
