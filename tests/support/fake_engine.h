// FakeEngine: a scripted OpenAI-compatible model server on FakeHttp. It answers chat completions
// (streamed or plain) from a script, and the model server's other endpoints from built-in
// answers: GET /health, GET /props, POST /completion, POST /apply-template,
// POST /slots/<id>?action=save|restore, GET .../models and POST /v1/review (so one server can
// also stand in for a cloud provider and the program's own cloud). Every request is recorded
// (FakeHttp); a request no reply matches answers 500 and is recorded as a failure.
//
// A script (JSON, files under tests/support/scripts/) is an ordered list of replies. Each request
// takes the first unused reply whose `match` holds (a reply with "repeat" stays available):
//   {"replies": [
//     {"match": {"step": 1, "user_contains": "weather", "tool_result": false,
//                "tool_choice": "required", "stream": true, "model": "m",
//                "body_contains": "text", "path": "*/chat/completions"},
//      "frames": [{"reasoning": "hm"}, {"content": "Hi", "delay_ms": 20},
//                 {"tool_calls": [{"index": 1, "id": "call_b", "name": "f", "arguments": "{"}]},
//                 {"finish": "tool_calls"}, {"timings": true}, {"usage": true},
//                 {"progress": {"total": 100, "processed": 50}}, {"error": "boom"},
//                 {"raw": ": comment\n"}, {"long_content": 2000000},
//                 {"content": "é", "split": "utf8"}, {"hang": true}, {"drop": true},
//                 {"reasoning": "hm", "forever": true}],
//      "done": true, "headers": {"X-Tavrin-Brain": "b"}},
//     {"status": 400, "json": {"error": {"message": "..."}}},   // any FakeHttp reply form
//     {"match": {"path": "/slots/0"}, "status": 503, "text": "busy"}],
//    "props": {"build_info": "b7"}, "models": ["a", "b"], "review": {"ok": true, "fixes": []},
//    "engine": {"load_ms": 500, "never_healthy": false, "n_ctx": 32768, "vision": false}}
// Match members: `step` is the request's number among chat requests (1-based); `user_contains`
// looks in the last user message; `tool_result` is whether a tool message follows the last user
// message; `tool_choice` compares the request's text value (or the function name of an object,
// "" when absent). `path` (default "*/chat/completions"): "*x" matches paths ending in x, "x*"
// paths starting with x. Frames become server-sent-event chunks in order; `split` writes the
// chunk's line in two pieces (after N bytes, or inside its first multi-byte character); `forever`
// sends the frame's line over and over until the client leaves (the frames after it never go
// out); `after_file` holds the frame (after its delay) until that file exists, for a stream only.
// A scripted reply for another path replaces that path's built-in answer.
//
// Thread-safe: the script may be replaced while the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tests/support/fakehttp.h"

namespace tavrin {

struct EngineMatch {
  int step = 0;  // 0: any
  std::string userContains;
  std::optional<bool> toolResult;
  std::optional<std::string> toolChoice;
  std::optional<bool> stream;
  std::string model;
  std::string bodyContains;
  std::string path = "*/chat/completions";
};

struct EngineReply {
  EngineMatch match;
  bool repeat = false;
  std::vector<Json> frames;            // chat completion frames
  bool done = true;                    // end the stream with "data: [DONE]"
  std::optional<FakeReply> http;       // answered as it is instead of frames
  FakeHeaders headers;                 // added to a frames answer ("headers": {"X-A": "b"})
  std::chrono::milliseconds delay{0};  // before the answer starts
};

struct FakeEngineOptions {
  int nCtx = 32768;
  bool vision = false;
  std::string buildInfo = "b1-fake";
  std::string alias = "tavrin";
  std::string modelPath;
  std::string slotDir;                    // where /slots saves; empty: remembered in memory
  std::chrono::milliseconds loadTime{0};  // /health answers 503 this long after start
  bool neverHealthy = false;
};

struct EngineScript {
  std::vector<EngineReply> replies;
  Json props = Json::object();  // members replacing those of the built-in /props answer
  std::vector<std::string> models;
  Json review;  // the /v1/review answer; null: {"ok": true, "fixes": []}
  Json engine;  // the script's "engine" member, if any
};

// Parses a script; errors name the reply index ("reply 2: frames must be a list").
[[nodiscard]] Result<EngineScript> parseEngineScript(const Json& j);
[[nodiscard]] Result<EngineScript> loadEngineScript(const std::string& path);
// Applies the script's "engine" member (load_ms, never_healthy, n_ctx, vision, build_info).
void applyEngineOptions(const Json& engine, FakeEngineOptions& opts);

// What a request looks like to the matcher.
struct EngineRequestView {
  std::string path;
  int step = 0;  // for chat requests; 0 otherwise
  Json body;
  std::string rawBody;
};
bool llmMatches(const EngineMatch& m, const EngineRequestView& req);

// The HTTP answer for a chat reply: chunks for a streamed request, one chat.completion object
// otherwise. `seq` makes the completion id.
FakeReply renderChatReply(const EngineReply& reply, const Json& request, uint64_t seq,
                          const std::string& alias);

// ChatML rendering of messages and tools, the shape of the tiny test model's template.
std::string renderChatML(const Json& messages, const Json& tools, bool addGenerationPrompt);

class FakeEngine {
 public:
  explicit FakeEngine(EngineScript script = {}, FakeEngineOptions opts = {});
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // See FakeHttp::start. The load time counts from here.
  [[nodiscard]] Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const;
  std::string baseURL() const;

  // Replaces the script; the step count and the used replies start afresh.
  void setScript(EngineScript script);
  void addReply(EngineReply reply);
  // Replies not used yet (repeating replies excluded).
  size_t unusedReplies() const;
  // True once /health answers 200.
  bool healthy() const;
  // Forces /health to answer 503 (false) or follow the load time again (true).
  void setHealthy(bool on);

  // The request record and the failure switches of the underlying server.
  FakeHttp& http() { return http_; }
  std::vector<FakeRequest> requests() const { return http_.requests(); }
  std::vector<FakeRequest> failures() const { return http_.failures(); }

 private:
  FakeReply answer(const FakeRequest& r);
  FakeReply builtin(const FakeRequest& r, const Json& body);
  FakeReply slotAction(const FakeRequest& r, const Json& body);

  // Read-only after construction, apart from the script under mu_:
  FakeEngineOptions opts_;
  std::chrono::steady_clock::time_point started_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  EngineScript script_;
  std::vector<bool> used_;
  int chatSteps_ = 0;
  bool forcedUnhealthy_ = false;
  std::set<std::string> savedSlots_;

  FakeHttp http_;  // last: its threads stop before the members above go
};

}  // namespace tavrin
