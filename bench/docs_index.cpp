// Documentation index figures over the corpus this build carries: inflating it alone, inflating
// and decoding its lines, the whole index build, the index's resident size, and robloxDocs over 600
// distinct queries drawn from the corpus (150 record titles and 450 runs of two to six words of
// record texts), each searched once right after the first build, the first search timed on its
// own. Goal: every search under 5 ms. Run by bench/docs_index (which adds the program's start-up
// figures), or alone from the Release build:
//   build-release/bench/tavrin_bench_docs_index
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_result.h"
#include "bench_time.h"
#include "tools/docs/docs_corpus.h"
#include "tools/docs/gzip_lines.h"
#include "tools/docs/knowledge.h"
#include "tools/docs/tokens.h"

using namespace tavrin;

namespace {

using bench::medianMs;
using bench::msSince;

using Clock = std::chrono::steady_clock;

// This process's resident memory in KiB (VmRSS).
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double threadCpuUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// 600 distinct queries from the corpus: titles of 150 records spread over the index, and 450 runs
// of two to six words from the texts of other records, each run's place fixed by its number.
std::vector<std::string> corpusQueries(const KnowledgeIndex& index) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const size_t n = index.docs.size();
  auto add = [&](std::string q) {
    if (q.empty() || !seen.insert(q).second) return false;
    out.push_back(std::move(q));
    return true;
  };
  for (size_t i = 0; out.size() < 150 && i < 4 * n; ++i) add(index.docs[(i * 7919 + 13) % n].t);
  for (size_t i = 0; out.size() < 600 && i < 40 * n; ++i) {
    std::istringstream text(index.docs[(i * 104729 + 7) % n].x);
    std::vector<std::string> words;
    for (std::string w; text >> w && words.size() < 400;) words.push_back(std::move(w));
    if (words.size() < 6) continue;
    const size_t len = 2 + i % 5, at = (i * 31) % (words.size() - len);
    std::string q;
    for (size_t w = at; w < at + len; ++w) q += (q.empty() ? "" : " ") + words[w];
    add(std::move(q));
  }
  return out;
}

}  // namespace

int main() {
  const DocsCorpus& corpus = docsCorpus();
  std::printf("corpus: %s, %zu bytes packed\n", std::string(corpus.source).c_str(),
              corpus.gz.size());
  if (corpus.gz.empty()) {
    std::printf("no corpus in this build\n");
    return 0;
  }

  // The resident size first, in a process that has built nothing yet; the embedded bytes are read
  // once beforehand so that their pages do not count.
  volatile unsigned char sum = 0;
  for (size_t i = 0; i < corpus.gz.size(); i += 4096)
    sum = sum + static_cast<unsigned char>(corpus.gz[i]);
  long before = residentKiB();
  auto t = Clock::now();
  const KnowledgeIndex& index = knowledge();
  double firstBuild = msSince(t);
  long after = residentKiB();
  std::printf("index: %zu records, %zu terms; first build %.1f ms; resident %.1f MiB\n",
              index.docs.size(), index.post.size(), firstBuild, (after - before) / 1024.0);

  // The searches right after the first build, as the program's first tool calls meet the index:
  // the first one on its own, then every other query once.
  const std::vector<std::string> queries = corpusQueries(index);
  // Wall time, and this thread's CPU time beside it: on a busy machine a search may wait for a CPU.
  double cpuMaxUs = 0;
  auto searchUs = [&](const std::string& q, size_t& bytes) {
    const double cpu0 = threadCpuUs();
    auto s = Clock::now();
    bytes += robloxDocs(q, 5).size();
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
    cpuMaxUs = std::max(cpuMaxUs, threadCpuUs() - cpu0);
    return wall;
  };
  size_t bytes = 0;
  const double firstUs = queries.empty() ? 0 : searchUs(queries[0], bytes);
  std::vector<double> us;
  for (size_t i = 1; i < queries.size(); ++i) us.push_back(searchUs(queries[i], bytes));
  std::sort(us.begin(), us.end());
  if (us.empty()) us.push_back(0);

  size_t unpacked = 0;
  double inflateMs = medianMs(5, [&] {
    unpacked = 0;
    (void)inflateGzip(corpus.gz, [&](std::string_view c) {
      unpacked += c.size();
      return true;
    });
  });
  size_t decoded = 0;
  double decodeMs = medianMs(5, [&] {
    decoded = 0;
    (void)forEachGzipLine(corpus.gz, 8 << 20, [&](std::string_view line) {
      auto j = parseJSON(line);
      if (!j || !j->is_object()) return;
      KnowledgeDoc d;
      readString(*j, "t", d.t);
      readString(*j, "k", d.k);
      readString(*j, "u", d.u);
      readString(*j, "x", d.x);
      ++decoded;
    });
  });
  double buildMs = medianMs(5, [&] { (void)buildKnowledgeIndex(corpus.gz); });
  double buildOneMs = medianMs(3, [&] { (void)buildKnowledgeIndex(corpus.gz, 1); });
  size_t tokenCount = 0;
  double tokensMs = medianMs(3, [&] {
    tokenCount = 0;
    for (const KnowledgeDoc& d : index.docs) tokenCount += tokens(d.t).size() + tokens(d.x).size();
  });
  std::printf("(a) inflate alone:          %7.1f ms (%zu bytes)\n", inflateMs, unpacked);
  std::printf("(b) inflate + decode lines: %7.1f ms (%zu records)\n", decodeMs, decoded);
  std::printf(
      "(c) whole index build:      %7.1f ms (median of 5; %u cores), on one thread %.1f ms\n",
      buildMs, std::thread::hardware_concurrency(), buildOneMs);
  std::printf("    of which tokens alone:  %7.1f ms on one thread (%zu tokens)\n", tokensMs,
              tokenCount);

  auto pct = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  const double medianMsOfRest = pct(0.5) / 1000, maxMs = std::max(firstUs, us.back()) / 1000;
  std::printf(
      "(e) robloxDocs, %zu distinct queries from the corpus, each once: first %.3f ms; the rest: "
      "median %.3f ms, p99 %.3f ms, max %.3f ms (goal: every search < 5 ms: %s; %zu bytes "
      "answered)\n",
      queries.size(), firstUs / 1000, medianMsOfRest, pct(0.99) / 1000, us.back() / 1000,
      maxMs < 5 ? "met" : "NOT met", bytes);
  std::printf("    the most CPU time one search took: %.3f ms\n", cpuMaxUs / 1000);
  if (queries.size() > 450) {
    std::printf("    queries such as \"%s\", \"%s\", \"%s\"\n", queries[0].c_str(),
                queries[150].c_str(), queries[450].c_str());
  }
  bench::printResult({.figure = "docs index build",
                      .goal = "-",
                      .anchor = "inflate + decode lines",
                      .anchorValue = decodeMs,
                      .ours = buildMs});
  bench::printResult({.figure = "docs search, first",
                      .goal = "< 5 ms",
                      .anchor = "median of the later searches",
                      .anchorValue = medianMsOfRest,
                      .ours = firstUs / 1000,
                      .met = firstUs / 1000 < 5});
  bench::printResult({.figure = "docs search, slowest of 600",
                      .goal = "< 5 ms",
                      .anchor = "median of the later searches",
                      .anchorValue = medianMsOfRest,
                      .ours = maxMs,
                      .met = maxMs < 5});
  return 0;
}
