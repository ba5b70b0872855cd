/*
 * Keeps the shared start of chat prompts ready in the model server's slot 0, so that a turn need
 * not read it again. prewarm computes a key over what shapes the prefix, claims the build under
 * the PrefixState mutex and lets buildPrefix restore a saved file or read and save the prefix;
 * endBuild publishes the result and wakes the waiters. ensurePrefix waits for that build and
 * restores the file when the owner record says the slot has moved on to something else. That
 * record is bookkeeping on this side, right only while uses of the slot are reported through
 * setSlotOwner or noteSlotUse. Neither mutex is held during a request to the server.
 */
#include "runtime/engine/prompt_cache.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/env_switches.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "net/http_client.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_args.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/engine/lean_mode.h"
#include "runtime/engine/profiles.h"
#include "runtime/runtime_hooks.h"
#include "store/settings.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlotTries = 25;
constexpr int64_t kMaxAnswerBytes = 8 << 20;
constexpr size_t kErrorTextBytes = 200;
constexpr size_t kMinPrefixBytes = 200;
// Large enough that a chat without a recorded use never passes the "fewer than 3 uses ago" test in
// ensurePrefix.
constexpr int64_t kNeverUsed = int64_t{1} << 30;

// Closed when the build it belongs to ends.
using BuildSignal = Channel<int>;

// key, file and ready change together in endBuild, so a reader holding `mu` sees a matching set. A
// failed build leaves the previous set in place.
struct PrefixState {
  std::mutex mu;
  // Guarded by mu:
  std::string key;
  std::string file;
  bool ready = false;
  // Set while a build runs, null otherwise. Waiters hold their own reference, so the channel
  // outlives the reset in endBuild.
  std::shared_ptr<BuildSignal> build;
};

PrefixState& prefixState() {
  // Never destroyed, so a task still running while the process exits finds a valid mutex.
  static auto* s = new PrefixState();
  return *s;
}

struct SlotOwners {
  std::mutex mu;
  // Guarded by mu:
  std::string owner;
  std::string holds;  // the key of the prefix the slot begins with; empty: unknown
  // Counts uses instead of time. lastUse keeps the value of this counter at each owner's latest
  // use, and the difference is how many uses ago that was.
  int64_t uses = 0;
  std::map<std::string, int64_t> lastUse;
};

SlotOwners& slotOwners() {
  static auto* s = new SlotOwners();
  return *s;
}

bool outsideServer() { return envSwitchOn(EnvSwitch::kEngineURL); }

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string fileFor(const std::string& key) { return "prefix-" + key + ".bin"; }

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Compact JSON with every object's keys in sorted order.
std::string sortedCompact(const Json& v) {
  // Parsing into the standard nlohmann type sorts object keys, because it stores objects in a
  // std::map. Tools whose members merely come in another order therefore give the same key; the
  // order of array elements still counts.
  return nlohmann::json::parse(toJSON(v)).dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace);
}

