// FakeEngine's server: picks the scripted reply for each request, else a built-in answer.
#include "tests/support/fake_engine.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"
#include "store/data_dir.h"

namespace tavrin {

namespace {

// Answers each request in a fixed order: the key check, then the first unused scripted reply that
// matches, then the built-in endpoints. A chat request that no reply matches never reaches the
// built-ins and becomes a recorded 500. The constructor registers answer() as the fallback of the
// HTTP server, so requests can arrive while a test changes the script. For that reason mu_ guards
// the script, the used flags, the step count, the forced health state and the saved slot names.
bool isChatPath(const std::string& path) {
  static const std::string kTail = "/chat/completions";
  return path.size() >= kTail.size() &&
         path.compare(path.size() - kTail.size(), kTail.size(), kTail) == 0;
}

bool endsWith(const std::string& s, std::string_view tail) {
  // The size test comes first because the unsigned subtraction would wrap around for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// As llama-server with an API key: while LLAMA_API_KEY is set in this process's environment (the
// program gives it to the server it starts; fake_engine's --api-key and --api-key-file set it too),
// every request but /health must carry it, as "Authorization: Bearer <key>" (the prefix may be
// left out) or X-Api-Key.
bool keyAccepted(const FakeRequest& r) {
  const char* key = std::getenv("LLAMA_API_KEY");
  if (key == nullptr || *key == '\0' || r.path == "/health" || r.path == "/v1/health") return true;
  std::string given = r.header("Authorization");
  if (given.empty()) given = r.header("X-Api-Key");
  // The prefix is 7 characters and case-sensitive. It is removed from an X-Api-Key value too, and
  // the rest must equal the key exactly.
  if (given.starts_with("Bearer ")) given.erase(0, 7);
  return given == key;
}

FakeReply llamaError(int code, const std::string& message, const std::string& type) {
  return FakeReply::json(code, {{"error", {{"code", code}, {"message", message}, {"type", type}}}});
}

// The model server refuses names that could leave the slot folder.
bool validSlotFile(const std::string& name) {
  // "." and ".." contain no separator, so they need their own tests; a name like "a..b" passes.
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name != "." && name != "..";
}

}  // namespace

FakeEngine::FakeEngine(EngineScript script, FakeEngineOptions opts)
    : opts_(std::move(opts)), script_(std::move(script)) {
  // The script's "engine" member is applied over the options passed in. This happens only here:
  // setScript() leaves opts_ as it is.
  applyEngineOptions(script_.engine, opts_);
  used_.assign(script_.replies.size(), false);
  http_.setFallback([this](const FakeRequest& r) { return answer(r); });
}

FakeEngine::~FakeEngine() { stop(); }

Result<int> FakeEngine::start(const std::string& host, int port) {
  // Set before the server accepts connections, so the first /health request already measures from
  // a valid start time.
  started_ = std::chrono::steady_clock::now();
  return http_.start(host, port);
}

void FakeEngine::stop() { http_.stop(); }
int FakeEngine::port() const { return http_.port(); }
std::string FakeEngine::baseURL() const { return http_.baseURL(); }

// Forced health, saved slots and the start time survive the swap. used_ must be resized with the
// replies, since both are read by the same index.
void FakeEngine::setScript(EngineScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
  used_.assign(script_.replies.size(), false);
  chatSteps_ = 0;
}

// The new reply is tried after all existing ones, and the step count goes on from where it was.
void FakeEngine::addReply(EngineReply reply) {
  std::lock_guard lock(mu_);
  script_.replies.push_back(std::move(reply));
  used_.push_back(false);
}

size_t FakeEngine::unusedReplies() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (size_t i = 0; i < used_.size(); ++i) {
    if (!used_[i] && !script_.replies[i].repeat) ++n;
  }
  return n;
}

bool FakeEngine::healthy() const {
  std::lock_guard lock(mu_);
  // Both switches win over the load time, so setHealthy(true) can't make a never_healthy server
  // healthy.
  if (forcedUnhealthy_ || opts_.neverHealthy) return false;
  return std::chrono::steady_clock::now() - started_ >= opts_.loadTime;
}

void FakeEngine::setHealthy(bool on) {
  std::lock_guard lock(mu_);
  forcedUnhealthy_ = !on;
}

FakeReply FakeEngine::answer(const FakeRequest& r) {
  // A refused request returns before the script is touched: it uses up no reply and doesn't
  // advance the step count.
  if (!keyAccepted(r)) {
    FakeReply reply = llamaError(401, "Invalid API Key", "authentication_error");
    reply.failure = true;
    reply.note = "no valid API key";
    return reply;
  }
  Json body = r.json();
  EngineRequestView view{r.path, 0, body, r.body};
  std::optional<EngineReply> chosen;
  {
    // Searching and marking happen under one lock, so two simultaneous requests can't take the
    // same one-time reply. The reply is copied out, and rendering then needs no lock.
    std::lock_guard lock(mu_);
    // Counts every chat request that passed the key check, even one that matches nothing, starting
    // at 1. Other paths keep step 0.
    if (isChatPath(r.path)) view.step = ++chatSteps_;
    for (size_t i = 0; i < script_.replies.size(); ++i) {
      if (used_[i] || !llmMatches(script_.replies[i].match, view)) continue;
      // A repeating reply is never marked. With a one-time reply A before a repeating reply B,
      // both matching, the first request gets A and all later ones get B.
      if (!script_.replies[i].repeat) used_[i] = true;
      chosen = script_.replies[i];
      break;
    }
  }
  if (chosen) {
    if (chosen->http) {
      FakeReply reply = *chosen->http;
      // The two delays add up: 50 ms in the HTTP reply and 20 ms on the scripted one give 70 ms.
      reply.delay += chosen->delay;
      return reply;
    }
    FakeReply reply = renderChatReply(*chosen, body, r.seq, opts_.alias);
    reply.headers.insert(reply.headers.end(), chosen->headers.begin(), chosen->headers.end());
    return reply;
  }
  if (!isChatPath(r.path)) return builtin(r, body);
  FakeReply reply = llamaError(
      500,
      fmt::format("fake_engine: no scripted reply for chat request {} (step {})", r.seq, view.step),
      "server_error");
  reply.failure = true;
  reply.note = "no scripted reply";
  return reply;
}

FakeReply FakeEngine::builtin(const FakeRequest& r, const Json& body) {
  if (r.method == "GET" && r.path == "/health") {
    // healthy() locks mu_ itself and the mutex isn't recursive, so mu_ must not be held here.
    if (!healthy()) return llamaError(503, "Loading model", "unavailable_error");
    return FakeReply::json(200, {{"status", "ok"}});
  }
  if (r.method == "GET" && r.path == "/props") {
    Json props = {
        {"default_generation_settings", {{"n_ctx", opts_.nCtx}, {"params", Json::object()}}},
        {"total_slots", 1},
        {"model_alias", opts_.alias},
        {"model_path", opts_.modelPath},
        {"modalities", {{"vision", opts_.vision}, {"audio", false}}},
        {"build_info", opts_.buildInfo}};
    std::lock_guard lock(mu_);
    // Replaces whole top-level members: a scripted "modalities" drops the built-in object instead
    // of merging with it.
    for (const auto& [k, v] : script_.props.items()) props[k] = v;
    return FakeReply::json(200, props);
  }
  if (r.method == "GET" && endsWith(r.path, "/models")) {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      ids = script_.models;
    }
    // Without scripted models the list holds just the alias, so it is never empty.
    if (ids.empty()) ids.push_back(opts_.alias);
    Json data = Json::array();
    for (const auto& id : ids)
      data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    return FakeReply::json(200, {{"object", "list"}, {"data", data}});
  }
  if (r.method == "POST" && r.path == "/v1/review") {
    std::lock_guard lock(mu_);
    Json review =
        script_.review.is_null() ? Json{{"ok", true}, {"fixes", Json::array()}} : script_.review;
    return FakeReply::json(200, review);
  }
  if (r.method == "POST" && r.path == "/apply-template") {
    Json messages = Json::array(), tools = Json::array();
    if (const Json* m = member(body, "messages")) messages = *m;
    if (const Json* t = member(body, "tools")) tools = *t;
    if (!messages.is_array() || messages.empty()) {
      return llamaError(400, "'messages' is required", "invalid_request_error");
    }
    return FakeReply::json(200, {{"prompt", renderChatML(messages, tools, true)}});
  }
  if (r.method == "POST" && r.path == "/completion") {
    std::string prompt;
    readString(body, "prompt", prompt);
    // Estimates one token per four bytes, plus one so that an empty prompt still counts. A
    // 400-byte prompt gives 101 tokens and a prompt_ms of 202.
    int n = static_cast<int>(prompt.size() / 4) + 1;
    Json timings = {{"cache_n", 0},
                    {"prompt_n", n},
                    {"prompt_ms", n * 2.0},
                    {"prompt_per_token_ms", 2.0},
                    {"prompt_per_second", 500.0},
                    {"predicted_n", 1},
                    {"predicted_ms", 40.0},
                    {"predicted_per_token_ms", 40.0},
                    {"predicted_per_second", 25.0}};
    return FakeReply::json(200, {{"index", 0},
                                 {"content", " "},
                                 {"id_slot", 0},
                                 {"stop", true},
                                 {"model", opts_.alias},
                                 {"tokens_predicted", 1},
                                 {"tokens_evaluated", n},
                                 {"timings", timings}});
  }
  // The slot id in the path isn't read; the successful answers report slot 0.
  if (r.method == "POST" && r.path.starts_with("/slots/")) return slotAction(r, body);
  FakeReply reply = llamaError(
      500, fmt::format("fake_engine: nothing answers {} {}", r.method, r.path), "server_error");
  reply.failure = true;
  reply.note = "unknown endpoint";
  return reply;
}

