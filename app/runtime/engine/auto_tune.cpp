#include "runtime/engine/auto_tune.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "fetch/progress.h"
#include "http/state_broadcast.h"
#include "net/http_client.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/engine/machine_load.h"
#include "runtime/image_swap.h"
#include "runtime/install/engine_install.h"
#include "runtime/runtime_hooks.h"
#include "runtime/setup_progress.h"
#include "store/settings.h"

namespace tavrin {

namespace {

std::atomic<int> gTuningFlag{0};

std::mutex gTriedMu;
std::set<std::string> gTried;  // guarded by gTriedMu

bool brainSwitching() {
  const auto hook = runtimeHooks().brainSwitching;
  return hook && hook();
}

// "2026-12-13T19:15:00+01:00".
std::string localRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s(buf);
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// One benchmark completion; its `timings` member.
Result<Json> benchCompletion(const Context& ctx, const std::string& base, const std::string& prompt,
                             int tokens) {
  Json body = {{"prompt", prompt},   {"n_predict", tokens}, {"cache_prompt", false},
               {"temperature", 0.8}, {"seed", 7},           {"ignore_eos", true}};
  HttpRequest req{.method = "POST",
                  .url = base + "/completion",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = toJSON(body),
                  .timeout = enginePace().benchLimit,
                  .headerTimeout = std::chrono::milliseconds(0)};
  addEngineKey(req);
  auto r = httpClient().send(ctx, req);
  if (!r) return fail(r.error());
  if (r->status != 200)
    return fail(ErrorCode::kUnavailable, fmt::format("benchmark HTTP {}", r->status));
  auto answer = parseJSON(r->body);
  if (!answer) return fail(answer.error());
  const Json* timings = member(*answer, "timings");
  return timings ? *timings : Json::object();
}

void clearFlag() { gTuningFlag.store(0); }

// An interrupted run, or one that did not begin, leaves its key to the next start's automatic run.
void forgetTried(const std::string& key) {
  std::lock_guard lock(gTriedMu);
  gTried.erase(key);
}

// The conditions of an automatic run on `key`, the tried keys aside.
bool autoTuneAllowed(const std::string& key) {
  const Settings s = getSettings();
  if (!s.auto_tune || tuningActive()) return false;
  if (s.tuned.contains(key)) return false;
  return !brainSwitching() && !imageEngine().swapping.load();
}

// A background run: its failure goes to the log, and the page learns the outcome from the state.
void runClaimedAndReport(const Context& ctx) {
  if (auto r = runClaimedAutoTune(ctx); !r) logf("[tune] {}", r.error().message());
  broadcastState();
}

// The server's threads meet after every step of the model, so a step waits until each of them has
// had a core: one other program that kept a processor busy slowed the all-cores default of a
// test model seventeen-fold, and a run measured beside it would store a winner that other work
// chose. So an automatic run begins only when other work uses less than one processor's worth on
// average (an idle desktop's background tasks stay well below it). Two seconds average out short
// bursts (a page loading, a file saved) and the kernel's 10 ms tick, and are little beside the
// minutes a run takes.
constexpr std::chrono::milliseconds kCalmWindow{2'000};
constexpr double kBusyProcessors = 1.0;

// Samples how busy the PC is while the server sits ready: true when calm enough for a run.
// Otherwise logs why and leaves the key untried, so the next ready on it samples again.
bool calmForAutoTune(const Context& ctx, const std::string& key) {
  auto load = sampleMachineLoad(ctx, kCalmWindow, chatEngine().pid());
  if (load && load->busy < kBusyProcessors) return true;
  forgetTried(key);
  if (!load) {
    if (!ctx.done()) logf("[tune] measuring how busy this PC is: {}", load.error().message());
  } else {
    logf("[tune] this PC is busy ({:.1f} of {} processors in use); tuning waits for a calmer start",
         load->busy, load->processors);
  }
  return false;
}

}  // namespace

void to_json(Json& j, const TuneTrial& t) {
  Json p;
  to_json(p, t.profile);
  j = {{"profile", p},
       {"prompt_tps", t.prompt_tps},
       {"gen_tps", t.gen_tps},
       {"turn_sec", t.turn_sec}};
  if (!t.err.empty()) j["err"] = t.err;
}

void to_json(Json& j, const TuneResult& r) {
  Json best, trials = Json::array();
  to_json(best, r.best);
  for (const TuneTrial& t : r.trials) {
    Json one;
    to_json(one, t);
    trials.push_back(std::move(one));
  }
  j = {{"best", best},
       {"prompt_tps", r.prompt_tps},
       {"gen_tps", r.gen_tps},
       {"turn_sec", r.turn_sec},
       {"baseline_sec", r.baseline_sec},
       {"trials", trials},
       {"at", r.at}};
}

std::string tuneKey(const ModelSpec& model, const Hardware& hw) {
  std::string gpus;
  for (const GPU& g : hw.gpus) {
    if (!gpus.empty()) gpus += ",";
    gpus += fmt::format("{}/{}", g.name, g.vram_mb / 512);
  }
  long long ramGB = std::llround(static_cast<double>(hw.ram_total_mb) / 1024.0);
  return fmt::format("v2|{}|{}|{}|{}|{}GB|{}", model.id, hw.cpu, hw.phys_cores, hw.cores, ramGB,
                     gpus);
}

std::vector<EngineProfile> tuneCandidates(const std::string& variant, const ModelSpec& model,
                                          const Hardware& hw) {
  std::vector<EngineProfile> out = {plainProfile(variant), smartProfile(variant, hw)};
  if (hybridCPU(hw)) {
    EngineProfile all = smartProfile(variant, hw);
    all.name = "Fast, all cores";
    all.threads = hw.phys_cores;
    out.push_back(all);
  }
  if (variant == "custom") return out;
  if (variant == "cpu") {
    bool igpu = false, card = false;
    for (const GPU& g : hw.gpus) {
      igpu = igpu || (g.integrated && (g.vendor == "intel" || g.vendor == "amd"));
      card = card || (!g.integrated && g.vram_mb >= 1536);
    }
    if (igpu || card) {
      EngineProfile vk = smartProfile("vulkan", hw);
      out.push_back(vk);
      vk.name = "GPU reads + CPU writes";
      vk.read_only_gpu = true;
      out.push_back(vk);
    }
  } else if (model.need_vram_gb > offloadGB(hw)) {
    EngineProfile cpu = smartProfile("cpu", hw);
    cpu.name = "CPU only";
    out.push_back(cpu);
  }
  return out;
}

std::string benchPrompt() {
  static constexpr std::array<std::string_view, 24> kTopics = {
      "tide pools",      "bridge cables",  "sourdough",       "glaciers",
      "chess openings",  "subway maps",    "beekeeping",      "solar flares",
      "violin varnish",  "desert lizards", "paper mills",     "radio antennas",
      "coral bleaching", "jazz chords",    "volcanic soil",   "lighthouse lenses",
      "river deltas",    "clock gears",    "migrating geese", "printing presses",
      "cave paintings",  "wind turbines",  "salt marshes",    "typewriters"};
  static constexpr std::array<std::string_view, 8> kVerbs = {
      "shapes", "explains", "complicates", "reveals", "limits", "changes", "connects", "protects"};
  std::string out = "Read these notes, then continue the essay in your own words.\n\n";
  for (int i = 0; i < 40; ++i) {
    out += fmt::format(
        "Note {}: the study of {} {} how we think about {}, especially after "
        "observation {}.\n",
        i + 1, kTopics[(7 * i) % 24], kVerbs[i % 8], kTopics[(11 * i + 3) % 24], (37 * i) % 101);
  }
  out += "\nEssay:";
  return out;
}

Result<BenchRates> benchEngine(const Context& ctx, const std::string& base) {
  if (auto warm = benchCompletion(ctx, base, "Hello", 8); !warm) return fail(warm.error());
  auto timings = benchCompletion(ctx, base, benchPrompt(), 64);
  if (!timings) return fail(timings.error());
  BenchRates rates;
  readDouble(*timings, "prompt_per_second", rates.prompt_tps);
  readDouble(*timings, "predicted_per_second", rates.gen_tps);
  if (!(rates.prompt_tps > 0) || !(rates.gen_tps > 0)) {
    return fail(ErrorCode::kUnavailable, "benchmark returned no timings");
  }
  return rates;
}

std::optional<size_t> tuneWinner(const std::vector<TuneTrial>& trials) {
  std::optional<size_t> best;
  for (size_t i = 0; i < trials.size(); ++i) {
    const TuneTrial& t = trials[i];
    if (!t.err.empty() || !(t.turn_sec > 0)) continue;
    if (!best || t.turn_sec < trials[*best].turn_sec) best = i;
  }
  return best;
}

TuneResult tuneResultOf(const std::vector<TuneTrial>& trials, size_t winner, std::string at) {
  const TuneTrial& w = trials[winner];
  TuneResult r{.best = w.profile,
               .prompt_tps = w.prompt_tps,
               .gen_tps = w.gen_tps,
               .turn_sec = w.turn_sec,
               .trials = trials,
               .at = std::move(at)};
  if (!trials.empty() && trials[0].err.empty()) r.baseline_sec = trials[0].turn_sec;
  return r;
}

bool tuningActive() { return gTuningFlag.load() != 0; }

bool claimTuning() {
  int expected = 0;
  return gTuningFlag.compare_exchange_strong(expected, 1);
}

Result<TuneResult> runAutoTune(const Context& ctx) {
  if (!claimTuning()) return fail(ErrorCode::kConflict, "tuning already running");
  return runClaimedAutoTune(ctx);
}

Result<TuneResult> runClaimedAutoTune(const Context& ctx) {
  const Settings settings = getSettings();
  const ModelSpec* row = modelByID(settings.model_id);
  if (!row) {
    clearFlag();
    return fail(ErrorCode::kInvalidArgument, "no model selected");
  }
  Engine& engine = chatEngine();
  const Json snap = engine.snapshot();
  std::string variant;
  bool vision = false;
  readString(snap, "variant", variant);
  readBool(snap, "vision", vision);
  if (variant.empty() || variant == "external") {
    clearFlag();
    return fail(ErrorCode::kUnavailable, "engine not running");
  }
  const Hardware hw = engine.hardwareRecord();
  const std::string key = tuneKey(*row, hw);
  const std::vector<EngineProfile> candidates = tuneCandidates(variant, *row, hw);
  logf("[tune] {}: {} candidates", key, candidates.size());

  std::vector<TuneTrial> trials;
  auto measured = engine.runExclusive(ctx, [&](const Context& runCtx, Engine::Exclusive& held) {
    const EnginePace pace = enginePace();
    for (size_t i = 0; i < candidates.size() && !runCtx.done(); ++i) {
      const EngineProfile& p = candidates[i];
      engine.setStatus("loading", fmt::format("Tuning Tavrin for this PC — test {} of {} ({})…",
                                              i + 1, candidates.size(), p.name));
      TuneTrial t{.profile = p};
      std::optional<std::string> exe = installedEngine(p.variant);
      if (!exe && p.variant != "custom") {
        Progress progress;
        if (auto got = installEngine(runCtx, p.variant, progress); got) {
          exe = *got;
        } else {
          t.err = "install: " + got.error().message();
        }
      }
      if (exe) {
        auto [startCtx, cancel] = withTimeout(runCtx, pace.tuneStartLimit);
        if (auto started = held.startOnce(startCtx, *exe, p.variant, *row, vision, &p); !started) {
          t.err = started.error().message();
        } else if (auto rates =
                       benchEngine(runCtx, fmt::format("http://127.0.0.1:{}", held.port()));
                   !rates) {
          t.err = rates.error().message();
        } else {
          t.prompt_tps = rates->prompt_tps;
          t.gen_tps = rates->gen_tps;
          t.turn_sec = 3000.0 / t.prompt_tps + 150.0 / t.gen_tps;
        }
        cancel();
        held.stop();
      }
      logf("[tune] {}: read {:.1f} t/s, write {:.1f} t/s, turn {:.1f}s {}", p.name, t.prompt_tps,
           t.gen_tps, t.turn_sec, t.err);
      trials.push_back(std::move(t));
    }
    return Result<void>{};
  });
  clearFlag();
  if (!measured) {
    // Stopped (setup switching models, shutdown, Stop): the trials so far say nothing about this
    // PC, and whoever stopped the run decides what runs next.
    logf("[tune] interrupted");
    forgetTried(key);
    return fail(measured.error());
  }

  std::optional<size_t> winner = tuneWinner(trials);
  if (!winner) {
    (void)engine.Start(Context(), &setupProgress());
    return fail(ErrorCode::kUnavailable, "no setup could be measured");
  }
  TuneResult result = tuneResultOf(trials, *winner, localRFC3339());
  Json stored;
  to_json(stored, result);
  updateSettings([&](Settings& s) { s.tuned[key] = stored; });
  logf("[tune] winner {}: turn {:.1f}s (standard {:.1f}s)", quoteQ(result.best.name),
       result.turn_sec, result.baseline_sec);
  if (auto started = engine.Start(Context(), &setupProgress()); !started)
    return fail(started.error());
  return result;
}

bool maybeAutoTune(const std::string& key) {
  if (!autoTuneAllowed(key)) return false;
  {
    std::lock_guard lock(gTriedMu);
    if (!gTried.insert(key).second) return false;
  }
  // Sampled in the run's own task: the start that called this returns at once. The conditions are
  // checked again after the sample, which a switch or a drawing may have overtaken.
  return tuneTasks().start("tune", [key](const Context& ctx) {
    if (!calmForAutoTune(ctx, key)) return;
    if (!autoTuneAllowed(key) || !claimTuning()) {
      forgetTried(key);
      return;
    }
    runClaimedAndReport(ctx);
  });
}

TaskGroup& tuneTasks() {
  static auto* tasks = new TaskGroup();  // never freed: closed at shutdown
  return *tasks;
}

bool startClaimedAutoTune() {
  bool started = tuneTasks().start("tune", runClaimedAndReport);
  if (!started) clearFlag();
  return started;
}

void resetAutoTuneForTest() {
  std::lock_guard lock(gTriedMu);
  gTried.clear();
}

}  // namespace tavrin
