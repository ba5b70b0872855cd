#include "missions/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/loop/approvals_inbox.h"
#include "agent/loop/execute_tool.h"
#include "agent/request/lessons.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "agent/turn/turn.h"
#include "agent/turn_registry.h"
#include "base/clock.h"
#include "base/first_line.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_markdown.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "missions/books/history.h"
#include "missions/books/mission_pace.h"
#include "missions/move_tasks.h"
#include "missions/pacing.h"
#include "missions/planner_context.h"
#include "missions/posts.h"
#include "store/settings.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kTaskLimit = 90min;
constexpr auto kApprovedRunLimit = 30min;
constexpr int64_t kAskedFor = 24 * 60 * 60;  // seconds
constexpr size_t kRecentResults = 6;
constexpr std::string_view kAttach = "📎 ";
constexpr std::string_view kInternetOff = "internet tools are off";

constexpr const char* kBrief =
    "## Mission (autonomous work)\nYou are working on a long-running mission without the user "
    "watching. Do this task completely with your tools, then stop.\nMission goal: {}\nProject "
    "folder: Projects/{} — save every deliverable there (websites need index.html).\nNotebook: "
    "Projects/{}/NOTEBOOK.md — when you finish, append your key findings, decisions, numbers and "
    "source links under \"## Notes\" using edit_file (append, never delete others' notes).\n"
    "Money: use record_money only for real income/expenses that actually happened.\nApproval: "
    "spending money, publishing, creating accounts or contacting real people requires the user's "
    "approval — prepare everything, then call the tool so the app asks them.\nRecent team "
    "results:\n{}\nFinish with a short report: what you did, files created, results, and the "
    "single most valuable next step.";

struct Asked {
  std::mutex mu;
  std::map<std::string, int64_t> at;
};
Asked& asked() {
  static auto* a = new Asked;
  return *a;
}

// The approval-only turns waiting for the owner, by mission id, so that deleting a mission can
// end its waits.
struct ApprovalTurns {
  std::mutex mu;
  std::multimap<std::string, std::shared_ptr<Turn>> byMission;
};
ApprovalTurns& approvalTurns() {
  static auto* a = new ApprovalTurns;
  return *a;
}

