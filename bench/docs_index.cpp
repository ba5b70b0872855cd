// Documentation index figures over the corpus this build carries. The build makes the index
// (tavrin_docs_index); the program reads it in place. In one run: the first search of a fresh
// process with the resident growth it costs, robloxDocs over 600 distinct queries drawn from the
// corpus (150 record titles and 450 runs of two to six words of record texts), each searched once,
// and, beside them, what the build's step costs: inflating the corpus, decoding its lines, and
// making the whole image. Goals: the first search under 20 ms, each of the others under 5 ms,
// growth under 10 MiB. Run by bench/docs_index (which adds the program's start-up figures), or
// alone from the Release build:
//   build-release/bench/tavrin_bench_docs_index
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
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
#include "tools/docs/knowledge_build.h"

using namespace tavrin;

namespace {

using bench::medianMs;
using bench::msSince;

using Clock = std::chrono::steady_clock;

// This process's resident memory in KiB: all of it (VmRSS), and the part that is pages of files
// (RssFile: here the program's own read-only image, which the kernel may drop and read again).
struct Resident {
  long all = 0, file = 0;
};
Resident resident() {
  std::ifstream in("/proc/self/status");
  Resident r;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.all = std::stol(line.substr(6));
    if (line.rfind("RssFile:", 0) == 0) r.file = std::stol(line.substr(8));
  }
  return r;
}

double threadCpuUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Record {
  std::string t, x;
};

// The corpus's records (title and text), read from the corpus file the build indexed.
std::vector<Record> corpusRecords(const std::string& gz) {
  std::vector<Record> out;
  (void)forEachGzipLine(gz, 8 << 20, [&](std::string_view line) {
    auto j = parseJSON(line);
    if (!j || !j->is_object()) return;
    Record r;
    std::string k;
    readString(*j, "k", k);
    if (k == "meta") return;
    readString(*j, "t", r.t);
    readString(*j, "x", r.x);
    out.push_back(std::move(r));
  });
  return out;
}

