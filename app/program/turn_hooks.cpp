/*
 * Builds the function that makes a turn's intent notes, giving it the mission report, the ledger
 * summary and the recent project names as callbacks.
 */
#include "program/turn_hooks.h"

#include "agent/agent_hooks.h"
#include "agent/instant/instant_math.h"
#include "agent/instant/intent_notes.h"
#include "missions/books/ledger.h"
#include "missions/status_report.h"
#include "sites/projects.h"

namespace tavrin {
namespace {

constexpr size_t kRecentProjects = 5;

}  // namespace

std::function<std::string(const Chat&, const std::string& text)> turnNotes() {
  // Both preparations run once, when the function is made, not on each call of it.
  prepareInstantMath();
  prepareIntentNotes();
  return [](const Chat& chat, const std::string& text) {
    return intentNotes(chat, text,
                       {.report = statusReport, .ledger = ledgerSummary, .projects = [] {
                          return recentProjectNames(kRecentProjects);
                        }});
  };
}

}  // namespace tavrin
