// Reading the owner's messages and the daily report: the Telegram long poll, the ten-second poll
// of Discord, SMS and ntfy, and the once-a-minute report check. Each loop is one step function
// (tests call the steps) repeated by a thread that startMessaging starts. Only the owner is
// heard: the paired Telegram chat (before pairing only a pairing message), the Discord user_id,
// the owner's number, and ntfy messages without the program's own title. Each read mark is saved
// before its message is handled (ntfy's once the whole answer is read). Thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// One long poll of Telegram and the handling of what it brought (pairing at once, other messages
// in background tasks). Errors: no token is stored (kNotFound); the call failed.
[[nodiscard]] Result<void> pollTelegramOnce(const Context& ctx);

// One pass over Discord, SMS and ntfy within the pass's time limit; accepted messages are handled
// in background tasks.
void pollSlowOnce(const Context& ctx);

// One check of the daily report: sends it when it is on, a channel is connected, the local hour
// is report_hour and today's was not sent (last_report is saved first). True when it was sent.
bool dailyReportCheck();

// Unix seconds of an RFC 1123 date with a numeric zone ("Tue, 10 Jun 2025 14:03:11 +0000"), read
// without the locale; -1 when it does not read.
int64_t parseRFC1123(std::string_view date);

// The loops, each until `ctx` ends.
void pollTelegram(const Context& ctx);
void pollSlow(const Context& ctx);
void dailyReportLoop(const Context& ctx);

}  // namespace tavrin
