/*
 * Decides whether a chat turn goes to a cloud model, orders the providers to try, picks a model on
 * each and runs one-shot JSON jobs over them. cloudOrder turns settings and cool-downs into a
 * list, and providerKey, providerBase and cloudModel then supply what a request to one row needs.
 * cloudJSON walks that list and records failures through cooldown, so the next cloudOrder leaves
 * the failing provider out. Cool-downs, chosen models and status texts share one process-wide
 * state, whose mutex is not recursive: code holding it must not call a function that locks it.
 */
#include "runtime/cloud/providers.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/guarded.h"
#include "base/log.h"
#include "base/pace.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "net/http_client.h"
#include "runtime/cloud/own_cloud.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBoostPrefix =
    "You are Tavrin, in Tavrin Boost mode. Speak as Tavrin. If someone asks what powers you, say "
    "honestly that Tavrin runs its own brain on their PC and uses partner AI models for harder "
    "questions; don't pretend otherwise.\n\n";

// Matched as substrings of the lower-cased id, so entries must be lower case, and a short one such
// as "tts" drops an id that contains it anywhere.
constexpr std::string_view kExcludedKinds[] = {
    "embed", "whisper", "tts", "guard", "image", "vision-only", "audio", "moderation", "rerank"};

struct CloudState {
  std::mutex mu;
  // Guarded by mu:
  std::map<std::string, Clock::time_point> cooldowns;
  std::map<std::string, std::string> models;  // "<id>|<key tail>" -> model
  std::map<std::string, std::string> status;
};

// Allocated on first use and never freed, so code still running during static destruction finds it
// alive.
CloudState& state() {
  static auto* s = new CloudState;
  return *s;
}

Guarded<std::optional<CloudPace>>& paceSlot() {  // set by tests
  static auto* p = new Guarded<std::optional<CloudPace>>();
  return *p;
}

// Keys under 8 bytes are used whole; longer ones give their last 6, so "xxxx-123456" becomes
// "123456". Two long keys with the same ending therefore share a cache slot on one provider.
std::string keyTail(std::string_view key) {
  return std::string(key.size() < 8 ? key : key.substr(key.size() - 6));
}

std::string modelSlot(const CloudProvider& p, std::string_view key) {
  return p.ID + "|" + keyTail(key);
}

bool coolingDown(const std::string& id) {
  std::lock_guard lock(state().mu);
  auto it = state().cooldowns.find(id);
  return it != state().cooldowns.end() && it->second > Clock::now();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool hasOwnCloud() { return !tavrinCloudURL().empty(); }

// For the boost decision: one of the three user messages before the current one asked for hard
// work.
bool earlierHardQuestion(const Chat& chat) {
  // Counts user messages from the newest back. The first one counted is the current message and is
  // not tested, the second to fourth are, and the loop ends once four were seen; other roles in
  // between do not count.
  int users = 0;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend() && users < 4; ++it) {
    if (it->role != "user") continue;
    ++users;
    if (users >= 2 && matchesHardTask(it->content)) return true;
  }
  return false;
}

// The ids of a model listing: {"data": [{"id"}...]} or a bare list of such objects.
std::vector<std::string> listedIDs(std::string_view body) {
  std::vector<std::string> ids;
  auto j = parseJSON(body);
  if (!j) return ids;
  auto collect = [&ids](const Json& list) {
    if (!list.is_array()) return;
    for (const auto& m : list) {
      std::string id;
      if (readString(m, "id", id) && !id.empty()) ids.push_back(std::move(id));
    }
  };
  if (const Json* data = member(*j, "data")) collect(*data);
  if (ids.empty()) collect(*j);
  return ids;
}

// Filters the listing, then takes the first preference fragment that matches a kept name, so the
// order of Prefer outranks the order of names. For groq, "llama-3.3-70b" and "kimi-k2-instruct"
// give the latter, since "kimi-k2" stands earlier in its row. Empty when nothing is left.
std::string pickModel(const std::vector<std::string>& listed, const CloudProvider& p) {
  std::vector<std::string> kept;
  for (std::string id : listed) {
    // Gemini lists ids as "models/<name>"; the returned name goes without the prefix.
    if (id.starts_with("models/")) id.erase(0, 7);
    const std::string lower = lowerASCII(id);
    if (p.FreeOnly && !lower.ends_with(":free")) continue;
    if (std::any_of(std::begin(kExcludedKinds), std::end(kExcludedKinds),
                    [&](std::string_view k) { return contains(lower, k); })) {
      continue;
    }
    kept.push_back(std::move(id));
  }
  if (kept.empty()) return {};
  // Sorting makes the choice independent of the listing's order: among names sharing a fragment
  // the first by byte order wins, and with no match at all the last one does.
  std::sort(kept.begin(), kept.end());
  for (const auto& fragment : p.Prefer) {
    for (const auto& name : kept) {
      if (contains(lowerASCII(name), fragment)) return name;
    }
  }
  return kept.back();
}

