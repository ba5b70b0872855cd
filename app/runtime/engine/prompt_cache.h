// The prompt-prefix cache: the system prompt and tool list that every chat shares are read once
// into the model server's slot 0, saved to engine/slots/prefix-<key>.bin, and restored into the
// slot before a chat turn unless the slot already begins with it. Also the slot's owner record,
// kept by the brain gate (noteSlotUse) and by the cache. Nothing here fails a turn: problems are
// only logged.
//
//   prewarmAsync();                                   // after each successful start
//   std::string key = ensurePrefix(turn.ctx, chat, model, system, tools);  // before a local,
//                                                                         // non-mission turn
//   brainUse(withValue(ctx, slotPrefixKey(), key))   // a request that begins with the prefix
//
// Thread-safe: the prefix state and the slot owners each have their own mutex (the brain lock,
// when held, is taken before the slot-owner mutex); one build runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "chat/chat.h"
#include "runtime/catalog/catalog.h"
#include "runtime/runtime_hooks.h"

namespace tavrin {

// The context key of the slot owner: a turn's context carries its chat id (std::string) here.
const void* slotOwnerKey();

// The context key of the prefix a request's prompt begins with: its prefix key (std::string), as
// ensurePrefix returned it. A request without it leaves the slot's start unknown.
const void* slotPrefixKey();

// Everything besides the prompt and tools that shapes a prefix.
struct PrefixKeyParts {
  std::string modelFile;  // the catalog row's file name; empty outside the catalog
  std::string variant;    // the running build variant
  int64_t nCtx = 0;
  bool vision = false;
  bool compactOff = false;  // the engine had to start without the 8-bit key/value cache
  std::string version;      // the program's version
};

// The first 16 lowercase hex characters of SHA-256 over "v1|<file>|<variant>|<n_ctx>|<vision>|
// <compactOff>|<version>|", the system prompt and the compact JSON of `tools` with object keys
// sorted.
std::string prefixKeyOf(const PrefixKeyParts& parts, const std::string& system, const Json& tools);

// prefixKeyOf with the parts of the running engine (its snapshot), `model` and the program.
std::string prefixKey(const ModelSpec* model, const std::string& system, const Json& tools);

// Builds the prefix for the current settings when none is ready for their key: restores its saved
// file, else reads the rendered prefix into slot 0 and saves it (the older files then go). Waits
// up to 20 minutes; outcomes are logged. Started in a task of its own after each start.
void prewarm();

// Runs prewarm in a task of prefixTasks(); does nothing after shutdown.
void prewarmAsync();

// The owner of the prewarm tasks; shutdown closes it (the server they talk to is gone by then).
TaskGroup& prefixTasks();

// Before a local, non-mission turn: nothing with an outside server or without a chat id. Waits for
// a running build; starts a build (and returns) when none is ready for this turn's key; otherwise
// restores the saved prefix unless `chat` owns the slot, the slot begins with this prefix (the
// prefix itself, or another chat's request that began with it), or the chat has answered before
// and used the slot fewer than 3 uses ago. Returns the key when the prefix is ready for this turn
// (for the turn's requests to carry under slotPrefixKey), else empty.
std::string ensurePrefix(const Context& ctx, const Chat& chat, const ModelSpec* model,
                         const std::string& system, const Json& tools);

// Returns when no build runs, the running build ends, or ctx ends.
void waitPrefixBuild(const Context& ctx);

// Notes that a request is about to use slot 0; its owner is the context's slotOwnerKey value, or
// "bg" when missing or empty, and the slot then begins with the prefix of its slotPrefixKey value
// (unknown without one). The brain gate calls it for every request it admits.
void noteSlotUse(const Context& ctx);

// Counts one use of the slot by `owner`, after which the slot begins with the prefix of key
// `holds` (empty: unknown).
void setSlotOwner(const std::string& owner, const std::string& holds = "");

// The key of the prefix the slot begins with; empty when unknown.
std::string slotHolds();

// The current owner and how many uses ago `owner` last used the slot (1 << 30: never).
std::pair<std::string, int64_t> slotState(const std::string& owner);

// The common start of two renderings of the system prompt and tools through /apply-template, cut
// at the last "<|im_start|>" (or after a line feed). Errors: the HTTP error, "empty template",
// "can't find a clean prefix boundary in this chat format", "prefix too short" (under 200 bytes).
[[nodiscard]] Result<std::string> renderPrefix(const Context& ctx, const std::string& base,
                                               const std::string& system, const Json& tools);

// Warms the server's own prompt cache through one chat request of one token; on success the slot
// owner is "prefix-legacy". Saves no file.
void legacyPrewarm(const Context& ctx, const std::string& base, const std::string& system,
                   const Json& tools);

// POST /slots/0?action=<action> with `file`; up to 25 attempts while the server answers "busy"
// or "unavailable", 150 ms apart (the pace record's slotRetry).
[[nodiscard]] Result<void> slotAction(const Context& ctx, const std::string& base,
                                      const std::string& action, const std::string& file);

// Deletes every "prefix-*" entry of the slot folder but `keep`; errors are ignored.
void cleanOldPrefixes(const std::string& keep);

// POSTs `body` as JSON to `url`, bounded by ctx alone, reading at most 8 MiB of the answer. Status
// below 300: decodes the answer into `result` when given. Else "HTTP <status>: <trimmed answer>",
// the answer cut to 200 bytes followed by "\n…[truncated <n> chars]".
[[nodiscard]] Result<void> enginePost(const Context& ctx, const std::string& url, const Json& body,
                                      Json* result);

// Tests: forgets the prefix state and the slot owners.
void resetPrefixCacheForTest();

}  // namespace tavrin
