#include "agent/upkeep/growth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/request/agent_pace.h"
#include "agent/request/growth_internal.h"
#include "agent/request/lessons.h"
#include "agent/request/prompts.h"
#include "agent/request/user_first.h"
#include "agent/upkeep/exam.h"
#include "agent/upkeep/llm_json.h"
#include "base/backoff.h"
#include "base/log.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/engine.h"
#include "store/settings.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kReflectFailures = 15;
constexpr size_t kMaxRuns = 60;
constexpr int64_t kReflectQuiet = 120;
constexpr int64_t kReflectEvery = 1800;
constexpr int64_t kTestQuiet = 600;
constexpr int64_t kTestEvery = 43200;

const char* const kReflectSystem =
    "You are Tavrin reviewing your own mistakes so you don't repeat them. Write at most 3 short, "
    "general, actionable lessons (imperative, under 25 words each). Only lessons that would really "
    "prevent these failures. If the failures are user denials or the PC being offline, write no "
    "lesson for them.";

const Json& reflectSchema() {
  static const auto* s = new Json{
      {"type", "object"},
      {"required", Json::array({"lessons"})},
      {"properties",
       {{"lessons", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 3}}}}}};
  return *s;
}

const Json& answerSchema() {
  static const auto* s = new Json{{"type", "object"},
                                  {"required", Json::array({"answer"})},
                                  {"properties", {{"answer", {{"type", "string"}}}}}};
  return *s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The growth loop's pace while its model calls fail: a model server that answers every request
// with an error must not be asked once a tick. Kept in memory: a restart tries at once.
Backoff& growthBackoff() {
  static auto* b = new Backoff();
  return *b;
}

// Notes how a job of the tick that asked the model went (`err` null: it succeeded). A job stopped
// for a user turn or by the loop's own end says nothing about the model.
void noteJob(const char* job, const Error* err) {
  if (err == nullptr) {
    growthBackoff().succeeded();
    return;
  }
  if (err->is(ErrorCode::kCanceled)) return;
  if (growthBackoff().failed()) {
    logf("[grow] {} failed: {} — trying again in {} min, then less often while it fails", job,
         err->message(),
         std::chrono::duration_cast<std::chrono::minutes>(Backoff::kFirstPause).count());
  }
}

// Whether the model wrote an answer that is no good (an item it fails), rather than the server
// failing to give one.
bool isAnswerError(const Error& e) {
  return e.is(ErrorCode::kInvalidArgument) || e.is(ErrorCode::kTooLarge);
}

// The failures recorded after the last reflection, oldest first.
std::vector<Failure> freshFailures(const GrowState& state) {
  std::vector<Failure> fresh;
  for (Failure& f : loadFailures()) {
    if (f.time > state.last_reflect) fresh.push_back(std::move(f));
  }
  return fresh;
}

// Seconds since the last user turn began; very long when none has.
int64_t quietSeconds() {
  int64_t last = lastUserTurn();
  return last == 0 ? INT64_MAX / 2 : growthNow() - last;
}

}  // namespace

Result<int> reflect(const Context& ctx) {
  std::vector<Failure> fresh = freshFailures(loadGrow());
  if (fresh.empty()) return 0;
  if (fresh.size() > kReflectFailures) {
    fresh.erase(fresh.begin(), fresh.end() - static_cast<ptrdiff_t>(kReflectFailures));
  }
  std::string lines;
  for (const Failure& f : fresh) {
    lines += fmt::format("- tool={} input={}\n  result={}\n", f.tool, f.input, f.error);
  }
  const std::string user =
      "Your recent failed actions:\n" + lines + "\nExisting lessons:\n" + lessonsBlock();
  Json out;
  if (auto r = llmJSON(ctx, kReflectSystem, user, reflectSchema(), 400, out); !r) {
    return fail(r.error());
  }
  std::vector<std::string> texts;
  if (const Json* lessons = member(out, "lessons"); lessons && lessons->is_array()) {
    for (const Json& l : *lessons) {
      // The schema allows three; a brain that ignores it gets no more.
      if (l.is_string() && texts.size() < 3) texts.push_back(l.get<std::string>());
    }
  }
  auto added = addLessons(texts, "reflection");
  if (!added) return fail(added.error());
  // Seen up to the newest failure used, not up to now: failures recorded while the brain answered
  // are left for the next reflection.
  int64_t newest = 0;
  for (const Failure& f : fresh) newest = std::max(newest, f.time);
  auto saved = saveGrow([&](GrowState& g) {
    g.last_reflect = std::max(g.last_reflect, newest);
    ++g.reflections;
  });
  if (!saved) return fail(saved.error());
  logf("[grow] reflected on {} failures, {} new lessons", fresh.size(), *added);
  return *added;
}