// 600 distinct queries from the corpus: titles of 150 records spread over the index, and 450 runs
// of two to six words from the texts of other records, each run's place fixed by its number.
std::vector<std::string> corpusQueries(const std::vector<Record>& docs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const size_t n = docs.size();
  auto add = [&](std::string q) {
    if (q.empty() || !seen.insert(q).second) return false;
    out.push_back(std::move(q));
    return true;
  };
  for (size_t i = 0; out.size() < 150 && i < 4 * n; ++i) add(docs[(i * 7919 + 13) % n].t);
  for (size_t i = 0; out.size() < 600 && i < 40 * n; ++i) {
    std::istringstream text(docs[(i * 104729 + 7) % n].x);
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
  const std::string gzPath = TAVRIN_DOCS_GZ_FILE;
  std::printf("corpus: %s, index image %zu bytes\n", std::string(corpus.source).c_str(),
              corpus.index.size());
  if (corpus.index.empty() || gzPath.empty()) {
    std::printf("no corpus in this build\n");
    return 0;
  }
  std::ifstream in(gzPath, std::ios::binary);
  const std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> queries = corpusQueries(corpusRecords(gz));
  if (queries.empty()) {
    std::printf("no queries from %s\n", gzPath.c_str());
    return 1;
  }

  // Wall time, and this thread's CPU time beside it: on a busy machine a search may wait for a CPU.
  double cpuMaxUs = 0;
  size_t bytes = 0;
  auto searchUs = [&](const std::string& q) {
    const double cpu0 = threadCpuUs();
    auto s = Clock::now();
    bytes += robloxDocs(q, 5).size();
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
    cpuMaxUs = std::max(cpuMaxUs, threadCpuUs() - cpu0);
    return wall;
  };

  // The first search as the program meets it: opening the index and searching, nothing of the
  // index read before; the resident growth it costs, and that of all the searches.
  const Resident before = resident();
  const double cpuOpen0 = threadCpuUs();
  auto t = Clock::now();
  const KnowledgeIndex& index = knowledge();
  const double openMs = msSince(t), openCpuMs = (threadCpuUs() - cpuOpen0) / 1000;
  const double firstUs = searchUs(queries[0]) + openMs * 1000;
  const Resident afterFirst = resident();
  std::vector<double> us;
  for (size_t i = 1; i < queries.size(); ++i) us.push_back(searchUs(queries[i]));
  const Resident afterAll = resident();
  std::sort(us.begin(), us.end());
  std::printf("index: %zu records, %zu terms; opened in %.3f ms (%.3f ms of CPU)\n", index.size(),
              index.termCount(), openMs, openCpuMs);
  auto mib = [](long kib) { return kib / 1024.0; };
  const double growthFirst = mib(afterFirst.all - before.all);
  std::printf(
      "resident growth after the first search: %.2f MiB, of which pages of the program's "
      "image %.2f MiB (goal < 10 MiB: %s)\n",
      growthFirst, mib(afterFirst.file - before.file), growthFirst < 10 ? "met" : "NOT met");
  std::printf(
      "resident growth after all %zu searches: %.2f MiB, of which pages of the program's "
      "image %.2f MiB (clean pages the kernel may drop)\n",
      queries.size(), mib(afterAll.all - before.all), mib(afterAll.file - before.file));

  // What the build's step costs, beside the figures above.
  size_t unpacked = 0;
  double inflateMs = medianMs(5, [&] {
    unpacked = 0;
    (void)inflateGzip(gz, [&](std::string_view c) {
      unpacked += c.size();
      return true;
    });
  });
  size_t decoded = 0;
  double decodeMs = medianMs(5, [&] { decoded = corpusRecords(gz).size(); });
  size_t imageBytes = 0;
  double buildMs = medianMs(3, [&] { imageBytes = buildKnowledgeImage(gz).value_or("").size(); });
  std::printf("(a) inflate alone:          %7.1f ms (%zu bytes)\n", inflateMs, unpacked);
  std::printf("(b) inflate + decode lines: %7.1f ms (%zu records)\n", decodeMs, decoded);
  std::printf("(c) the build's index step: %7.1f ms (median of 3; %u cores), %zu bytes\n", buildMs,
              std::thread::hardware_concurrency(), imageBytes);

  auto pct = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  // The first search opens the index and has a goal of its own; the others are held to theirs
  // without it.
  const double firstMs = firstUs / 1000, medianMsOfRest = pct(0.5) / 1000, maxMs = us.back() / 1000;
  std::printf(
      "(e) robloxDocs, %zu distinct queries from the corpus, each once (%zu bytes answered):\n"
      "    the first: %.3f ms with opening the index (goal < 20 ms: %s)\n"
      "    the other %zu: median %.3f ms, p99 %.3f ms, slowest %.3f ms (goal: each < 5 ms: %s)\n",
      queries.size(), bytes, firstMs, firstMs < 20 ? "met" : "NOT met", us.size(), medianMsOfRest,
      pct(0.99) / 1000, maxMs, maxMs < 5 ? "met" : "NOT met");
  std::printf("    the most CPU time one search took: %.3f ms\n", cpuMaxUs / 1000);
  if (queries.size() > 450) {
    std::printf("    queries such as \"%s\", \"%s\", \"%s\"\n", queries[0].c_str(),
                queries[150].c_str(), queries[450].c_str());
  }
  bench::printResult({.figure = "docs search, first (fresh process)",
                      .goal = "< 20 ms",
                      .anchor = "median of the later searches",
                      .anchorValue = medianMsOfRest,
                      .ours = firstMs,
                      .met = firstMs < 20});
  bench::printResult({.figure = "docs search, slowest of the other " + std::to_string(us.size()),
                      .goal = "< 5 ms",
                      .anchor = "median of the later searches",
                      .anchorValue = medianMsOfRest,
                      .ours = maxMs,
                      .met = maxMs < 5});
  bench::printResult({.figure = "docs index, resident growth after the first search",
                      .goal = "< 10 MiB",
                      .anchor = "after all 600 searches",
                      .anchorValue = mib(afterAll.all - before.all),
                      .ours = growthFirst,
                      .unit = "MiB",
                      .met = growthFirst < 10});
  bench::printResult({.figure = "docs index step (build time)",
                      .goal = "-",
                      .anchor = "inflate + decode lines",
                      .anchorValue = decodeMs,
                      .ours = buildMs});
  return 0;
}
