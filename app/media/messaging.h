// Phone channels: notices to the owner and the channel tasks. Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// Starts the phone-channel tasks and returns at once. Start-up calls it once.
void startMessaging();

// Returns at once; a background task sends `text` over every connected phone channel and drops
// the outcome. Nothing is sent when no channel is connected.
void notifyAsync(std::string text);

}  // namespace tavrin
