/*
 * Answers health checks and single chat completions for callers of any web origin. A chat request
 * is decoded leniently, waits at the brain gate, is rebuilt by openChatRequest into a request for
 * the model server, and is sent under the caller's own context. The server's answer is then
 * reduced to the reply text, the time taken and the token speed. The brain hold covers only the
 * exchange with the model server, not the reading of its answer.
 */
#include "agent/turn/open_api.h"

#include <chrono>
#include <string>

#include "agent/request/prompts.h"
#include "http/frame.h"
#include "net/http_client.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/lean_mode.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"
#include "store/settings.h"

namespace tavrin {
namespace {

// A browser withholds a cross-origin response from the page unless this header is on it, so each
// handler sets it before writing anything.
void allowAnyOrigin(ResponseWriter& w) { w.header().set("Access-Control-Allow-Origin", "*"); }

void getHealth(Request&, ResponseWriter& w) {
  allowAnyOrigin(w);
  // Null when the saved id is not in the catalog; the name is then plain "Tavrin".
  const ModelSpec* model = modelByID(getSettings().model_id);
  std::string status = chatEngine().status();
  Json health = Json::object();
  health["ok"] = status == "ready";
  health["model"] = model ? "Tavrin (" + model->base + ")" : std::string("Tavrin");
  health["local_only"] = true;
  health["note"] = "engine " + status;
  writeJSONResp(w, 200, health);
}

// A browser asks this before a page may post JSON to another origin, and sends the post only if
// Content-Type is allowed here.
void optionsChat(Request&, ResponseWriter& w) {
  allowAnyOrigin(w);
  w.header().set("Access-Control-Allow-Headers", "Content-Type");
  w.header().set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  w.writeHeader(200);
}

void postChat(Request& req, ResponseWriter& w) {
  // Every answer carries the header; an unreadable body reads as empty members.
  allowAnyOrigin(w);
  auto decoded = decode(req);
  Json body = decoded && decoded->is_object() ? std::move(*decoded) : Json::object();

  // The model server, held shared for the whole completion.
  if (chatEngine().baseURL().empty() && !imageEngine().isSwapped()) {
    // An empty address alone does not end the request: while the image engine is swapped in, it
    // goes on to brainUse, which settles the outcome.
    writeJSONError(w, 503, "engine not ready");
    return;
  }
  auto use = brainUse(req.ctx);
  if (!use) {
    if (req.ctx.done()) return;  // the caller left while the gate waited
    writeJSONError(w, 503, "engine not ready: " + use.error().message());
    return;
  }

  // The completion: no overall limit (the server answers once it is done), but it ends with
  // the caller, so a page that leaves does not keep the model busy for nothing.
  Json completion = openChatRequest(body);
  // Taken after the gate, so the reported seconds leave out the wait for the brain.
  auto started = std::chrono::steady_clock::now();
  HttpRequest out{.method = "POST",
                  .url = use->url() + "/v1/chat/completions",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = toJSON(completion),
                  .headerTimeout = std::chrono::milliseconds(0)};
  addEngineKey(out);
  auto resp = httpClient().send(req.ctx, out);
  // Released before the result is looked at, so every path below is free of the hold and a slow
  // caller cannot prolong it.
  use->release();
  if (!resp) {
    if (req.ctx.done()) return;
    writeJSONError(w, 502, resp.error().message());
    return;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Whatever the status: a body without choices gives an empty reply.
  std::string reply;
  // Stays null when the server sends no timings, so "tok_per_s" is present in every 200 answer.
  Json tokPerSecond = nullptr;
  if (auto answer = parseJSON(resp->body); answer && answer->is_object()) {
    const Json* choices = member(*answer, "choices");
    if (choices && choices->is_array() && !choices->empty()) {
      if (const Json* message = member((*choices)[0], "message")) {
        readString(*message, "content", reply);
      }
    }
    const Json* timings = member(*answer, "timings");
    if (timings && timings->is_object()) {
      if (const Json* tps = member(*timings, "predicted_per_second")) tokPerSecond = *tps;
    }
  }

  // The answer.
  Json result = Json::object();
  result["reply"] = reply;
  result["seconds"] = seconds;
  result["tok_per_s"] = tokPerSecond;
  result["model"] = "Tavrin";
  result["local_only"] = true;
  writeJSONResp(w, 200, result);
}

}  // namespace

Json openChatRequest(const Json& body) {
  std::string message;
  int64_t maxNew = 0;
  double temperature = 0;
  bool hasTemperature = false;
  if (body.is_object()) {
    readString(body, "message", message);
    readInt(body, "max_new", maxNew);
    // The flag is needed because 0 is a usable temperature and cannot stand for "not given".
    hasTemperature = readDouble(body, "temperature", temperature);
  }
  const ModelSpec* model = modelByID(getSettings().model_id);
  Json req = Json::object();
  req["model"] = "tavrin";
  req["reasoning_effort"] = "none";
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", openSystemPrompt(model, isLean())}});
  messages.push_back(Json{{"role", "user"}, {"content", message}});
  req["messages"] = std::move(messages);
  Json sampling = samplingFor(model, "fast");
  // Copied before the caller's values so that those win: a given temperature replaces the fast
  // one. A max_new of 200 becomes max_tokens 200, while 0 or -3 counts as not given.
  for (const auto& [key, value] : sampling.items()) req[key] = value;
  if (maxNew > 0) req["max_tokens"] = maxNew;
  if (hasTemperature) req["temperature"] = temperature;
  return req;
}

void openApiRoutes(Router& router) {
  router.handle("GET /health", getHealth);
  router.handle("OPTIONS /chat", optionsChat);
  router.handle("POST /chat", postChat);
}

}  // namespace tavrin
