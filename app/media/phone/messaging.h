// The folder media/phone/ holds the phone channels, what users call "phone": Telegram, Discord,
// SMS and ntfy. Their settings (phone_settings.h), sending (phone_send.h), reading and the daily
// report (phone_poll.h), the owner's texts and their answers (phone_inbound.h), the setup card
// (phone_setup.h), the routes (phone_routes.cpp) and, here, the tasks and the notices.
//
// Phone channels: notices to the owner and the channel tasks. Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// Starts the Telegram long poll, the Discord/SMS/ntfy poll and the daily report task, and returns
// at once. Start-up calls it once; the tasks run until the process ends.
void startMessaging();

// Returns at once; a background task sends `text` over every connected phone channel and drops
// the outcome (failures are logged). Nothing is sent when no channel is connected.
void notifyAsync(std::string text);

}  // namespace tavrin