Json chatMessages(const std::string& system, const std::string& user) {
  return Json::array(
      {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
}

// Ends a build: clears the signal, stores the result on success, then wakes the waiters.
void endBuild(const std::shared_ptr<BuildSignal>& signal, bool ok, const std::string& key) {
  PrefixState& st = prefixState();
  {
    std::lock_guard lock(st.mu);
    // Clears only its own signal: the state may have been reset, and another build registered,
    // since this one began.
    if (st.build == signal) st.build.reset();
    if (ok) {
      st.key = key;
      st.file = fileFor(key);
      st.ready = true;
    }
  }
  // Must follow the block above. A waiter that wakes reads the state at once and has to find the
  // new result there, and it needs the mutex to do so.
  signal->close();
}

// The build itself, once the signal is held; true on success.
bool buildPrefix(const std::string& base, const std::string& key, const std::string& system,
                 const Json& tools) {
  // Starts from the background context, not from a turn, so a chat that ends does not stop a build
  // other chats can use. The time limit covers all the requests of the build together.
  auto [limited, cancel] = withTimeout(Context::background(), enginePace().prefixBuildLimit);
  Context ctx = withValue(limited, slotOwnerKey(), std::make_shared<std::string>("prefix"));
  const auto started = Clock::now();
  const std::string dir = slotDir();
  // Folder errors are ignored, since the prefix can be read into the slot without a saved file.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  const std::string file = fileFor(key);
  const std::string path = dir + "/" + file;
  bool ok = false;
  if (std::filesystem::exists(path, ec)) {
    if (auto r = slotAction(ctx, base, "restore", file); r) {
      setSlotOwner("prefix", key);
      logf("[engine] restored the saved prompt prefix in {:.1f}s", secondsSince(started));
      cancel();
      return true;
    } else {
      logf("[engine] couldn't restore the saved prefix ({}) — reading it again",
           r.error().message());
      // Removed whatever the reason for the failure, so the next build does not try the same file
      // again. Control then falls through to the full read.
      std::filesystem::remove(path, ec);
    }
  }
  auto prefix = renderPrefix(ctx, base, system, tools);
  if (!prefix) {
    logf("[engine] prefix render unavailable ({}) — warming the usual way",
         prefix.error().message());
    // `ok` stays false on this path, so no key becomes ready, ensurePrefix returns empty and a
    // later prewarm tries the rendering again.
    legacyPrewarm(ctx, base, system, tools);
  } else if (auto read = enginePost(ctx, base + "/completion",
                                    {{"prompt", *prefix},
                                     {"n_predict", 1},
                                     {"cache_prompt", true},
                                     {"temperature", 0},
                                     {"id_slot", 0}},
                                    nullptr);
             !read) {
    logf("[engine] prefix read failed: {}", read.error().message());
  } else {
    // Recorded before the save, because the slot holds the prefix from here on whether or not the
    // file gets written.
    setSlotOwner("prefix", key);
    // A failed save below does not undo this: the build counts as done because the prefix is in
    // the slot.
    ok = true;
    if (auto saved = slotAction(ctx, base, "save", file); !saved) {
      logf("[engine] read the prompt prefix in {:.1f}s (not saved to disk: {})",
           secondsSince(started), saved.error().message());
    } else {
      // Runs only after a successful save, so the older files stay until a replacement exists.
      cleanOldPrefixes(file);
      logf("[engine] read and saved the prompt prefix in {:.1f}s", secondsSince(started));
    }
  }
  cancel();
  return ok;
}

}  // namespace

const void* slotOwnerKey() {
  // Only the address matters: it is unique in the process, so it cannot clash with another context
  // key. The value is not read.
  static const char key = 0;
  return &key;
}

const void* slotPrefixKey() {
  static const char key = 0;
  return &key;
}

std::string prefixKeyOf(const PrefixKeyParts& p, const std::string& system, const Json& tools) {
  // The text starts like "v1|model.gguf|cpu|8192|false|false|1.0|". A change in one of these parts
  // gives a new key and so a new file name, which keeps a saved slot from being restored into an
  // engine set up differently.
  std::string text = fmt::format("v1|{}|{}|{}|{}|{}|{}|", p.modelFile, p.variant, p.nCtx, p.vision,
                                 p.compactOff, p.version);
  text += system;
  text += sortedCompact(tools);
  return sha256Hex(text).substr(0, 16);
}

std::string prefixKey(const ModelSpec* model, const std::string& system, const Json& tools) {
  // The variant, context size and vision flag come from the engine as it runs now, not from the
  // settings, which may have changed since its start.
  const Json snap = chatEngine().snapshot();
  PrefixKeyParts p;
  if (model) p.modelFile = model->file;
  readString(snap, "variant", p.variant);
  readInt(snap, "n_ctx", p.nCtx);
  readBool(snap, "vision", p.vision);
  p.compactOff = compactCacheOff();
  p.version = appVersion();
  return prefixKeyOf(p, system, tools);
}

void prewarmAsync() {
  prefixTasks().start("prefix", [](const Context&) { prewarm(); });
}

TaskGroup& prefixTasks() {
  static auto* tasks = new TaskGroup();  // never freed: closed at shutdown
  return *tasks;
}

void prewarm() {
  if (outsideServer()) return;
  const std::string base = chatEngine().baseURL();
  if (base.empty()) return;
  // MCP tools about to appear belong in the prefix.
  waitMCPSettled(std::chrono::seconds(25));
  const auto hook = runtimeHooks().prefixToolset;
  if (!hook) return;
  const ModelSpec* row = modelByID(getSettings().model_id);
  PrefixToolset set = hook(row, isLean());
  const std::string key = prefixKey(row, set.system, set.tools);

  PrefixState& st = prefixState();
  auto signal = std::make_shared<BuildSignal>(1);
  {
    std::lock_guard lock(st.mu);
    // Test and claim happen under one lock, so two callers cannot both start a build. The second
    // caller returns at once without waiting, even when the running build is for another key.
    if (st.build || (st.ready && st.key == key)) return;
    st.build = signal;
  }
  bool ok = false;
  try {
    ok = buildPrefix(base, key, set.system, set.tools);
  } catch (...) {
    // Without this, an exception would leave the signal registered: later prewarm calls would
    // return at the check above, and waitPrefixBuild would block until its context ended.
    endBuild(signal, false, key);
    throw;
  }
  endBuild(signal, ok, key);
}

void waitPrefixBuild(const Context& ctx) {
  std::shared_ptr<BuildSignal> signal;
  {
    // Only the pointer is copied under the lock. Waiting with the mutex held would deadlock, since
    // endBuild needs it to finish.
    std::lock_guard lock(prefixState().mu);
    signal = prefixState().build;
  }
  // The wake-up says only that the build ended, not how, so callers must look at the state again.
  if (signal) (void)signal->recv(ctx);
}

std::string ensurePrefix(const Context& ctx, const Chat& chat, const ModelSpec* model,
                         const std::string& system, const Json& tools) {
  if (outsideServer() || chat.id.empty()) return "";
  waitPrefixBuild(ctx);
  if (ctx.done()) return "";
  const std::string key = prefixKey(model, system, tools);
  std::string file;
  {
    PrefixState& st = prefixState();
    std::lock_guard lock(st.mu);
    if (!st.ready || st.key != key) {
      // The turn does not wait for this new build; it goes on without a prefix key, and a later
      // turn can use the result.
      if (!st.build) prewarmAsync();
      return "";
    }
    // Copied because the lock is released before the restore, and another build may replace the
    // name meanwhile.
    file = st.file;
  }
  auto [owner, age] = slotState(chat.id);
  // The slot is already useful for this turn, so a restore would gain nothing or would overwrite
  // the chat's own longer content.
  if (owner == chat.id || owner == "prefix" || slotHolds() == key) return key;
  bool answered = false;
  for (const Message& m : chat.messages) answered = answered || m.role == "assistant";
  // Example: a chat that last used the slot at use 10 is left alone at use 12 (age 2) and gets a
  // restore at use 13 (age 3). A chat without an answer yet skips this test.
  if (answered && age < 3) return key;
  const std::string base = chatEngine().baseURL();
  if (base.empty()) return key;
  const auto started = Clock::now();
  if (auto r = slotAction(ctx, base, "restore", file); !r) {
    logf("[engine] prefix restore failed: {}", r.error().message());
    // The key is returned all the same: it names the prefix the turn's prompt begins with, which
    // holds even when the server has to read it again.
    return key;
  }
  setSlotOwner("prefix", key);
  logf("[engine] restored the prompt prefix for this chat in {:.2f}s", secondsSince(started));
  return key;
}

void noteSlotUse(const Context& ctx) {
  auto owner = ctx.valueAs<std::string>(slotOwnerKey());
  auto holds = ctx.valueAs<std::string>(slotPrefixKey());
  // Each request replaces the record of what the slot holds, so one without a prefix key clears it
  // and a later turn of another chat may restore.
  setSlotOwner(owner && !owner->empty() ? *owner : "bg", holds ? *holds : "");
}

void setSlotOwner(const std::string& owner, const std::string& holds) {
  SlotOwners& s = slotOwners();
  std::lock_guard lock(s.mu);
  // Counted before it is stored, so the latest owner has age 0 and the one before it, if
  // different, has age 1.
  ++s.uses;
  s.owner = owner;
  s.holds = holds;
  s.lastUse[owner] = s.uses;
}

std::string slotHolds() {
  SlotOwners& s = slotOwners();
  std::lock_guard lock(s.mu);
  return s.holds;
}

std::pair<std::string, int64_t> slotState(const std::string& owner) {
  SlotOwners& s = slotOwners();
  std::lock_guard lock(s.mu);
  auto it = s.lastUse.find(owner);
  return {s.owner, it == s.lastUse.end() ? kNeverUsed : s.uses - it->second};
}

Result<std::string> renderPrefix(const Context& ctx, const std::string& base,
                                 const std::string& system, const Json& tools) {
  std::string rendered[2];
  // The texts differ only from the third byte on, as both letters start with the UTF-8 bytes E2
  // 92. The common part can therefore run a little into the user message, which the cut at the
  // marker below removes.
  const char* users[2] = {"Ⓐ first", "Ⓑ second"};
  for (int i = 0; i < 2; ++i) {
    Json body = {{"messages", chatMessages(system, users[i])}};
    if (tools.is_array() && !tools.empty()) body["tools"] = tools;
    Json answer;
    if (auto r = enginePost(ctx, base + "/apply-template", body, &answer); !r)
      return fail(r.error());
    readString(answer, "prompt", rendered[i]);
    if (rendered[i].empty()) return fail(ErrorCode::kUnavailable, "empty template");
  }
  size_t n = 0;
  while (n < rendered[0].size() && n < rendered[1].size() && rendered[0][n] == rendered[1][n]) ++n;
  const std::string_view common(rendered[0].data(), n);
  // The last marker in the common part opens the user message, so the prefix ends just before it.
  // A marker at position 0 is no use as a cut, as nothing would be left in front of it.
  size_t boundary = common.rfind("<|im_start|>");
  if (boundary == std::string_view::npos || boundary == 0) {
    if (n == 0 || common[n - 1] != '\n') {
      return fail(ErrorCode::kUnavailable,
                  "can't find a clean prefix boundary in this chat format");
    }
    boundary = n;
  }
  // Applied to the cut text, not to the whole rendering: 199 bytes are refused and 200 accepted.
  if (boundary < kMinPrefixBytes) return fail(ErrorCode::kUnavailable, "prefix too short");
  return rendered[0].substr(0, boundary);
}

void legacyPrewarm(const Context& ctx, const std::string& base, const std::string& system,
                   const Json& tools) {
  const auto started = Clock::now();
  Json body = {{"model", "tavrin"},
               {"max_tokens", 1},
               {"cache_prompt", true},
               {"reasoning_effort", "none"},
               {"messages", chatMessages(system, "hi")}};
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  if (auto r = enginePost(ctx, base + "/v1/chat/completions", body, nullptr); !r) return;
  // This owner is not "prefix" and no key is given, so ensurePrefix does not take the slot as
  // already holding the prefix.
  setSlotOwner("prefix-legacy");
  logf("[engine] prewarmed prompt cache in {:.1f}s", secondsSince(started));
}

Result<void> slotAction(const Context& ctx, const std::string& base, const std::string& action,
                        const std::string& file) {
  const std::string url = base + "/slots/0?action=" + action;
  Result<void> last;
  for (int i = 0; i < kSlotTries; ++i) {
    last = enginePost(ctx, url, {{"filename", file}}, nullptr);
    if (last) return {};
    // Checked before the text of the error, so a cancelled call is not retried whatever the
    // message says.
    if (ctx.done()) return last;
    const std::string& text = last.error().message();
    // Other errors return at once, as waiting would not help them. enginePost puts the server's
    // answer into the message, which is what makes this text search work; changing that format
    // affects the retries.
    if (lowerASCII(text).find("busy") == std::string::npos &&
        text.find("unavailable") == std::string::npos) {
      return last;
    }
    // No pause follows the last attempt. When the context ends during a pause, its error is
    // returned instead of the server's.
    if (i + 1 < kSlotTries && !sleepFor(ctx, enginePace().slotRetry)) return fail(*ctx.err());
  }
  return last;
}

void cleanOldPrefixes(const std::string& keep) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(slotDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("prefix-") && name != keep) {
      // A code of its own: `ec` is the loop condition, so a failed deletion stored there would end
      // the loop and leave the remaining files.
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  }
}

