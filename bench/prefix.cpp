// Prompt-prefix figures against the real model server (started by bench/prefix with one slot and
// a slot folder, no prompt copies kept in memory): the program's own system prompt and full tool
// list, custom instructions added until the shared prefix is about 3,000 tokens. Time to first
// token of a new chat's first answer (a one-token answer), five rounds of three cases each:
//   cold      the slot holds an unrelated prompt and no prefix file is used;
//   restored  the same, then the saved prefix file is restored into the slot (restore included);
//   warm      the slot already holds the prefix.
// Also the prefix build and save time and the file size. Goal: restored under a quarter of cold
// and within 250 ms of warm.
// Usage: tavrin_bench_prefix <model server URL> <slot folder> [rounds (5)]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/loop/plan_tool.h"
#include "agent/request/chat_toolset.h"
#include "base/context.h"
#include "base/json.h"
#include "bench_time.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/prompt_cache.h"
#include "store/settings.h"
#include "tests/support/tool_fixtures.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::msSince;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench/prefix: %s\n", what.c_str());
  std::exit(1);
}

Json post(const std::string& url, const Json& body) {
  Json out;
  auto r = enginePost(Context::background(), url, body, &out);
  if (!r) fail(url + ": " + r.error().message());
  return out;
}

int64_t tokenCount(const std::string& base, const std::string& text) {
  Json out = post(base + "/tokenize", {{"content", text}});
  return out.contains("tokens") ? static_cast<int64_t>(out["tokens"].size()) : 0;
}

// Fills the slot with a prompt of about `words` words that shares nothing with the prefix.
void unrelated(const std::string& base, int round, int words) {
  std::string text = fmt::format("Round {} notes.", round);
  static const char* kWords[] = {"river", "stone", "orange", "piano", "window", "seven", "cloud"};
  for (int i = 0; i < words; ++i) text += std::string(" ") + kWords[(i * 5 + round) % 7];
  post(base + "/completion", {{"prompt", text}, {"n_predict", 1}, {"id_slot", 0}});
}

struct Answer {
  double ms = 0;
  int64_t read = 0;  // prompt tokens the server had to read
};

// A new chat's first request, answered with one token.
Answer ask(const std::string& base, const std::string& system, const Json& tools,
           const std::string& question) {
  Json body = {{"messages", Json::array({{{"role", "system"}, {"content", system}},
                                         {{"role", "user"}, {"content", question}}})},
               {"tools", tools},
               {"max_tokens", 1},
               {"stream", false}};
  auto t = Clock::now();
  Json out = post(base + "/v1/chat/completions", body);
  Answer a{msSince(t), 0};
  if (out.contains("timings") && out["timings"].contains("prompt_n")) {
    a.read = out["timings"]["prompt_n"].get<int64_t>();
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: tavrin_bench_prefix <model server URL> <slot folder> [rounds]");
  std::string base = argv[1];
  std::filesystem::path slots = argv[2];
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  initSettings();
  assembleWholeToolTableForBench(planTools());
  const ModelSpec* model = &modelCatalog().front();

  // Custom instructions until the shared prefix is about 3,000 tokens.
  std::string own;
  ChatToolset set;
  std::string prefix;
  for (int i = 0;; ++i) {
    updateSettings([&](Settings& s) { s.custom_instructions = own; });
    set = chatToolset(model, false);
    auto rendered = renderPrefix(Context::background(), base, set.system, set.tools);
    if (!rendered) fail("renderPrefix: " + rendered.error().message());
    prefix = *rendered;
    if (tokenCount(base, prefix) >= 2900 || i > 200) break;
    own += fmt::format(
        "- Rule {}: keep answers short, name every file you change, and test the "
        "script before you say it works.\n",
        i + 1);
  }
  int64_t prefixTokens = tokenCount(base, prefix);

  // Build and save the prefix as the cache does.
  const std::string file = "prefix-bench.bin";
  auto tb = Clock::now();
  post(base + "/completion", {{"prompt", prefix}, {"n_predict", 1}, {"id_slot", 0}});
  double buildMs = msSince(tb);
  auto ts = Clock::now();
  if (auto r = slotAction(Context::background(), base, "save", file); !r) {
    fail("save: " + r.error().message());
  }
  double saveMs = msSince(ts);
  std::error_code ec;
  auto bytes = std::filesystem::file_size(slots / file, ec);

  std::vector<double> cold, restored, restoreOnly, warm;
  std::vector<int64_t> readCold, readRestored, readWarm;
  for (int r = 0; r < rounds; ++r) {
    std::string q = fmt::format("Round {}: write a script that saves the player's coins.", r);
    unrelated(base, r, static_cast<int>(prefixTokens));
    Answer c = ask(base, set.system, set.tools, q);
    cold.push_back(c.ms);
    readCold.push_back(c.read);

    unrelated(base, r + 100, static_cast<int>(prefixTokens));
    auto t = Clock::now();
    if (auto res = slotAction(Context::background(), base, "restore", file); !res) {
      fail("restore: " + res.error().message());
    }
    restoreOnly.push_back(msSince(t));
    Answer rs = ask(base, set.system, set.tools, q + " Please.");
    restored.push_back(msSince(t));
    readRestored.push_back(rs.read);

    Answer w = ask(base, set.system, set.tools, q + " Thanks.");
    warm.push_back(w.ms);
    readWarm.push_back(w.read);
  }
  std::filesystem::remove(slots / file, ec);

  auto mid = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double c = median(cold), rs = median(restored), w = median(warm);
  std::printf(
      "prefix: %lld tokens (system prompt %zu bytes, %zu tools, custom instructions %zu "
      "bytes)\n",
      static_cast<long long>(prefixTokens), set.system.size(), set.tools.size(), own.size());
  std::printf("  build %.0f ms, save %.0f ms, file %.1f MiB\n", buildMs, saveMs,
              static_cast<double>(bytes) / (1 << 20));
  std::printf("  time to first token, median of %d rounds (prompt tokens read by the server):\n",
              rounds);
  std::printf("    cold      %8.1f ms  (%lld)\n", c, static_cast<long long>(mid(readCold)));
  std::printf("    restored  %8.1f ms  (%lld; restore alone %.1f ms)\n", rs,
              static_cast<long long>(mid(readRestored)), median(restoreOnly));
  std::printf("    warm      %8.1f ms  (%lld)\n", w, static_cast<long long>(mid(readWarm)));
  std::printf(
      "  restored/cold %.3f (goal under 0.25), restored-warm %+.1f ms (goal within 250 "
      "ms): %s\n",
      rs / c, rs - w, (rs < c / 4 && rs - w <= 250) ? "met" : "NOT met");
  return 0;
}
