// Setting up one phone channel: checking the owner's credentials with the service, Telegram
// pairing by code, the Discord direct-message channel, the ntfy topic, and the first test
// message. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// The text every newly connected channel gets first.
inline constexpr std::string_view kPhoneTestText =
    "✨ Tavrin is connected. Text me ideas, ask \"profit\" or \"status\", and reply \"approve\" / "
    "\"deny\" when I ask.";

// Sets up `channel` ("telegram", "discord", "sms", "ntfy") from `fields` (token, user_id, sid,
// from, to, topic, server; trimmed here) and saves it. The answer: step "pair", bot, code and
// message for Telegram; step "done" and message (and topic for ntfy) for the others. Errors: the
// owner's texts ("paste the bot token from @BotFather", "Telegram didn't accept that token —
// copy it again from @BotFather", "couldn't reach Telegram: ...", "need the bot token and your
// Discord user ID", "Discord refused (...): ...", "saved, but the test message failed: ...",
// "unknown channel %q"), or the settings could not be saved. A service's own answers go to the
// log only.
[[nodiscard]] Result<Json> setupChannel(const Context& ctx, std::string_view channel,
                                        const std::map<std::string, std::string>& fields);

}  // namespace tavrin
