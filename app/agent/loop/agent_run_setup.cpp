// The set-up of a turn before the loop's first step: instant answers, the model, the mode, the
// tools, the prompt and the notes.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include "agent/instant/answer_memory.h"
#include "agent/instant/instant_math.h"
#include "agent/instant/intent_notes.h"
#include "agent/instant/recipes.h"
#include "agent/instant/time_note.h"
#include "agent/loop/agent_run.h"
#include "agent/request/adaptive.h"
#include "agent/request/chat_toolset.h"
#include "agent/request/lessons.h"
#include "agent/request/messages.h"
#include "agent/request/mission_toolset.h"
#include "agent/request/prompts.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "runtime/cloud/providers.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/lean_mode.h"
#include "runtime/engine/prompt_cache.h"
#include "runtime/gate/brain_gate.h"

namespace tavrin::agent_run_detail {
namespace {

const char* const kDelegateNote =
    "\n\nTHE USER WANTS YOU TO DECIDE. Do not ask any questions. Invent a strong name, tagline, "
    "audience and theme yourself and do the task right now with your tools (for a website: call "
    "build_website with a full spec — at least 4 sections, real-sounding copy, prices). "
    "Afterwards, say in one line what you chose and that they can ask for changes.";

// The time each step of the set-up took, for one log line per turn.
class StepTimes {
 public:
  void mark(const char* step) {
    const auto now = steadyNow();
    parts_ += fmt::format("{}{} {:.1f}", parts_.empty() ? "" : ", ", step, msBetween(last_, now));
    last_ = now;
  }
  void log(const std::string& chatID) const {
    logf("[loop] turn set-up of chat {} took {:.1f} ms ({})", chatID, msBetween(start_, last_),
         parts_);
  }