// The content of the first choice of a chat.completion answer; nullopt when there is none.
std::optional<std::string> firstChoiceContent(std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return std::nullopt;
  const Json* choices = member(*j, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json* message = member((*choices)[0], "message");
  std::string content;
  if (!message || !readString(*message, "content", content)) return std::nullopt;
  return content;
}

}  // namespace

void to_json(Json& j, const CloudProvider& p) {
  j = Json::object();
  j["ID"] = p.ID;
  j["Name"] = p.Name;
  j["Base"] = p.Base;
  j["KeyURL"] = p.KeyURL;
  j["Prefer"] = p.Prefer;
  j["FreeOnly"] = p.FreeOnly;
  j["Builtin"] = p.Builtin;
}

const std::vector<CloudProvider>& cloudProviders() {
  // The row order is the order cloudOrder tries them in. An ID also names the cloud_keys entry and
  // the TAVRIN_CLOUD_BASE_ variable, so changing one detaches saved keys and overrides.
  static const std::vector<CloudProvider> rows = {
      {"groq",
       "Groq",
       "https://api.groq.com/openai/v1",
       "https://console.groq.com/keys",
       {"gpt-oss-120b", "kimi-k2", "llama-4-maverick", "qwen3-32b", "llama-3.3-70b", "70b"}},
      {"gemini",
       "Google Gemini",
       "https://generativelanguage.googleapis.com/v1beta/openai",
       "https://aistudio.google.com/app/apikey",
       {"gemini-2.5-flash", "gemini-flash-latest", "flash"}},
      {"openrouter",
       "OpenRouter (free models)",
       "https://openrouter.ai/api/v1",
       "https://openrouter.ai/keys",
       {"deepseek", "qwen3-coder", "qwen3", "gpt-oss", "llama-4", "kimi"},
       true},
      {"cerebras",
       "Cerebras",
       "https://api.cerebras.ai/v1",
       "https://cloud.cerebras.ai/",
       {"gpt-oss-120b", "qwen-3", "llama-4", "llama-3.3-70b", "70b"}},
      {"mistral",
       "Mistral",
       "https://api.mistral.ai/v1",
       "https://console.mistral.ai/api-keys",
       {"mistral-medium", "devstral", "codestral", "mistral-small", "latest"}},
      {"github",
       "GitHub Models",
       "https://models.github.ai/inference",
       "https://github.com/settings/tokens",
       {"gpt-4.1", "gpt-4o", "deepseek", "llama"}},
  };
  return rows;
}

const CloudProvider& ownCloudProvider() {
  static const CloudProvider row{"tavrin", "Tavrin Cloud", "", "", {}, false, true};
  return row;
}

CloudPace cloudPace() {
  if (auto set = paceSlot().get()) return *set;
  return testPace() ? CloudPace{.stall = 2s} : CloudPace{};
}

void setCloudPaceForTest(std::optional<CloudPace> pace) { paceSlot().set(pace); }

std::string providerBase(const CloudProvider& p) {
  if (p.Builtin) {
    const std::string url = tavrinCloudURL();
    return url.empty() ? url : url + "/v1";
  }
  const std::string var = "TAVRIN_CLOUD_BASE_" + [&] {
    std::string up = p.ID;
    for (char& c : up) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return up;
  }();
  if (const char* v = std::getenv(var.c_str()); v && !trimSpace(v).empty()) return v;
  return p.Base;
}

std::string providerKey(const Settings& s, const CloudProvider& p) {
  if (p.Builtin) return cloudToken();
  auto it = s.cloud_keys.find(p.ID);
  return it == s.cloud_keys.end() ? std::string() : std::string(trimSpace(it->second));
}

std::vector<CloudProvider> cloudOrder(const Settings& s) {
  std::vector<CloudProvider> order;
  if (hasOwnCloud() && !coolingDown(ownCloudProvider().ID)) order.push_back(ownCloudProvider());
  for (const auto& p : cloudProviders()) {
    if (providerKey(s, p).empty() || coolingDown(p.ID)) continue;
    order.push_back(p);
  }
  return order;
}

