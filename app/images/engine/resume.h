// Waiting for the image engine: whether drawing is possible now, the note the picture tools give
// the model while the first install downloads, and the waiter that continues a chat by itself
// once drawing has become possible (one waiter per chat, in memory only). Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// TAVRIN_SD_URL is set, or the engine is installed and no switch onto a CPU tier is running.
bool imagesReady();

// "The image engine is downloading for the first time (<GB> GB, one time[ — N% downloaded]). …",
// or the failed install's text.
std::string imageInstallNote();

// Registers a waiter for `chatID` (none for an empty id or a chat that has one): every
// resumeTick for up to resumeLimit it checks imagesReady; then it broadcasts a "toast", runs one
// turn in the chat with "✅ (Automatic) The image engine finished installing. " + `message`
// (source "auto"), and broadcasts "chat_updated". A failed install ends it without a turn.
void resumeWhenImagesReady(const std::string& chatID, const std::string& message);

// Chats with a waiter (tests).
int resumeWaitersForTest();

}  // namespace tavrin
