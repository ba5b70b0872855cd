// A chat step answered by a cloud brain: streamCloud sends one provider the cloud form of the
// local request and reads its answer as the local server's answers are read (each piece a turn
// event of the message); tryCloud walks the providers in order, absorbing every failure with a
// status text, a cool-down, a log line and a "discard" event, until one answers. No cloud failure
// reaches the user: the caller answers locally when tryCloud gives nothing.
// Runs on the turn's thread; thread-safe as runtime/cloud/providers.h.
#pragma once

#include <optional>
#include <string>

#include "agent/request/stream.h"
#include "base/json.h"
#include "runtime/cloud/own_cloud.h"
#include "runtime/cloud/providers.h"
#include "store/settings.h"

namespace tavrin {

class Turn;

// What a cloud brain answered for one step.
struct CloudAnswer {
  StreamResult result;
  std::string label;  // the serving brain's name
};

// The result of one provider's streamed answer.
struct CloudStream {
  std::string label;    // the answer's X-Tavrin-Brain header; empty when absent
  StreamResult result;  // its error: the transport's, the stream's, or "HTTP <status>: <text>"
  int status = 0;       // the HTTP status of a refusal; 0 otherwise
};

// POSTs cloudBody(body, model) to <base>/chat/completions of `p` with `key` as the bearer token
// (X-Title "Tavrin" for OpenRouter, the hint headers for the own cloud), under the turn's context,
// following no redirect. A 200 answer is read into the message `messageID`; any other status
// fails with its trimmed body start (600 bytes). Silence of cloudPace().stall fails too.
CloudStream streamCloud(Turn& turn, const std::string& key, const std::string& model,
                        const Json& body, const std::string& messageID, const CloudProvider& p,
                        const CloudHint& hint);

// Asks each provider of cloudOrder(s) in turn; the first answer with text or a tool call wins
// (status "ok · <label>"; the label "Tavrin Zedur" when the provider gave none). A failed provider
// gets its status text (cut to 160 bytes), a cool-down by the failure, a log line and a "discard"
// event for `messageID`, whose text the next provider replaces. Stops at once, with no further
// provider, when the turn is stopped: a provider's partial answer (content or reasoning) then
// comes back with the stop as its error, to be kept as a stopped answer. nullopt when no cloud
// brain answered.
std::optional<CloudAnswer> tryCloud(Turn& turn, const Json& body, const std::string& messageID,
                                    bool work, bool background, bool trees, const Settings& s);

}  // namespace tavrin