Result<TestRun> selfTest(const Context& ctx) {
  if (chatEngine().baseURL().empty()) return fail(Error::unavailable("brain not loaded"));
  const ModelSpec* model = modelByID(getSettings().model_id);
  const std::vector<ExamItem>& items = examItems();
  TestRun run{.time = growthNow(),
              .model = model ? model->name : "",
              .score = 0,
              .total = static_cast<int>(items.size()),
              .detail = {}};
  const std::string system = systemPrompt(model, {}, {}, true);
  std::vector<std::string> failed;
  for (const ExamItem& item : items) {
    if (activeUserTurns() > 0) {
      return fail(Error(ErrorCode::kCanceled, "interrupted — you started talking"));
    }
    if (auto err = ctx.err()) return fail(*err);
    Json out;
    auto asked = llmJSONLocal(ctx, system, item.question, answerSchema(), 300, out);
    // An item cut off by the end of the context says nothing about the model: nothing is saved.
    if (auto err = ctx.err()) return fail(*err);
    // An item the server did not answer says nothing about the model either: a failing server
    // would score 0 and be asked every item.
    if (!asked && !isAnswerError(asked.error())) return fail(asked.error());
    std::string answer;
    const bool passed = asked && readString(out, "answer", answer) && item.passes(answer);
    run.detail[item.id] = passed;
    if (passed) {
      ++run.score;
    } else {
      failed.push_back(item.id);
    }
  }
  auto saved = saveGrow([&](GrowState& g) {
    g.last_self_test = run.time;
    g.tests.push_back(run);
    if (g.tests.size() > kMaxRuns) {
      g.tests.erase(g.tests.begin(), g.tests.end() - static_cast<ptrdiff_t>(kMaxRuns));
    }
  });
  if (!saved) return fail(saved.error());
  logf("[grow] self-test {}/{}", run.score, run.total);
  if (!failed.empty()) {
    recordFailure("self-test", join(failed, ","), "failed exam items: " + join(failed, ", "));
  }
  return run;
}

void growthTick(const Context& ctx) {
  if (chatEngine().baseURL().empty() || activeUserTurns() > 0 || missionTurn()) return;
  const GrowState state = loadGrow();
  if (!state.auto_improve) return;
  const int64_t quiet = quietSeconds();
  WithCancel job = withTimeout(withBgMark(ctx), 15min);
  const int64_t now = growthNow();
  // Without a new failure a reflection asks nothing, so it would tell nothing about the model.
  if (quiet > kReflectQuiet && now - state.last_reflect > kReflectEvery && growthBackoff().due() &&
      !freshFailures(state).empty()) {
    auto r = reflect(job.ctx);
    noteJob("reflection", r ? nullptr : &r.error());
  }
  if (quiet > kTestQuiet && now - state.last_self_test > kTestEvery && growthBackoff().due()) {
    auto r = selfTest(job.ctx);
    noteJob("self-test", r ? nullptr : &r.error());
  }
  job.cancel();
}

void resetGrowthBackoffForTest() { growthBackoff().succeeded(); }

void growthLoop(const Context& ctx) {
  while (sleepFor(ctx, agentPace().growthTick)) growthTick(ctx);
}

}  // namespace tavrin
