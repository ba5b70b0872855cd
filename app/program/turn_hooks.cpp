#include "program/turn_hooks.h"

#include "agent/instant/instant_math.h"
#include "agent/instant/intent_notes.h"
#include "agent/loop/loop_hooks.h"
#include "missions/books/ledger.h"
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
    h.intentNotes = [](const Chat& chat, const std::string& text) {
      return intentNotes(chat, text,
                         {.report = statusReport, .ledger = ledgerSummary, .projects = [] {
                            return recentProjectNames(kRecentProjects);
                          }});
    };
  });
}

}  // namespace tavrin
