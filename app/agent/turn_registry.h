// The turn registry: every running turn, and each ended one for 60 s more, by id. startTurn
// (agent/turn/turn.h) registers the turns it starts and marks them ended; a mission registers its
// approval-only turns itself.
//
// Thread-safe: the registry's mutex is held for one map operation or one scan, never while
// calling out.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "agent/turn.h"
#include "base/json.h"

namespace tavrin {

// The registered turn with that id; null when none.
std::shared_ptr<Turn> getTurn(std::string_view id);
// The user turns (source other than "mission") whose finisher has not run: [{"chat_id", "turn_id"}]
// in turn id order. The start and the end of each such turn broadcast this list as "turns".
Json runningTurnsJSON();
// Registers a turn made elsewhere (a mission's approval-only turn) until removeTurn.
void registerTurn(std::shared_ptr<Turn> turn);
void removeTurn(std::string_view id);
// True when the registry holds a turn of that chat whose source is not "mission" and whose
// finisher has not run yet (a stopped turn counts until then).
bool chatBusy(std::string_view chatID);

// Holds a chat's place for a turn being started, between its busy check and its registration.
// False (nothing held) when the chat is busy or another turn of it is being started.
bool claimChatStart(std::string_view chatID);
// Gives the place back (after the turn registered, or when its start failed).
void releaseChatStart(std::string_view chatID);
// Marks a registered turn as ended: it stops counting as busy and goes after the keep time.
void markTurnEnded(std::string_view id);

// Tests: how long an ended turn stays registered (default 60 s).
void setTurnKeepForTest(std::chrono::milliseconds keep);

}  // namespace tavrin
