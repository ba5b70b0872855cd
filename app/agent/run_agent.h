// runAgent: the work of one chat turn, run in the turn's own thread by startTurn. For now it asks
// the local model for one streamed answer to the chat as it stands (user and assistant texts) and
// saves that answer, with its statistics, as an assistant message; tools, message budgets and
// retries are not part of it yet.
#pragma once

#include <string>

#include "chat/chat.h"

namespace tavrin {

class Turn;

// Sends assistant_start, the stream's events, then stats (or error) for the answer, and appends
// the answer to the chat (the stored one and `chat`). A cancelled turn keeps the part that
// arrived. Never throws on model or store failures (they become an `error` event).
void runAgent(Turn& turn, Chat& chat, const std::string& mode);

}  // namespace tavrin
