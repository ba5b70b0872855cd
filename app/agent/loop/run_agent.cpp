/*
 * Runs one turn of the agent as a bounded series of steps. Each step builds a request from the
 * chat, asks the cloud or the local model server, and then retries, drops or saves the answer;
 * saved tool calls are run and their results saved, so that the next request contains them. In the
 * functions that return bool to the loop, true means go on and false means the turn is over.
 * Corrections travel between steps in member state: flags, the growing turn note, the forced tool
 * choice and the turn's trim level.
 */
#include "agent/loop/run_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "agent/agent_hooks.h"
#include "agent/instant/answer_memory.h"
#include "agent/loop/agent_run.h"
#include "agent/loop/execute_tool.h"
#include "agent/loop/repeat_checks.h"
#include "agent/loop/self_checks.h"
#include "agent/loop/work_turn.h"
#include "agent/request/adaptive.h"
#include "agent/request/agent_pace.h"
#include "agent/request/cloud_turn.h"
#include "agent/request/gen_speed.h"
#include "agent/request/messages.h"
#include "agent/request/stream.h"
#include "agent/turn.h"
#include "agent/upkeep/compaction.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "chat/image_store.h"
#include "chat/store.h"
#include "runtime/catalog/catalog.h"
#include "runtime/catalog/editions.h"
#include "runtime/cloud/own_cloud.h"
#include "runtime/engine/engine.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/setup/usage.h"
#include "store/settings.h"
#include "store/workspace.h"
#include "tools/args.h"
#include "tools/checks/lua_checks.h"
#include "tools/files/paths.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace agent_run_detail {

// `member` names the JSON field that takes the text, so one helper serves notices ("text") and the
// events that carry only a message id ("id").
void sendText(Turn& turn, std::string_view type, std::string_view member, const std::string& text) {
  Json e = turnEvent(type);
  e[member] = text;
  turn.send(std::move(e));
}
void sendNotice(Turn& turn, const std::string& text) { sendText(turn, "notice", "text", text); }
void sendError(Turn& turn, const std::string& text) { sendText(turn, "error", "text", text); }

// The newest user message decides, even when its content is empty; a chat without one gives an
// empty string.
std::string lastUserText(const Chat& chat) {
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return "";
}

}  // namespace agent_run_detail

namespace {

using namespace agent_run_detail;

// The longer cut goes into the saved chat, from which later requests are built; the shorter one
// goes only into the tool_result event.
constexpr size_t kStoredToolText = 30000;
constexpr size_t kShownToolText = 6000;
constexpr int kFailureStop = 6;
// Calls of one message that run. Every call saves the whole chat, so a message of many calls
// would hold the store for minutes; the rest share one failed result.
constexpr size_t kMaxCallsPerMessage = 16;
constexpr const char* kTooManyCalls = "too many tool calls in one message; at most 16";
constexpr int kMaxHiccupRetries = 3;

// Added to the turn note when a request failed over malformed tool arguments, so the next request
// tells the model what to change.
const char* const kBadJSONNote =
    "\n\nIMPORTANT: your last tool call was not valid JSON (usually an unescaped quote, a raw "
    "newline or a huge string). Keep tool arguments valid: escape quotes and newlines inside "
    "strings, and split big files into several smaller write_file/edit_file calls.";

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Appends the messages to the stored chat and to `chat` in one save. A failed save is logged and
// sent as the turn's error, and false returned: the turn then ends, as what it says next would be
// lost as well.
bool saveMessages(Turn& turn, Chat& chat, const std::vector<Message>& ms) {
  auto saved = updateChat(
      chat.id, [&](Chat& c) { c.messages.insert(c.messages.end(), ms.begin(), ms.end()); });
  if (saved) {
    // The caller's chat becomes the one updateChat returned, so references into the old
    // chat.messages must not be used after a save.
    chat = std::move(*saved);
    return true;
  }
  logf("[loop] saving messages of chat {}: {}", chat.id, saved.error().message());
  // The copy in memory still gets the messages, so the caller sees the same chat content as after
  // a successful save.
  chat.messages.insert(chat.messages.end(), ms.begin(), ms.end());
  sendError(turn, "The answer could not be saved: " + saved.error().message());
  return false;
}

// saveMessages for one message.
bool saveMessage(Turn& turn, Chat& chat, const Message& m) {
  return saveMessages(turn, chat, std::vector<Message>{m});
}

// The "📎 <path>" lines of a tool's text, trimmed, in order.
std::vector<std::string> fileLines(std::string_view text) {
  static constexpr std::string_view kClip = "📎 ";
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets a text ending in a newline give one last empty line; the break on npos ends the loop
  // in all cases.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.starts_with(kClip)) {
      std::string_view path = trimSpace(line.substr(kClip.size()));
      if (!path.empty()) out.emplace_back(path);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void sendFile(Turn& turn, const std::string& path) {
  Json e = turnEvent("file");
  e["path"] = path;
  e["name"] = std::filesystem::path(path).filename().string();
  const std::string project = projectOf(path).project;
  e["project"] = project;
  if (!project.empty()) {
    // "entry" is set only when the file belongs to a project whose folder can be found; otherwise
    // the event goes out without it.
    if (auto dir = projectDir(project)) e["entry"] = entryFile(*dir);
  }
  turn.send(std::move(e));
}

// Whether 6 or more failed tool results come after the last user message or successful tool
// result.
bool keptFailing(const Chat& chat) {
  // Counts back from the newest message and skips assistant messages, since one stands between the
  // results of two steps. Six failures in a row reach the limit; failure, success and five more
  // failures count as five.
  int failed = 0;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it) {
    if (it->role == "assistant") continue;
    if (it->role == "user") break;
    if (it->role == "tool") {
      // A result without tool_ok counts as failed here, unlike in priorFailure, which ignores it.
      if (it->tool_ok.value_or(false)) break;
      ++failed;
    }
  }
  return failed >= kFailureStop;
}

}  // namespace