// The checks run from strongest to weakest: "off" beats everything, having no cloud beats
// "always", and only then is the text looked at. cloud_keys is judged by its entries, so one
// holding only blanks still counts as a cloud here.
bool boostWanted(std::string_view text, const Chat* chat, const Settings& s) {
  if (s.cloud_boost == "off") return false;
  const bool ownCloud = hasOwnCloud();
  if (s.cloud_keys.empty() && !ownCloud) return false;
  if (s.cloud_boost == "always") return true;
  if (s.cloud_boost.empty() && ownCloud) return true;
  const std::string_view t = trimSpace(text);
  if (t.size() > 280 || std::count(t.begin(), t.end(), '\n') >= 4 || matchesHardTask(t)) {
    return true;
  }
  return chat && t.size() < 80 && earlierHardQuestion(*chat);
}

Result<std::string> cloudModel(const Context& ctx, const std::string& key, const CloudProvider& p) {
  if (p.Builtin) return std::string("tavrin-team");
  const std::string slot = modelSlot(p, key);
  {
    // The lock covers only the lookup and is taken again after the request, so a slow listing
    // blocks nobody. Two threads missing at once both ask the provider, and the later one to store
    // wins.
    std::lock_guard lock(state().mu);
    if (auto it = state().models.find(slot); it != state().models.end()) return it->second;
  }
  HttpRequest req;
  req.url = providerBase(p) + "/models";
  req.headers = {{"Authorization", "Bearer " + key}};
  req.followRedirects = false;
  req.timeout = 20s;
  req.maxBodyBytes = 8 << 20;
  auto r = httpClient().send(ctx, req);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) {
    return std::unexpected(Error(ErrorCode::kUnavailable,
                                 fmt::format("model list HTTP {}: {}", r->status,
                                             trimSpace(std::string_view(r->body).substr(0, 300)))));
  }
  std::string model = pickModel(listedIDs(r->body), p);
  if (model.empty()) {
    return std::unexpected(Error(ErrorCode::kNotFound, "no usable chat models on this key"));
  }
  std::lock_guard lock(state().mu);
  state().models[slot] = model;
  return model;
}

void dropCloudModel(const CloudProvider& p, const std::string& key) {
  std::lock_guard lock(state().mu);
  state().models.erase(modelSlot(p, key));
}

Json cloudBody(const Json& body, const std::string& model) {
  // Built up from an empty object rather than copied, so a field meant for the local server, such
  // as cache_prompt, is not passed on unless it is in the list below.
  Json out = Json::object();
  out["model"] = model;
  Json messages = Json::array();
  if (const Json* m = member(body, "messages"); m && m->is_array()) messages = *m;
  if (!messages.empty()) {
    const Json& first = messages[0];
    std::string role, content;
    if (readString(first, "role", role) && role == "system" &&
        readString(first, "content", content)) {
      // The first message is rebuilt from role and content alone, so other fields it had are not
      // sent.
      messages[0] = Json{{"role", "system"}, {"content", std::string(kBoostPrefix) + content}};
    }
  }
  out["messages"] = std::move(messages);
  out["stream"] = true;
  for (const char* name : {"tools", "tool_choice", "temperature", "top_p", "max_tokens"}) {
    if (auto it = body.find(name); it != body.end()) out[name] = *it;
  }
  // Caps at 1, so 1.7 is sent as 1 and 0.3 stays; a value that is not a number passes unchanged.
  if (auto it = out.find("temperature"); it != out.end() && it->is_number() && *it > 1) *it = 1;
  return out;
}

void cooldown(const std::string& id, std::chrono::seconds d) {
  std::lock_guard lock(state().mu);
  // The new end replaces the old one even when it is earlier, so a 120 s pause set during a 900 s
  // one can shorten it.
  state().cooldowns[id] = Clock::now() + d;
}

void setCloudStatus(const std::string& id, const std::string& text) {
  std::lock_guard lock(state().mu);
  state().status[id] = text;
}

std::map<std::string, std::string> cloudStatus() {
  std::lock_guard lock(state().mu);
  return state().status;
}

