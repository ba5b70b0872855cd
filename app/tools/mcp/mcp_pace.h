// The time limits of the MCP client, in one record so that tests can shorten them. mcpPace()
// returns the values in force; the defaults are the real ones.
// Thread-safe: the record is copied in and out under its own mutex.
#pragma once

#include <chrono>

namespace tavrin {

struct MCPPace {
  using ms = std::chrono::milliseconds;

  ms initialize{45'000};    // the "initialize" request of a start
  ms listPage{30'000};      // each "tools/list" page
  ms call{600'000};         // one "tools/call"
  ms startingWait{45'000};  // a call waits this long for a server that is starting
  // Writing an answer to a server's own request: a server that reads nothing for this long is
  // killed rather than left holding its output reader.
  ms replyWrite{10'000};
  ms noticeWrite{5'000};  // "notifications/initialized" and "notifications/cancelled"
  ms settlePoll{500};     // how often a wait for the starting servers looks again
};

// The limits in force (a copy).
MCPPace mcpPace();

// Replaces the limits; tests call it before they start anything.
void setMCPPaceForTest(const MCPPace& pace);

}  // namespace tavrin
