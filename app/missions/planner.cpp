#include "missions/planner.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/request/lessons.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "agent/upkeep/llm_json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_markdown.h"
#include "base/unicode_text.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/books/notebook.h"
#include "missions/move_tasks.h"
#include "missions/pacing.h"
#include "missions/plan_answer.h"
#include "missions/planner_context.h"
#include "missions/posts.h"

namespace tavrin {
namespace {

constexpr int64_t kPlanTokens = 2500;
constexpr int64_t kLearnTokens = 700;
constexpr size_t kPlanNotebook = 3500;
constexpr size_t kLearnNotebook = 2500;
constexpr size_t kPlanResults = 10;
constexpr size_t kLearnResults = 12;
constexpr int64_t kRetryAfterFailure = 120;  // seconds

constexpr const char* kLearnSystem =
    "You are Tavrin, an autonomous CEO who learns from every cycle.";

// What the owner is told once the plan is saved.
enum class Notice { kNone, kComplete, kStarted, kNextCycle, kSelfHeal };

bool isLaunched(const Mission& m) {
  const std::string folder = missionFolder(m);
  std::error_code ec;
  return !folder.empty() && std::filesystem::exists(folder + "/brand.json", ec);
}

std::string systemText() {
  std::string text = plannerInstructions();
  if (std::string lessons = lessonsBlock(); !lessons.empty()) text += "\n\n" + lessons;
  return text;
}

std::string planUserText(const Mission& m) {
  const LedgerTotals t = ledgerTotals(0);
  return fmt::format(
      "Mission goal: {}\nProject folder: Projects/{} (notebook: Projects/{}/NOTEBOOK.md)\n"
      "Cycle about to start: {}\nAutopilot (never stop, keep growing): {}\n"
      "Money so far: revenue {}, costs {}, profit {}\n{}\nRecent results:\n{}\n"
      "Notebook (latest part):\n{}\n\n"
      "Plan the next cycle. If the goal is fully achieved and autopilot is off, set "
      "goal_complete=true with no tasks. On autopilot, always plan the next most valuable growth "
      "steps (improve, expand, find customers, optimize profit).",
      m.goal, m.name, m.name, m.cycle + 1, m.autopilot, money(t.income), money(t.costs),
      money(t.income - t.costs), ownerIdeasBlock(m), recentResults(m, kPlanResults),
      notebook(m, kPlanNotebook));
}

// The items joined with "; ", each on one line so the note stays one line.
std::string joinItems(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "; ";
    for (char c : item) out += c == '\n' || c == '\r' ? ' ' : c;
  }
  return out;
}

// The mission log says what went wrong as a post would: a service's answer put in words, in an
// isolate of its own. planCycle writes the error's own text to the program's log.
void logPlanFailure(Mission& m, const Error& e) {
  m.logf("Planning failed: {}", isolateText(postedError(e.message())));
}

// Applies the model's answer (or its failure) to the mission as stored now. Runs under the
// missions lock: it only edits the record. False when the owner changed the mission meanwhile.
bool applyPlan(Mission& m, const Result<void>& asked, const Plan& plan, bool launched,
               Notice& notice) {
  notice = Notice::kNone;
  if (m.status != MissionStatus::kPlanning) return false;
  const int64_t now = missionNow();
  if (m.autopilot && launched && (!asked || plan.tasks.empty())) {
    // The playbook keeps the business moving, yet its cycle waits like any other: the pace's
    // pause, or the failure's back-off when that is longer. A failed plan still counts toward
    // self-healing, so a model that keeps failing slows the cycles down instead of racing them.
    int64_t wait = paceDelay(m.pace, true).count();
    if (!asked) {
      m.fails += 1;
      logPlanFailure(m, asked.error());
      wait = std::max(wait, kRetryAfterFailure);
    } else {
      m.fails = 0;
    }
    m.cycle += 1;
    for (MTask& t : rotationTasks(m, m.cycle)) m.tasks.push_back(std::move(t));
    m.status = MissionStatus::kRunning;
    m.summary = fmt::format("Cycle {}: review, then grow (playbook).", m.cycle);
    m.logf("Cycle {} planned from the growth playbook.", m.cycle);
    m.next_at = now + wait;
    if (m.fails > 3 && selfHeal(m)) notice = Notice::kSelfHeal;
    m.next_at = std::max(m.next_at, now + wait);
    return true;
  }
  if (!asked) {
    m.fails += 1;
    logPlanFailure(m, asked.error());
    m.next_at = now + kRetryAfterFailure;
    if (selfHeal(m)) notice = Notice::kSelfHeal;
    return true;
  }
  m.fails = 0;
  if (!plan.summary.empty()) m.summary = plan.summary;
  if (!m.autopilot && (plan.goal_complete || plan.tasks.empty())) {
    m.status = MissionStatus::kDone;
    m.logf("Mission complete: {}", isolateText(plan.summary));
    notice = Notice::kComplete;
    return true;
  }
  if (m.autopilot && !launched && plan.tasks.empty()) {
    // Nothing to do now: plan again after one cycle pause.
    m.next_at = now + paceDelay(m.pace, true).count();
    m.status = MissionStatus::kRunning;
    return true;
  }
  m.cycle += 1;
  addPlannedTasks(m, plan, launched);
  m.status = MissionStatus::kRunning;
  m.logf("Cycle {} planned: {} tasks. {}", m.cycle, plan.tasks.size(), isolateText(plan.summary));
  if (m.cycle > 1) m.next_at = now + paceDelay(m.pace, true).count();
  notice = m.cycle == 1 ? Notice::kStarted : Notice::kNextCycle;
  return true;
}

void tellOwner(Notice notice, const Mission& m, const Plan& plan) {
  // The goal and the plan's summary in plain text for the phone, read whole before the cut.
  const std::string goal = stripMarkdown(m.goal);
  const std::string summary = stripMarkdown(plan.summary);
  switch (notice) {
    case Notice::kNone:
      return;
    case Notice::kComplete:
      textOwner("🏁 Mission complete: " + cutText(goal, 80) + "\n" + cutText(summary, 600));
      return;
    case Notice::kStarted:
      textOwner(fmt::format("🚀 Started: {}\nPlan: {}", cutText(goal, 80), cutText(summary, 500)));
      return;
    case Notice::kNextCycle:
      textOwner(fmt::format("🔁 {} — cycle {}\n{}\n{}", cutText(goal, 60), m.cycle,
                            cutText(summary, 500), ledgerSummary()));
      return;
    case Notice::kSelfHeal:
      selfHealNotice(m);
      return;
  }
}

}  // namespace