// The approval tasks under way (tests wait for them).
struct Waiters {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
Waiters& waiters() {
  static auto* w = new Waiters;
  return *w;
}

std::string brief(const Mission& m) {
  return fmt::format(kBrief, m.goal, m.name, m.name, recentResults(m, kRecentResults));
}

// The first `n` bytes of `text`, not splitting a UTF-8 character.
std::string cutBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string withoutAttachLines(std::string_view result) {
  std::string out;
  size_t pos = 0;
  while (pos <= result.size()) {
    size_t end = result.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = result.size();
    std::string_view line = result.substr(pos, end - pos);
    if (!line.starts_with(kAttach)) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    if (last) break;
    pos = end + 1;
  }
  return out;
}

MTask* findTask(Mission& m, std::string_view id) {
  for (MTask& t : m.tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

struct RunResult {
  std::string text;  // the task's result, as the model reads it
  bool ok = false;
  std::string owner;  // the tool's words for the owner in place of `text`, or empty
};

RunResult runTool(const ToolDef& tool, const Context& ctx, const Args& args) {
  ToolOutcome out = tool.run(ctx, args);
  if (out.error) return {"error: " + out.error->message(), false, std::move(out.ownerText)};
  return {std::move(out.text), out.ok, std::move(out.ownerText)};
}

// A post's sentences, and the mission log's, are the program's; the task's title (the model's
// words) and what went wrong sit in them as isolates, so neither can reorder the rest of the line.
// What went wrong reads as the post tells it; its wire text goes to the program's log.
std::string postedTitle(std::string_view title) { return "**" + isolateText(title) + "**"; }

std::string postedWhy(const RunResult& r) {
  return r.owner.empty() ? isolateText(postedError(r.text)) : r.owner;
}

void tellDone(const Mission& m, const std::string& title, const std::string& result) {
  // A phone shows Markdown raw: the model's words go plain, as the phone's replies do, read
  // whole before the cut so no mark is left open.
  textOwner(fmt::format("✅ {} — {}\n{}", m.name, stripMarkdown(title),
                        cutText(stripMarkdown(withoutAttachLines(result)), 300)));
  missionPostResult(m, "✅ " + postedTitle(title), result);
  appendHistory(m.name + ": " + title + " — " + cutText(firstLine(result), 160));
}

// The outcome of a tool move that ran (steps after the run).
void finishMove(const std::string& missionID, const MTask& task, const RunResult& r) {
  bool healNotice = false;
  bool retry = false;
  bool found = false;
  auto saved = updateMissionIf(missionID, [&](Mission& m) {
    MTask* t = findTask(m, task.id);
    if (t == nullptr) return false;
    found = true;
    const int64_t now = missionNow();
    t->result = cutText(r.text, kTaskResultMax);
    if (r.ok) {
      m.fails = 0;
      t->status = TaskStatus::kDone;
      t->finished = now;
      m.logf("{} agent finished: {}", t->agent, isolateText(t->title));
    } else {
      m.fails += 1;
      retry = t->attempts < 2;
      t->status = retry ? TaskStatus::kTodo : TaskStatus::kFailed;
      m.logf("{} agent failed: {} ({})", t->agent, isolateText(t->title), postedWhy(r));
    }
    m.next_at = now + paceDelay(m.pace, false).count();
    if (m.fails > 3) healNotice = selfHeal(m);
    return true;
  });
  if (!saved || !found) return;
  if (r.ok) {
    tellDone(*saved, task.title, r.text);
  } else {
    recordFailure("mission-task", task.title, r.text);
    logf("[missions] {} failed: {}", task.title, cutText(r.text, 1000));
    missionPost(*saved, "⚠️ " + postedTitle(task.title) + " didn't work this time: " +
                            postedWhy(r) + (retry ? " — I'll retry." : " — moving on."));
  }
  if (healNotice) selfHealNotice(*saved);
  broadcast("mission", Json(saved->id));
}

// A move that may not run now (its row is a net row while internet tools are off): the task is
// skipped with `note` as its result, without counting as a failure, and the mission waits its
// pause between tasks.
void skipMove(const std::string& missionID, const MTask& task, std::string_view note) {
  auto saved = updateMissionIf(missionID, [&](Mission& m) {
    MTask* t = findTask(m, task.id);
    if (t == nullptr) return false;
    t->status = TaskStatus::kSkipped;
    t->result = std::string(note);
    m.logf("Skipped: {} ({})", isolateText(t->title), note);
    m.next_at = missionNow() + paceDelay(m.pace, false).count();
    return true;
  });
  if (saved) broadcast("mission", Json(saved->id));
}

void runMove(const Mission& m, const MTask& task, const ToolDef& tool, const Context& limit) {
  Args args;
  if (auto parsed = parseArgs(task.args)) args = std::move(*parsed);
  if (tool.risk != "read" && tool.risk != "memory") {
    auto saved = updateMissionIf(m.id, [&](Mission& cur) {
      MTask* t = findTask(cur, task.id);
      if (t == nullptr) return false;
      t->status = TaskStatus::kWaiting;
      return true;
    });
    if (!saved || findTask(*saved, task.id) == nullptr) return;
    if (!askedRecently(m.id, task.title)) {
      missionPost(*saved, "🔐 **Needs your OK:** " + isolateText(task.title) +
                              " — approve it in Missions (or reply \"approve\" by text). I'm "
                              "continuing with other work meanwhile.");
    }
    {
      std::lock_guard lock(waiters().mu);
      ++waiters().running;
    }
    try {
      startThread([id = m.id, taskID = task.id, tool, args, title = task.title] {
        awaitApproval(id, taskID, tool, args, title);
        std::lock_guard lock(waiters().mu);
        --waiters().running;
        waiters().cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      logf("[missions] approval task not started: {}", e.what());
      std::lock_guard lock(waiters().mu);
      --waiters().running;
      waiters().cv.notify_all();
    }
    return;
  }
  BgJob job = bgContext(limit);
  const RunResult r = runTool(tool, job.ctx, args);
  if (job.release()) {
    auto paused = updateMissionIf(m.id, [&](Mission& cur) {
      MTask* t = findTask(cur, task.id);
      if (t == nullptr) return false;
      t->status = TaskStatus::kTodo;
      t->attempts = std::max<int64_t>(0, t->attempts - 1);
      cur.logf("Paused for you: {} (resumes after your chat)", isolateText(t->title));
      return true;
    });
    // The task stays "doing" then, which the next step runs again (its attempt counted).
    if (!paused) {
      logf("[missions] {} paused for the owner but not saved: {}", task.title,
           paused.error().message());
    }
    return;
  }
  finishMove(m.id, task, r);
}

void runAgentTask(const Mission& m, const MTask& task, SteadyTime deadline) {
  ChatRequest req;
  req.text = "Task: " + task.title + "\n\n" + task.instructions;
  if (!task.chat_id.empty() && loadChat(task.chat_id)) {
    req.chat_id = task.chat_id;
    req.text = "Continue the task where you left off (you were interrupted). Task: " + task.title;
  }
  req.mode = "think";
  req.edition = "business";
  req.title = "🎯 " + cutBytes(m.name, 24) + ": " + cutBytes(task.title, 40);
  req.role = task.agent;
  req.extra = brief(m);
  req.source = "mission";

  std::string content;
  std::optional<std::string> error;
  bool paused = false;
  auto started = startTurn(std::move(req));
  if (!started) {
    error = started.error().message();
  } else {
    std::shared_ptr<Turn> turn = started->turn;
    setMissionTurn(turn);
    auto noted = updateMissionIf(m.id, [&](Mission& cur) {
      MTask* t = findTask(cur, task.id);
      if (t == nullptr) return false;
      t->chat_id = turn->chatID;
      return true;
    });
    // Without it a task cut short starts again in a new chat rather than going on in this one.
    if (!noted) {
      logf("[missions] {}: its work chat not saved: {}", task.title, noted.error().message());
    }
    std::optional<std::string> seen;
    while (auto ev = turn->events().recv()) {
      if (!ev->is_object()) continue;
      const std::string type = ev->value("type", "");
      if (type == "assistant_start") {
        content.clear();
      } else if (type == "content") {
        if (auto d = ev->find("delta"); d != ev->end() && d->is_string()) {
          content += d->get<std::string>();
        }
      } else if (type == "error") {
        auto t = ev->find("text");
        seen = t != ev->end() && t->is_string() ? t->get<std::string>() : std::string("error");
      }
    }
    setMissionTurn(nullptr);
    content = std::string(trimSpace(content));
    paused = turn->preempted.load() && steadyNow() < deadline;
    if (!paused && seen && content.empty()) error = seen;
  }

  bool healNotice = false;
  bool found = false;
  auto saved = updateMissionIf(m.id, [&](Mission& cur) {
    MTask* t = findTask(cur, task.id);
    if (t == nullptr) return false;
    found = true;
    const int64_t now = missionNow();
    if (paused) {
      t->status = TaskStatus::kTodo;
      cur.logf("Paused task for you: {}", isolateText(t->title));
      return true;
    }
    if (error) {
      cur.fails += 1;
      t->result = cutText("error: " + *error, kTaskResultMax);
      t->status = t->attempts < 2 ? TaskStatus::kTodo : TaskStatus::kFailed;
      cur.logf("{} agent failed: {} ({})", t->agent, isolateText(t->title),
               isolateText(postedError(*error)));
    } else {
      cur.fails = 0;
      t->result = cutText(content, kTaskResultMax);
      t->status = TaskStatus::kDone;
      t->finished = now;
      cur.logf("{} agent finished: {}", t->agent, isolateText(t->title));
    }
    cur.next_at = now + paceDelay(cur.pace, false).count();
    if (cur.fails > 3) healNotice = selfHeal(cur);
    return true;
  });
  if (!saved || !found) return;
  if (error) {
    recordFailure("mission-task", task.title, *error);
    logf("[missions] {} failed: {}", task.title, cutText(*error, 1000));
  }
  if (healNotice) selfHealNotice(*saved);
}

}  // namespace

void runNextTask(const Mission& given) {
  std::optional<MTask> picked;
  auto saved = updateMissionIf(given.id, [&](Mission& m) {
    for (MTask& t : m.tasks) {
      if (t.status != TaskStatus::kTodo && t.status != TaskStatus::kDoing) continue;
      t.status = TaskStatus::kDoing;
      t.started = missionNow();
      t.attempts += 1;
      m.logf("{} agent started: {}", t.agent, isolateText(t.title));
      picked = t;
      return true;
    }
    return false;
  });
  if (!saved || !picked) return;
  const Mission& m = *saved;
  const MTask& task = *picked;

  const SteadyTime deadline = steadyNow() + kTaskLimit;
  WithCancel limit = withTimeout(withBgMark(Context()), kTaskLimit);
  struct Release {
    CancelFn& cancel;
    ~Release() { cancel(); }
  } release{limit.cancel};

  // Only the growth moves are called directly; a task naming any other tool (a plan may name
  // one its schema does not allow) works as an agent task, through the approval path of a chat.
  const ToolDef* row = isGrowthMove(task.tool) ? toolByName(task.tool) : nullptr;
  if (row != nullptr && activeTool(task.tool) == nullptr) {
    skipMove(m.id, task, kInternetOff);
  } else if (row != nullptr) {
    runMove(m, task, *row, limit.ctx);
  } else {
    runAgentTask(m, task, deadline);
  }
}

bool askApproval(const Mission& m, const ToolDef& tool, const Args& args, std::string_view title) {
  auto turn = std::make_shared<Turn>(
      withTimeout(Context(), missionPace().approvalLimit),
      TurnOptions{.source = "mission", .capacity = Turn::kApprovalOnlyCapacity});
  ApprovalTurns& waits = approvalTurns();
  {
    std::lock_guard lock(waits.mu);
    waits.byMission.emplace(m.id, turn);
  }
  std::string decision = "deny";
  // Registered first, then checked: a delete either sees this wait or came before the check.
  if (loadMission(m.id)) {
    registerTurn(turn);
    decision = waitApproval(*turn, "call_" + newID(), tool.name, toJSON(args.json()),
                            fmt::format("{} — {}", m.name, title), args, tool.risk);
    removeTurn(turn->id);
  }
  {
    std::lock_guard lock(waits.mu);
    auto [from, to] = waits.byMission.equal_range(m.id);
    for (auto it = from; it != to; ++it) {
      if (it->second == turn) {
        waits.byMission.erase(it);
        break;
      }
    }
  }
  turn->cancel();
  return decisionRuns(decision);
}

void declineMissionApprovals(std::string_view missionID) {
  std::vector<std::shared_ptr<Turn>> turns;
  {
    ApprovalTurns& waits = approvalTurns();
    std::lock_guard lock(waits.mu);
    auto [from, to] = waits.byMission.equal_range(std::string(missionID));
    for (auto it = from; it != to; ++it) turns.push_back(it->second);
  }
  // An ended wait reads as a refusal ("deny") and leaves the inbox.
  for (const auto& turn : turns) turn->cancel();
}

void awaitApproval(const std::string& missionID, const std::string& taskID, const ToolDef& tool,
                   const Args& args, const std::string& title) {
  auto m = loadMission(missionID);
  if (!m) return;
  const bool approved = askApproval(*m, tool, args, title);
  RunResult r{"Declined by the owner — skipped.", true};
  if (approved && tool.risk == "net" && !getSettings().internet_tools) {
    // Internet tools were turned off while the approval waited: a net row never runs then.
    r = {"error: " + std::string(kInternetOff), false};
  } else if (approved) {
    WithCancel limit = withTimeout(withBgMark(Context()), kApprovedRunLimit);
    r = runTool(tool, limit.ctx, args);
    limit.cancel();
  }
  std::string storedTitle = title;
  bool found = false;
  auto saved = updateMissionIf(missionID, [&](Mission& cur) {
    MTask* t = findTask(cur, taskID);
    if (t == nullptr) return false;
    found = true;
    t->result = cutText(r.text, kTaskResultMax);
    t->finished = missionNow();
    t->status = r.ok ? TaskStatus::kDone : TaskStatus::kFailed;
    storedTitle = t->title;
    cur.logf("{}: {}", isolateText(t->title), t->status.text());
    return true;
  });
  if (!saved || !found) return;
  if (r.ok && approved) {
    tellDone(*saved, storedTitle, r.text);
  } else if (r.ok) {
    missionPost(*saved, "Skipped " + postedTitle(storedTitle) + " (you declined).");
  } else {
    logf("[missions] {} failed: {}", storedTitle, cutText(r.text, 1000));
    missionPost(*saved, "⚠️ " + postedTitle(storedTitle) + " didn't work: " + postedWhy(r));
  }
  broadcast("mission", Json(saved->id));
}

bool askedRecently(std::string_view missionID, std::string_view title) {
  const std::string key = std::string(missionID) + "|" + lowerASCII(trimSpace(title));
  const int64_t now = missionNow();
  Asked& a = asked();
  std::lock_guard lock(a.mu);
  auto it = a.at.find(key);
  if (it != a.at.end() && now - it->second < kAskedFor) return true;
  a.at[key] = now;
  return false;
}

void resetRunnerForTest() {
  std::lock_guard lock(asked().mu);
  asked().at.clear();
}

void waitApprovalTasksForTest() {
  std::unique_lock lock(waiters().mu);
  waiters().cv.wait(lock, [] { return waiters().running == 0; });
}

}  // namespace tavrin
