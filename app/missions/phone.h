// The missions' way to the owner's phone: texting every connected channel and listing which are
// connected. The phone channels live above this area; the program sets the hooks once they exist.
// Unset, nothing is connected and a text fails with "no phone channel is set up yet".
// Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin {

struct PhoneHooks {
  // Texts every connected channel; the names of those that took it, or an error.
  std::function<Result<std::vector<std::string>>(const std::string& text)> notify;
  // The connected channel names in the order telegram, discord, sms, ntfy.
  std::function<std::vector<std::string>()> connected;
};

// Replaces the hooks: the program sets the media area's channels at initialisation; tests reset
// them with {}.
void setPhoneHooks(PhoneHooks hooks);

// Texts the owner's phone through the hook; without one: "no phone channel is set up yet".
[[nodiscard]] Result<std::vector<std::string>> notifyPhone(const std::string& text);

// The connected channels; empty without a hook.
std::vector<std::string> connectedPhones();

}  // namespace tavrin