 private:
  static double msBetween(std::chrono::steady_clock::time_point a,
                          std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  }
  std::chrono::steady_clock::time_point start_ = steadyNow(), last_ = start_;
  std::string parts_;
};

// Runs in the note's saving thread before it saves.
std::mutex noteHoldMu;
std::function<void(const std::string&)> noteHold;

void saveNote(const UserNoteSave& save) {
  std::function<void(const std::string&)> hold;
  {
    std::lock_guard lock(noteHoldMu);
    hold = noteHold;
  }
  if (hold) hold(save.chatID);
  if (auto ok = saveUserNote(save); !ok) {
    logf("[loop] saving the note of chat {}: {}", save.chatID, ok.error().message());
  }
}

}  // namespace

AgentRun::~AgentRun() { settleNote(); }

void AgentRun::saveNoteBeside(UserNoteSave save) {
  settleNote();
  if (!save.needed()) return;
  try {
    noteSave_ = startThread([save] { saveNote(save); });
  } catch (const std::system_error& e) {
    logf("[loop] saving the note beside the request: {}", e.what());
    saveNote(save);
  }
}

void AgentRun::settleNote() {
  if (noteSave_.joinable()) noteSave_.join();
}

bool AgentRun::setUp() {
  StepTimes times;
  // Instant answers.
  // A recipe answers first, then a plain sum.
  if (instantRecipe(turn_, chat_) || instantMath(turn_, chat_)) return false;
  times.mark("instant");

  // Settings, model, engine; the model woken when it is not running.
  settings_ = getSettings();
  model_ = modelByID(settings_.model_id);
  lastText_ = lastUserText(chat_);
  mission_ = chat_.source == "mission";
  boost_ = boostWanted(lastText_, &chat_, settings_);
  Json view = chatEngine().snapshot();
  base_ = chatEngine().baseURL();
  if (base_.empty()) {
    if (boost_) {
      // The local model wakes while the cloud answers.
      try {
        startThread([] { (void)ensureBrain(Context::background()); }).detach();
      } catch (const std::system_error& e) {
        logf("[loop] waking the brain in the background: {}", e.what());
      }
    } else {
      sendNotice(turn_, "Waking the brain up…");
      if (auto ok = ensureBrain(turn_.ctx); !ok) {
        if (!turn_.ctx.done()) {
          sendError(turn_, "Tavrin's brain isn't loaded yet (" + view.value("status", "") +
                               "). Wait for it to finish loading.");
        }
        return false;
      }
      view = chatEngine().snapshot();
      base_ = chatEngine().baseURL();
    }
  }

  times.mark("model");

  // Context size, lean mode, edition and thinking mode.
  vision_ = view.value("vision", false);
  nCtx_ = view.value("n_ctx", int64_t{0});
  edition_ = &findEdition(chat_.edition);
  lean_ = isLean() || edition_->fast;
  older_ = edition_->gen < 2;
  if (edition_->fast) mode_ = "fast";
  if (mode_.empty() || mode_ == "auto") {
    mode_ = older_ ? "think" : adaptiveMode(lastText_, lean_);
    sendText(turn_, "mode", "mode", mode_);
  }

  // Compaction afterwards; tools and system prompt.
  compactionWanted_ = !older_ && !mission_;
  ChatToolset set = toolset(chat_, model_, lean_);
  tools_.tools = std::move(set.tools);
  tools_.refs = std::move(set.refs);
  tools_.system = std::move(set.system);

  times.mark("tools");

  // Prompt and notes.
  std::string notes;
  bool contextChanged = false;
  const std::string role =
      hooks_.rolePrompt ? hooks_.rolePrompt(lowerASCII(turn_.role)) : std::string();
  if (mission_) {
    for (const std::string& part :
         {editionPrompt(*edition_, lean_), role, turn_.extra, lessonsBlock()}) {
      if (!part.empty()) tools_.system += "\n\n" + part;
    }
  } else {
    // Stored with the note below: one save for the set-up.
    contextChanged = refreshChatContext(chat_, lean_);
    contextText_ = chat_.ctx;
    if (!role.empty()) notes += "\n\n" + role;
    if (!trimSpace(turn_.extra).empty()) notes += "\n\n" + std::string(trimSpace(turn_.extra));
  }

  times.mark("context");

  // Fresh information.
  if (!older_ && !edition_->fast && !mission_ && needsFresh(lastText_)) {
    std::string found = autoResearch(turn_.ctx, lastText_);
    if (!found.empty()) {
      turnNote_ = "\n\n" + found;
      sendNotice(turn_, "🔎 Checked the web for up-to-date info");
    }
  }

  times.mark("fresh");

  // Tool token estimate; knowledge notes.
  toolTokens_ = toolTokens(tools_.tools);
  std::string recipe = recipeNote(chat_, lastText_);
  if (!recipe.empty()) {
    turnNote_ += recipe;
    recipe_ = true;
  } else if (!boost_) {
    turnNote_ += recallAnswer(lastText_);
  }

  times.mark("recall");

  // Exact arithmetic; a user who leaves the decisions to us.
  if (std::string math = exactMath(lastText_); !math.empty()) {
    notes += "\n\nCalculator (exact — use these numbers, never different ones): " + math;
  }
  if (!tools_.tools.empty() && userDelegates(chat_, lastText_)) {
    notes += kDelegateNote;
    forceTools_ = true;
  }

  // The notes: on the user's message, or for missions on the turn note.
  if (!mission_) {
    std::string note = notes;
    if (hooks_.intentNotes) note += hooks_.intentNotes(chat_, lastText_);
    note += timeLine(lastText_, unixNow());
    times.mark("notes");
    saveNoteBeside(applyUserNote(chat_, trimSpace(note), contextChanged));
  } else if (!notes.empty()) {
    turnNote_ += notes;
  }

  times.mark("note set");

  // The model server's saved prompt prefix.
  if (!boost_ && !mission_) {
    prefixKey_ = ensurePrefix(turn_.ctx, chat_, model_, tools_.system, tools_.tools);
  }
  times.mark("prefix");
  times.log(chat_.id);
  return true;
}

}  // namespace tavrin::agent_run_detail

namespace tavrin {

void setNoteSaveHoldForTest(std::function<void(const std::string&)> hold) {
  std::lock_guard lock(agent_run_detail::noteHoldMu);
  agent_run_detail::noteHold = std::move(hold);
}

}  // namespace tavrin