void learnFromCycle(const Context& ctx, const Mission& m) {
  const LedgerTotals t = ledgerTotals(0);
  const std::string user = fmt::format(
      "Business: {}\nReal money: revenue ${:.2f}, costs ${:.2f}\nRecent results:\n{}\n"
      "Notebook:\n{}\nAs the CEO, extract short, specific learnings: what is working, what to stop "
      "doing, and bold experiments to try next to grow profit. No invented numbers.",
      m.goal, t.income, t.costs, recentResults(m, kLearnResults), notebook(m, kLearnNotebook));
  Json answer;
  if (!llmJSON(ctx, kLearnSystem, user, learningsSchema(), kLearnTokens, answer)) return;
  const Learnings l = decodeLearnings(answer);
  const std::string line =
      fmt::format("Learnings after cycle {} — working: {} | stop: {} | try: {}", m.cycle,
                  joinItems(l.working), joinItems(l.stop_doing), joinItems(l.try_next));
  if (std::string folder = missionFolder(m); !folder.empty()) appendNote(folder, line);
  appendHistory(m.name + " — " + line);
}

void planCycle(const Mission& given) {
  auto marked = updateMissionIf(given.id, [](Mission& m) {
    if (m.status != MissionStatus::kRunning && m.status != MissionStatus::kPlanning) return false;
    m.status = MissionStatus::kPlanning;
    return true;
  });
  if (!marked || marked->status != MissionStatus::kPlanning) return;
  const Mission m = std::move(*marked);

  WithCancel limit = withTimeout(withBgMark(Context()), missionPace().planLimit);
  struct Release {
    CancelFn& cancel;
    ~Release() { cancel(); }
  } release{limit.cancel};
  const Context& ctx = limit.ctx;

  const std::string system = systemText();
  // The review runs outside the job slot: a user turn does not cancel it.
  if (m.cycle > 0 && m.cycle % 2 == 0) learnFromCycle(ctx, m);
  const std::string user = planUserText(m);

  Json answer;
  BgJob job = bgContext(ctx);
  const Result<void> asked = llmJSON(job.ctx, system, user, planSchema(), kPlanTokens, answer);
  if (job.release()) return;  // the owner's chat came first: plan again later
  if (!asked) logf("[missions] planning {} failed: {}", m.id, asked.error().message());

  const bool launched = isLaunched(m);
  Plan plan;
  if (asked) plan = decodePlan(answer);
  Notice notice = Notice::kNone;
  auto saved = updateMissionIf(
      m.id, [&](Mission& cur) { return applyPlan(cur, asked, plan, launched, notice); });
  if (saved) tellOwner(notice, *saved, plan);
}

}  // namespace tavrin