FakeReply FakeEngine::slotAction(const FakeRequest& r, const Json& body) {
  std::string action = r.param("action"), file;
  readString(body, "filename", file);
  if (action != "save" && action != "restore" && action != "erase") {
    return llamaError(400, "Invalid action", "invalid_request_error");
  }
  // Erase needs no file, so it returns before the name is checked.
  if (action == "erase") return FakeReply::json(200, {{"id_slot", 0}, {"n_erased", 0}});
  if (!validSlotFile(file)) return llamaError(400, "Invalid filename", "invalid_request_error");
  // An empty path means there is no slot folder, and saves are then only remembered in
  // savedSlots_.
  std::string path = opts_.slotDir.empty() ? "" : opts_.slotDir + "/" + file;
  if (action == "save") {
    if (!path.empty()) {
      // A failed write returns before the name is remembered.
      if (auto ok = writeFileAtomic(path, "fake slot state\n"); !ok) {
        return llamaError(500, ok.error().message(), "server_error");
      }
    }
    std::lock_guard lock(mu_);
    savedSlots_.insert(file);
    return FakeReply::json(200, {{"id_slot", 0},
                                 {"filename", file},
                                 {"n_saved", 16},
                                 {"n_written", 16},
                                 {"timings", {{"save_ms", 0.1}}}});
  }
  bool known;
  // With a folder the disk decides, so a file deleted after its save can't be restored. The
  // error_code overload reports a failed lookup as not existing instead of throwing.
  if (!path.empty()) {
    std::error_code ec;
    known = std::filesystem::exists(path, ec);
  } else {
    std::lock_guard lock(mu_);
    known = savedSlots_.count(file) > 0;
  }
  if (!known) {
    return llamaError(
        400, "Unable to restore slot: No available space in KV cache or invalid slot save file",
        "invalid_request_error");
  }
  return FakeReply::json(200, {{"id_slot", 0},
                               {"filename", file},
                               {"n_restored", 16},
                               {"n_read", 16},
                               {"timings", {{"restore_ms", 0.1}}}});
}

}  // namespace tavrin
