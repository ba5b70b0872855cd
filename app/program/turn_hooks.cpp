#include "program/turn_hooks.h"

#include "agent/instant/answer_memory.h"
#include "agent/instant/instant_math.h"
#include "agent/instant/intent_notes.h"
#include "agent/instant/recipes.h"
#include "agent/loop/loop_hooks.h"
#include "missions/ledger.h"
#include "missions/status_report.h"
#include "sites/projects.h"

namespace tavrin {
namespace {

constexpr size_t kRecentProjects = 5;

}  // namespace

void setTurnNoteHooks() {
  prepareInstantMath();
  prepareIntentNotes();
  updateLoopHooks([](LoopHooks& h) {
    // A recipe answers first, then a plain sum.
    h.instantAnswer = [](Turn& turn, Chat& chat) {
      return instantRecipe(turn, chat) || instantMath(turn, chat);
    };
    h.recipeNote = [](const Chat& chat, const std::string& text) { return recipeNote(chat, text); };
    h.exactMath = [](const std::string& text) { return exactMath(text); };
    h.userDelegates = [](const Chat& chat, const std::string& text) {
      return userDelegates(chat, text);
    };
    h.intentNotes = [](const Chat& chat, const std::string& text) {
      return intentNotes(chat, text,
                         {.report = statusReport, .ledger = ledgerSummary, .projects = [] {
                            return recentProjectNames(kRecentProjects);
                          }});
    };
    h.recallAnswer = [](const std::string& text) { return recallAnswer(text); };
    h.rememberAnswer = [](const std::string& text, const std::string& answer,
                          const std::string& source, const std::string& messageID) {
      rememberAnswer(text, answer, source, messageID);
    };
  });
}

}  // namespace tavrin
