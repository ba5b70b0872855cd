// The state every in-process turn test starts from.
#pragma once

#include "agent/loop/approvals_inbox.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "store/settings.h"

namespace tavrin {

// Settings read afresh with nothing leaving the machine (no cloud boost, no internet tools), no
// user turn counted, an empty approvals inbox and the real turn body.
inline void resetTurnStateForTest() {
  initSettings();
  updateSettings([](Settings& s) {
    s.cloud_boost = "off";
    s.internet_tools = false;
  });
  resetUserFirstForTest();
  resetInboxForTest();
  setTurnBodyForTest(nullptr);
}

}  // namespace tavrin
