/*
 * Runs one chat turn against the model: announces an answer id, streams the completion and stores
 * the result. The same id goes into the start event, the stream call, the stats event and the
 * saved message, which ties them together. A failed request or save returns early and leaves the
 * caller's chat as it was.
 */
#include "agent/run_agent.h"

#include <ctime>

#include "agent/stream.h"
#include "agent/turn.h"
#include "base/ids.h"
#include "base/log.h"
#include "chat/store.h"
#include "runtime/catalog/catalog.h"
#include "store/settings.h"

namespace tavrin {
namespace {

// The chat's user and assistant texts as model messages; the turn's extra instructions travel on
// the last user message.
Json chatMessages(const Chat& chat, const std::string& extra) {
  Json out = Json::array();
  // An index into out, not into chat.messages, since skipped roles shift the two apart: for user,
  // tool, assistant, user it ends as 2, not 3.
  int lastUser = -1;
  for (const Message& m : chat.messages) {
    if (m.role != "user" && m.role != "assistant") continue;
    if (m.role == "user") lastUser = static_cast<int>(out.size());
    out.push_back({{"role", m.role}, {"content", m.content}});
  }
  if (lastUser >= 0 && !extra.empty()) {
    out[lastUser]["content"] = out[lastUser]["content"].get<std::string>() + "\n\n" + extra;
  }
  return out;
}

void sendError(Turn& turn, const std::string& text) {
  Json e = turnEvent("error");
  e["text"] = text;
  turn.send(std::move(e));
}

}  // namespace

void runAgent(Turn& turn, Chat& chat, const std::string& mode) {
  const std::string id = newID();
  Json start = turnEvent("assistant_start");
  start["id"] = id;
  turn.send(std::move(start));

  Json body = {{"model", "tavrin"},    {"messages", chatMessages(chat, turn.extra)},
               {"stream", true},       {"stream_options", {{"include_usage", true}}},
               {"cache_prompt", true}, {"return_progress", true}};
  const Json sampling = samplingFor(modelByID(getSettings().model_id), mode);
  // Copied last, so a sampling key that repeats one set above replaces it.
  for (const auto& [k, v] : sampling.items()) body[k] = v;
  StreamResult r = streamCompletion(turn, "", body, id);
  const bool stopped = turn.ctx.done();
  // A stopped turn that received content or reasoning goes on to be saved. Stopped with nothing
  // received, it returns silently; an error without a stop is reported and any partial text is
  // dropped.
  if (r.error && !(stopped && (!r.content.empty() || !r.reasoning.empty()))) {
    if (!stopped) sendError(turn, r.error->message());
    return;
  }

  Message m;
  m.id = id;
  m.role = "assistant";
  m.content = r.content;
  m.reasoning = r.reasoning;
  m.tool_calls = r.toolCalls;
  m.time = static_cast<int64_t>(std::time(nullptr));
  if (r.stats) m.stats = *r.stats;
  if (!m.stats.empty()) {
    Json ev = turnEvent("stats");
    ev["id"] = id;
    ev["stats"] = mapToJSON(m.stats);
    turn.send(std::move(ev));
  }
  auto saved = updateChat(chat.id, [&](Chat& c) { c.messages.push_back(m); });
  if (!saved) {
    logf("[loop] saving the answer in chat {}: {}", chat.id, saved.error().message());
    sendError(turn, "saving the answer: " + saved.error().message());
    return;
  }
  chat = std::move(*saved);
}

}  // namespace tavrin
