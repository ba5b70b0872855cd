// Cloud model providers: the provider table (six OpenAI-compatible providers the user holds keys
// for, and the own cloud in front when it has an address), the boost decision, the choice of a
// model on each provider, the cloud request body, the cool-downs and status texts of failing
// providers, and the structured JSON job. The streamed chat call and the fallback over providers
// live with the agent loop (agent/request/cloud_turn.h), which reads answers as it reads the local
// ones.
// Keys travel only in the Authorization header of their own provider's requests, which follow no
// redirect; status texts and log lines never hold a key.
// Thread-safe: one mutex guards the cool-downs, the model cache and the status texts, held only
// for the map access, never across a request.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/chat.h"
#include "store/settings.h"

namespace tavrin {

// One cloud brain. The state snapshot shows the rows under these member names.
struct CloudProvider {
  std::string ID;                   // key of cloud_keys and of the cool-down, status and model maps
  std::string Name;                 // shown to the user and in log lines
  std::string Base;                 // the OpenAI-compatible API base (empty for the own cloud)
  std::string KeyURL;               // where the user makes an API key
  std::vector<std::string> Prefer;  // model-name fragments, most wanted first
  bool FreeOnly = false;            // only ids ending in ":free"
  bool Builtin = false;             // needs no user key (the own cloud)
};

// {ID, Name, Base, KeyURL, Prefer, FreeOnly, Builtin}.
void to_json(Json& j, const CloudProvider& p);

// The six provider rows, in order (never the own cloud).
const std::vector<CloudProvider>& cloudProviders();
// The own cloud's row: "tavrin", Builtin.
const CloudProvider& ownCloudProvider();

// Timings tests shorten.
struct CloudPace {
  // A cloud stream that sends nothing for this long (before its headers, or between pieces) has
  // failed.
  std::chrono::milliseconds stall{120'000};
};
// The pace in force: the real one, or 2 s of stall under TAVRIN_TEST_PACE.
CloudPace cloudPace();
void setCloudPaceForTest(std::optional<CloudPace> pace);

// The provider's API base: the own cloud's address + "/v1" for its row; else
// TAVRIN_CLOUD_BASE_<ID upper-cased> when set and not blank, verbatim; else Base.
std::string providerBase(const CloudProvider& p);

// The key sent to `p`: the install token for the own cloud, else the trimmed cloud_keys entry
// (empty when missing).
std::string providerKey(const Settings& s, const CloudProvider& p);

// The providers to try, in order: the own cloud first when it has an address, then the six rows
// whose trimmed key is not empty; those cooling down are left out.
std::vector<CloudProvider> cloudOrder(const Settings& s);

// Whether this turn goes to the cloud first. `text` is the user's current message; `chat` (may be
// null) holds it as its last user message. "off" never; no cloud_keys entry and no own-cloud
// address never; "always" always; empty with an own-cloud address always; otherwise a long (over
// 280 bytes), multi-line (4 line breaks) or hard-task text, or a short one (under 80 bytes)
// following a hard-task question among the three user messages before it.
bool boostWanted(std::string_view text, const Chat* chat, const Settings& s);

// The model to use on `p` with `key`: "tavrin-team" for the own cloud; else the cached choice for
// this provider and key tail, or the best of GET <base>/models (20 s), cached. Errors: the
// transport's; "model list HTTP <status>: <start of body>"; "no usable chat models on this key".
[[nodiscard]] Result<std::string> cloudModel(const Context& ctx, const std::string& key,
                                             const CloudProvider& p);
// Forgets the cached model of `p` for `key` (the provider refused it).
void dropCloudModel(const CloudProvider& p, const std::string& key);

// The cloud request made from a local chat request body: model, messages (a system first message
// gets the Boost prefix), stream true, and tools, tool_choice, temperature (at most 1), top_p and
// max_tokens when present. `body` is not changed.
Json cloudBody(const Json& body, const std::string& model);

// `p` is skipped until now + `d`.
void cooldown(const std::string& id, std::chrono::seconds d);
// The status text of `id` shown in Settings.
void setCloudStatus(const std::string& id, const std::string& text);
// A copy of every provider's last status text.
std::map<std::string, std::string> cloudStatus();

// `text` with every occurrence of `key` replaced by "…" (a provider may echo the key back).
std::string hideKey(std::string_view text, std::string_view key);

// One structured JSON job on the cloud: asks each provider of cloudOrder in turn for one JSON
// object following `schema`, and returns the first answer that decodes as one (code fences and
// prose around the object are stripped). Errors: "boost off" when boost is off or there is no
// cloud at all; "no cloud brain could do it" when every provider failed; the context's error when
// `ctx` ended.
[[nodiscard]] Result<Json> cloudJSON(const Context& ctx, const std::string& instructions,
                                     const std::string& input, const Json& schema,
                                     int64_t tokenBudget, const Settings& s);

// The object text inside a structured answer: trimmed, a ```json / ``` fence taken off, and the
// span from the first "{" to the last "}" when there is one.
std::string structuredText(std::string_view content);

// Tests: forgets every cool-down, cached model and status; how long `id` still cools down.
void resetCloudStateForTest();
std::chrono::seconds cooldownLeftForTest(const std::string& id);

}  // namespace tavrin