std::string hideKey(std::string_view text, std::string_view key) {
  std::string out(text);
  // An empty key is found at every position, so without this return the loop below would never
  // end.
  if (key.empty()) return out;
  // The search goes on 3 bytes further because "…" is 3 bytes in UTF-8, which puts it just past
  // the replacement.
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 3)) {
    out.replace(at, key.size(), "…");
  }
  return out;
}

// The fence tests look only at the very ends, so it is the cut between the braces that handles
// prose around a fenced object. Text without such a pair comes back trimmed, and cloudJSON then
// rejects it when parsing.
std::string structuredText(std::string_view content) {
  std::string_view t = trimSpace(content);
  if (t.starts_with("```json")) t.remove_prefix(7);
  if (t.starts_with("```")) t.remove_prefix(3);
  if (t.ends_with("```")) t.remove_suffix(3);
  const size_t open = t.find('{');
  const size_t close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    t = t.substr(open, close - open + 1);
  }
  return std::string(t);
}

// Tries one provider at a time and returns on the first usable object. It does not ask
// boostWanted: with a cloud present, any setting but "off" lets the job run.
Result<Json> cloudJSON(const Context& ctx, const std::string& instructions,
                       const std::string& input, const Json& schema, int64_t tokenBudget,
                       const Settings& s) {
  if (s.cloud_boost == "off" || (s.cloud_keys.empty() && !hasOwnCloud())) {
    return std::unexpected(Error(ErrorCode::kUnavailable, "boost off"));
  }
  const std::string system =
      "You are Tavrin, in Tavrin Boost mode.\n\n" + instructions +
      "\n\nReply with ONLY a JSON object that matches this JSON schema (no prose, no code "
      "fences):\n" +
      toJSON(schema);
  for (const CloudProvider& p : cloudOrder(s)) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    const std::string key = providerKey(s, p);
    auto model = cloudModel(ctx, key, p);
    if (!model) {
      // A cancelled call also fails here, and must not be charged to the provider as a cool-down.
      if (ctx.done()) return std::unexpected(*ctx.err());
      cooldown(p.ID, 600s);
      continue;
    }
    Json body = Json::object();
    body["model"] = *model;
    body["temperature"] = 0.4;
    body["max_tokens"] = tokenBudget * 2;
    body["response_format"] = Json{{"type", "json_object"}};
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", system}},
                                    Json{{"role", "user"}, {"content", input}}});
    HttpRequest req;
    req.method = "POST";
    req.url = providerBase(p) + "/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    if (p.Builtin) {
      body["stream"] = false;
      CloudHint{.background = true}.apply(req.headers);
    }
    req.body = toJSON(body);
    req.followRedirects = false;
    req.timeout = 180s;
    req.maxBodyBytes = 8 << 20;
    auto r = httpClient().send(ctx, req);
    if (!r) {
      if (ctx.done()) return std::unexpected(*ctx.err());
      cooldown(p.ID, 120s);
      continue;
    }
    if (r->status == 200) {
      auto content = firstChoiceContent(r->body);
      // A 200 whose text is missing or not an object moves on to the next provider without a
      // cool-down or status text, as the service itself did respond.
      if (!content) continue;
      auto decoded = parseJSON(structuredText(*content));
      if (!decoded || !decoded->is_object()) continue;
      logf("[cloud] structured job done by {} · {}", p.Name, *model);
      return std::move(*decoded);
    }
    const int st = r->status;
    // A refused key rests 6 hours (21600 s), a rate limit 15 minutes (900 s) and any other status
    // 2 minutes, since a rejected key is unlikely to start working soon.
    cooldown(p.ID, st == 401 || st == 403 ? 21600s : st == 429 ? 900s : 120s);
    setCloudStatus(p.ID, fmt::format("HTTP {}", st));
  }
  return std::unexpected(Error(ErrorCode::kUnavailable, "no cloud brain could do it"));
}

void resetCloudStateForTest() {
  std::lock_guard lock(state().mu);
  state().cooldowns.clear();
  state().models.clear();
  state().status.clear();
}

std::chrono::seconds cooldownLeftForTest(const std::string& id) {
  std::lock_guard lock(state().mu);
  auto it = state().cooldowns.find(id);
  if (it == state().cooldowns.end()) return 0s;
  // Rounds up, so 0.2 s left reads as 1 s and 0 is returned only once the time is over. An entry
  // already past is clamped to 0 instead of going negative.
  return std::chrono::ceil<std::chrono::seconds>(
      std::max(Clock::duration::zero(), it->second - Clock::now()));
}

}  // namespace tavrin