Result<void> enginePost(const Context& ctx, const std::string& url, const Json& body,
                        Json* result) {
  // No header timeout, because the server may take minutes to read a long prompt before it
  // answers; callers bound the wait through ctx.
  HttpRequest req{.method = "POST",
                  .url = url,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = toJSON(body),
                  .headerTimeout = std::chrono::milliseconds(0),
                  .maxBodyBytes = 0};
  addEngineKey(req);
  std::string answer;
  HttpHandlers handlers;
  handlers.onBody = [&](std::string_view piece) {
    // Cannot wrap below zero, since `answer` is never allowed past the limit. A piece that is too
    // long is cut to what still fits.
    size_t room = static_cast<size_t>(kMaxAnswerBytes) - answer.size();
    answer.append(piece.substr(0, room));
    return answer.size() < static_cast<size_t>(kMaxAnswerBytes);
  };
  auto r = httpClient().send(ctx, req, &handlers);
  if (!r) return fail(r.error());
  if (r->status < 300) {
    // Without `result` the answer is not even parsed, so a body that is not JSON still counts as
    // success.
    if (!result) return {};
    auto decoded = parseJSON(answer);
    if (!decoded) return fail(decoded.error());
    *result = std::move(*decoded);
    return {};
  }
  std::string text(trimSpace(answer));
  // An answer of 260 bytes after trimming becomes its first 200 bytes and a note that 60 were cut.
  if (text.size() > kErrorTextBytes) {
    text = fmt::format("{}\n…[truncated {} chars]", text.substr(0, kErrorTextBytes),
                       text.size() - kErrorTextBytes);
  }
  return fail(ErrorCode::kUnavailable, fmt::format("HTTP {}: {}", r->status, text));
}

void resetPrefixCacheForTest() {
  {
    PrefixState& st = prefixState();
    std::lock_guard lock(st.mu);
    st.key.clear();
    st.file.clear();
    st.ready = false;
    st.build.reset();
  }
  // Locked only after the first mutex is released, so the two are never held together here.
  SlotOwners& s = slotOwners();
  std::lock_guard lock(s.mu);
  s.owner.clear();
  s.holds.clear();
  s.uses = 0;
  s.lastUse.clear();
}

}  // namespace tavrin