namespace agent_run_detail {

// When setUp refuses, nothing else runs. After that each way out passes through endCompaction, so
// a turn that ends early still settles its note and gets its compaction.
void AgentRun::run() {
  if (!setUp()) return;
  for (int n = 0; n < kMaxAgentSteps; ++n) {
    if (!step(n)) {
      endCompaction();
      return;
    }
  }
  // Reached only when the last allowed step still wanted another one.
  sendNotice(turn_, fmt::format("Paused after {} steps — say \"continue\" and I'll pick up right "
                                "where I left off.",
                                kMaxAgentSteps));
  endCompaction();
}

void AgentRun::endCompaction() {
  settleNote();
  if (compactionWanted_) maybeCompact(chat_.id, nCtx_);
}

// Builds the request of step `n`. Order matters, because later assignments replace earlier ones:
// sampling values first, then the overrides for a repeated answer, then the forced tool choice and
// the thinking settings.
Json AgentRun::requestBody(int n) {
  BuildOptions build{.nCtx = nCtx_,
                     .vision = vision_,
                     .toolTokens = toolTokens_,
                     .trim = turn_.tight,
                     .imageURL = [](const std::string& name) { return imageDataURL(name); }};
  Json messages = buildMessages(chat_, tools_.system, contextText_, build);
  // A copy: the flag instructions are added anew for each request while their flag is set and do
  // not pile up in turnNote_.
  std::string note = turnNote_;
  if (flags_.doneMode) note += kDoneInstruction;
  if (flags_.repeatRetry) note += kRepeatInstruction;
  attachTurnNote(messages, note);

  Json body = {{"model", "tavrin"},    {"messages", std::move(messages)},
               {"stream", true},       {"stream_options", {{"include_usage", true}}},
               {"cache_prompt", true}, {"return_progress", true}};
  const Json sampling = samplingFor(model_, mode_);
  for (const auto& [k, v] : sampling.items()) body[k] = v;
  const bool haveTools = !tools_.tools.empty();
  if (haveTools) {
    body["tools"] = tools_.tools;
    // The tools stay listed but may not be called, so the model has to answer in words.
    if (flags_.doneMode) body["tool_choice"] = "none";
  }
  if (auto lora = loraFor(*edition_, chatEngine().loras())) body["lora"] = *lora;
  // Must follow the sampling loop, or the model's own temperature would replace this one.
  if (flags_.repeatRetry) {
    body["presence_penalty"] = 1.5;
    body["temperature"] = 1.0;
  }
  // Good for one request: the flag is cleared once used. In done mode, or without tools, it is
  // left set and "none" is not overwritten.
  if (forceTools_ && !flags_.doneMode && haveTools) {
    body["tool_choice"] = "required";
    forceTools_ = false;
  }
  const bool effort = model_ != nullptr && model_->effort;
  auto budget = [&](const std::string& m, bool lean) {
    body["thinking_budget_tokens"] = thinkBudget(m, lean, n);
  };
  // A model with effort levels gets a level, another one a token budget. In deep mode without
  // effort levels and without lean_, no budget is sent at all.
  if (mode_ == "deep") {
    if (effort) {
      body["reasoning_effort"] = "xhigh";
    } else if (lean_) {
      budget("deep", true);
    }
  } else if (mode_ == "think") {
    if (effort) {
      body["reasoning_effort"] = "medium";
    } else {
      budget("think", lean_);
    }
  } else if (mode_ == "fast") {
    body["reasoning_effort"] = "none";
  }
  return body;
}

bool AgentRun::brainBack(const char* failure, bool withCause) {
  if (auto ok = ensureBrain(turn_.ctx); !ok) {
    // A stopped turn ends without an error event, since the failure then only reflects the stop.
    if (!turn_.ctx.done()) {
      sendError(turn_, withCause ? failure + ok.error().message() : std::string(failure));
    }
    return false;
  }
  // Read again after each recovery, as the server may have come back under another address.
  base_ = chatEngine().baseURL();
  return true;
}

// One request and what follows from it. Failed streams are handled first, then answers to be asked
// again, then blank ones; only what passes all three is saved. That order keeps rejected text out
// of the chat and so out of the next request.
bool AgentRun::step(int n) {
  if (turn_.ctx.done()) return false;
  // The model server went away since the last step.
  if (base_.empty() && !boost_ && !brainBack("The brain stopped and couldn't restart: ", true)) {
    return false;
  }
  Json body = requestBody(n);
  // The same id marks the streamed events, a later discard and the saved message.
  const std::string id = newID();
  sendText(turn_, "assistant_start", "id", id);
  std::optional<Answer> answer = ask(body, id);
  if (!answer) return false;
  StreamResult& r = answer->result;
  if (r.error) return retryFailed(id, r, answer->crashesBefore);
  if (corrected(id, r, answer->cloud)) return true;
  if (isBlankAnswer({.content = r.content, .toolCalls = &r.toolCalls, .finish = r.finish})) {
    // Asked for again once already: an empty bubble is no answer, so none is kept.
    sendText(turn_, "discard", "id", id);
    sendNotice(turn_,
               "The brain gave an empty answer. Ask again, or put the question another way.");
    return false;
  }
  // Cleaned before saving, so the chat never holds the copied lines. Answers with tool calls and
  // mission runs are left as they came.
  if (r.toolCalls.empty() && !mission_) removePromptLeak(id, r);
  if (!saveAnswer(id, r, answer->cloud)) return false;
  if (!r.toolCalls.empty()) return runToolsAndGoOn(r.toolCalls);
  finishAnswer(id, r, answer->cloud);
  return false;
}

// Tries the cloud when boost_ is set and falls back to the local server when that gives no answer.
// nullopt means the turn is over and there is nothing to save.
std::optional<AgentRun::Answer> AgentRun::ask(Json& body, const std::string& id) {
  Answer a;
  if (boost_) {
    // The settings afresh, for the tree mode of this step.
    const Settings s = getSettings();
    if (auto answer = tryCloud(turn_, body, id, workTurn(lastText_), false, s.tree_mode, s)) {
      a.result = std::move(answer->result);
      a.cloud = true;
      // The answer may come without stats; an empty map is made so that the brain's name can be
      // stored, which corrected() reads later.
      if (!a.result.stats) a.result.stats.emplace();
      (*a.result.stats)["brain"] = "boost";
      (*a.result.stats)["brain_name"] = answer->label;
      if (!a.result.error) logf("[cloud] answered by {}", answer->label);
    }
    // Stopped before any cloud text: nothing to keep, and no local model to wake.
    if (!a.cloud && turn_.ctx.done()) return std::nullopt;
  }
  if (!a.cloud) {
    // step() does not bring up the local server for a boosted turn, so a fallback may find no
    // address yet.
    if (base_.empty()) {
      sendNotice(turn_, "Waking the brain up…");
      if (!brainBack("Tavrin's brain isn't loaded yet. Wait for it to finish loading.", false)) {
        return std::nullopt;
      }
    }
    // Taken before the stream starts, so retryFailed can tell a server that crashed during the
    // request from a dropped connection.
    a.crashesBefore = chatEngine().crashCount();
    // The prompt begins with the saved prefix only while the system message is the one it holds.
    const Json& messages = body["messages"];
    const bool prefixed = !prefixKey_.empty() && messages.is_array() && !messages.empty() &&
                          messages[0].is_object() && messages[0].contains("content") &&
                          messages[0]["content"] == tools_.system;
    // With any other system text the key is left empty, so the saved prefix is not used for a
    // prompt it does not match.
    a.result = streamCompletion(turn_, base_, body, id, prefixed ? prefixKey_ : "");
  }
  return a;
}

// Decides what a failed stream leads to: a stop keeps the partial text, a passing engine fault is
// retried, and the rest is reported as the turn's error.
bool AgentRun::retryFailed(const std::string& id, const StreamResult& r, uint64_t crashesBefore) {
  if (turn_.ctx.done()) {
    // Text or reasoning that had already arrived is kept and marked as stopped. The save's result
    // does not matter, as the turn ends either way.
    if (!r.content.empty() || !r.reasoning.empty()) {
      settleNote();
      (void)saveMessage(turn_, chat_,
                        Message{.id = id,
                                .role = "assistant",
                                .content = r.content + "\n\n*(stopped)*",
                                .reasoning = r.reasoning,
                                .time = nowUnix()});
    }
    return false;
  }
  const std::string hiccup = engineHiccup(*r.error);
  // Malformed calls and lost servers draw on the same count, so a fourth hiccup of either kind is
  // reported as an error.
  if (!hiccup.empty() && hiccups_ < kMaxHiccupRetries) {
    ++hiccups_;
    sendText(turn_, "discard", "id", id);
    if (hiccup == "badjson") {
      // Raises the trim level to at least 1 and never lowers one that is already higher.
      turn_.tight = std::max(turn_.tight, 1);
      turnNote_ += kBadJSONNote;
      sendNotice(turn_, "Fixing a malformed tool call and retrying…");
    } else {
      // The notice says "restarted" only when the server really ended (the watchdog brings
      // it back); a dropped stream from a live server is no restart. A crashed server's end
      // reaches its supervisor a moment after the stream breaks, so that moment is waited for
      // (within the retry wait) before the notice.
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(agentPace().restartUnit * hiccups_);
      auto waited = std::chrono::milliseconds(0);
      constexpr auto kSettleStep = std::chrono::milliseconds(20);
      // Polls every 20 ms, for at most 300 ms and never past `wait`. With a wait of 50 ms it
      // sleeps twice, as a third step would reach 60; the remaining 10 ms are slept after the
      // notice. `wait - waited` therefore cannot become negative.
      while (chatEngine().crashCount() == crashesBefore && waited + kSettleStep <= wait &&
             waited < std::chrono::milliseconds(300)) {
        if (!sleepFor(turn_.ctx, kSettleStep)) return false;
        waited += kSettleStep;
      }
      sendNotice(turn_, chatEngine().crashCount() != crashesBefore
                            ? "The brain restarted — picking up where I left off…"
                            : "The brain stopped answering — picking up where I left off…");
      if (!sleepFor(turn_.ctx, wait - waited)) return false;
      // If the server is not back yet and this is empty, the next step or its ask() brings it up
      // through brainBack.
      base_ = chatEngine().baseURL();
    }
    return true;
  }
  sendError(turn_, r.error->message());
  return false;
}

void AgentRun::removePromptLeak(const std::string& id, StreamResult& r) {
  std::string cleaned = stripPromptLeak(r.content, tools_.system);
  // If nothing would be left after cleaning, the answer stays as it was rather than turn blank
  // after the blank check.
  if (cleaned != r.content && !trimSpace(cleaned).empty()) {
    r.content = std::move(cleaned);
    // The text was already streamed, so the page needs the whole cleaned content in its place.
    Json e = turnEvent("content_set");
    e["id"] = id;
    e["content"] = r.content;
    turn_.send(std::move(e));
  }
}

// Saves first and reports after: when the save fails, no speed, usage or stats event is recorded
// for the answer.
bool AgentRun::saveAnswer(const std::string& id, const StreamResult& r, bool cloud) {
  std::map<std::string, Json> stats = r.stats ? *r.stats : std::map<std::string, Json>{};
  if (recipe_ && !stats.empty()) stats["recipe"] = true;
  settleNote();
  if (!saveMessage(turn_, chat_,
                   Message{.id = id,
                           .role = "assistant",
                           .content = r.content,
                           .reasoning = r.reasoning,
                           .tool_calls = r.toolCalls,
                           .time = nowUnix(),
                           .stats = stats})) {
    return false;
  }
  if (stats.empty()) return true;
  // A cloud answer says nothing about the speed of the local model. A local one without a numeric
  // "tps" is noted as 0.
  if (!cloud) {
    auto tps = stats.find("tps");
    noteGenTPS(tps != stats.end() && tps->second.is_number() ? tps->second.get<double>() : 0.0);
  }
  // The server's figures are untrusted numbers: read as usage counts them, summed without
  // wrapping.
  stats["ctx_used"] = addCounts(addCounts(statCount(stats, "tokens"), statCount(stats, "cached")),
                                statCount(stats, "prompt"));
  stats["n_ctx"] = nCtx_;
  // The save replaced chat_ as a whole, so the last message is checked to be this answer before
  // its stats are overwritten.
  if (!chat_.messages.empty() && chat_.messages.back().id == id) {
    chat_.messages.back().stats = stats;
  }
  recordUsage(model_ != nullptr ? model_->id : "", chat_.edition, chat_.source, stats,
              static_cast<int64_t>(r.toolCalls.size()));
  Json e = turnEvent("stats");
  e["id"] = id;
  e["stats"] = mapToJSON(stats);
  turn_.send(std::move(e));
  return true;
}

// The failure check runs after all calls of the message, so one success among the latest results
// can reset the run of failures.
bool AgentRun::runToolsAndGoOn(const std::vector<ToolCall>& calls) {
  if (!runTools(calls)) return false;
  if (keptFailing(chat_)) {
    sendNotice(turn_,
               "I kept hitting errors, so I stopped to avoid looping. Tell me what to try, or "
               "say \"continue\" to give it another go.");
    return false;
  }
  return true;
}

void AgentRun::finishAnswer(const std::string& id, const StreamResult& r, bool cloud) {
  // Only a cloud answer whose code shows no problems is remembered, as it may be used again for a
  // later question.
  if (cloud && replyCodeProblems(r.content).empty()) {
    rememberAnswer(lastText_, r.content, "boost", id);
  }
  if (r.finish == "length") {
    sendNotice(turn_,
               "Reply hit the context limit. Start a new chat or raise the context size in "
               "Settings.");
  }
}

// Gives the answer to checkAnswer and carries out its verdict. True means the answer was discarded
// and the next step asks again.
bool AgentRun::corrected(const std::string& id, const StreamResult& r, bool cloud) {
  std::string brain;
  if (r.stats) {
    if (auto it = r.stats->find("brain_name"); it != r.stats->end() && it->second.is_string()) {
      brain = it->second.get<std::string>();
    }
  }
  // Holds pointers to the chat and to the turn's problems, not copies; both outlive this call.
  const TurnFacts facts{.chat = &chat_,
                        .lastUserText = lastText_,
                        .olderGeneration = older_,
                        .haveTools = !tools_.tools.empty(),
                        .toolRuns = toolRuns_,
                        .trim = turn_.tight,
                        .problems = &turn_.problems};
  const AnswerFacts answer{.content = r.content,
                           .toolCalls = &r.toolCalls,
                           .finish = r.finish,
                           .cloud = cloud,
                           .brainName = brain};
  // The checks reach the cloud review, the code checks and the notices through these functions;
  // `this` is captured, so they must not be kept beyond the call.
  CheckSeams seams{.codeProblems = [](std::string_view a) { return replyCodeProblems(a); },
                   .workTurn = [](const std::string& text) { return workTurn(text); },
                   .review =
                       [this](const std::string& text, const std::string& content) {
                         return cloudReview(turn_.ctx, text, content);
                       },
                   .notice = [this](const std::string& text) { sendNotice(turn_, text); }};
  Correction c = checkAnswer(flags_, facts, answer, seams);
  // Added even when no retry is asked for, so an instruction can also apply to later steps of the
  // turn.
  turnNote_ += c.instruction;
  if (!c.retry) return false;
  if (c.raiseTrim) ++turn_.tight;
  if (c.forceTools) forceTools_ = true;
  // The answer was never saved, so this event is all that is needed to take it back.
  sendText(turn_, "discard", "id", id);
  if (!c.notice.empty()) sendNotice(turn_, c.notice);
  return true;
}

bool AgentRun::runTools(const std::vector<ToolCall>& calls) {
  // Of 20 calls the first 16 run, the 17th gets the refusal below and the last three get no
  // result.
  const size_t running = std::min(calls.size(), kMaxCallsPerMessage);
  for (size_t i = 0; i < running; ++i) {
    const ToolCall& call = calls[i];
    // Checked before each call, so a stop during one tool keeps the next from starting.
    if (turn_.ctx.done()) return false;
    ToolResult res = executeTool(turn_, chat_, call.id, call.name, call.arguments, tools_.refs);
    // From the next request on, the model may only answer in words.
    if (res.ok && call.name == tool_name::kLaunchBusiness) flags_.doneMode = true;

    Message m{.id = newID(),
              .role = "tool",
              .content = cutText(res.text, kStoredToolText),
              .tool_call_id = call.id,
              .tool_name = call.name,
              .tool_ok = res.ok,
              .time = nowUnix()};
    if (res.ok && !res.written.empty()) {
      m.file = res.written;
      m.project = projectOf(m.file).project;
    }
    if (res.ok) {
      m.files = fileLines(res.text);
      // A path the tool reports as written comes first; the first listed file stands in only when
      // there is none.
      if (m.file.empty() && !m.files.empty()) {
        m.file = m.files.front();
        m.project = projectOf(m.file).project;
      }
    }
    // The result is kept until the events are out: the tool has already run, so the page is told
    // about it even if the chat could not be saved.
    const bool saved = saveMessage(turn_, chat_, m);

    Json e = turnEvent("tool_result");
    e["call_id"] = call.id;
    e["id"] = m.id;
    e["ok"] = res.ok;
    e["output"] = cutText(res.text, kShownToolText);
    turn_.send(std::move(e));
    // The listed files take precedence, and the single written file is sent only when the text
    // lists none.
    if (!m.files.empty()) {
      for (const std::string& f : m.files) sendFile(turn_, f);
    } else if (!m.file.empty()) {
      sendFile(turn_, m.file);
    }
    // Failed runs count too; the answer checks receive this number as a fact of the turn.
    ++toolRuns_;
    if (!saved) return false;
  }
  if (running == calls.size()) return true;
  if (turn_.ctx.done()) return false;

  // The calls past the limit share one failed result, under the first one's id: the request
  // leaves out calls without a result, so the model sees that call refused and none of the rest.
  const ToolCall& first = calls[running];
  const Message m{.id = newID(),
                  .role = "tool",
                  .content = kTooManyCalls,
                  .tool_call_id = first.id,
                  .tool_name = first.name,
                  .tool_ok = false,
                  .time = nowUnix()};
  const bool saved = saveMessage(turn_, chat_, m);
  Json e = turnEvent("tool_result");
  e["call_id"] = m.tool_call_id;
  e["id"] = m.id;
  e["ok"] = false;
  e["output"] = m.content;
  turn_.send(std::move(e));
  // A successful save lets the turn go on, so the model can read the refusal and send fewer calls.
  return saved;
}

}  // namespace agent_run_detail

// The run lives only for this call; messages and events go to the caller's `chat` and `turn`,
// which must stay valid until it returns.
void runAgent(Turn& turn, Chat& chat, const std::string& mode) {
  agent_run_detail::AgentRun(turn, chat, mode).run();
}

}  // namespace tavrin
