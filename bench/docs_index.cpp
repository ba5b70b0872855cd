// Documentation index figures over the corpus this build carries: inflating it alone, inflating
// and decoding its lines, the whole index build, the index's resident size, and robloxDocs over 200
// fixed queries (API names from the index, plain questions, common words). Run by bench/docs_index
// (which adds the program's start-up figures), or alone from the Release build:
//   build-release/bench/tavrin_bench_docs_index
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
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

const char* kQuestions[] = {
    "how do I save player data when they leave",
    "make a part spin forever",
    "detect when a player touches a part",
    "tween the transparency of a frame",
    "play a sound when a button is clicked",
    "teleport a player to another place",
    "give the player a tool when they join",
    "how to make a leaderboard with leaderstats",
    "raycast from the camera to the mouse",
    "change the walk speed of a humanoid",
    "server script remote event validation",
    "how to use pathfinding for an npc",
    "create a gui button that opens a shop",
    "store data with retries and UpdateAsync",
    "spawn parts in a loop without lag",
    "how do collision groups work",
    "bind a key to an action on the client",
    "animate a character with an animation track",
    "show a message to every player",
    "how to make a day night cycle with lighting",
    "weld two parts together",
    "apply a force to push a ball",
    "how does streaming enabled affect scripts",
    "check if a player owns a game pass",
    "sell a developer product and process receipt",
    "make a countdown timer on the screen",
    "how to clone a model from replicated storage",
    "what is the difference between a local script and a script",
    "attach a camera to follow a part",
    "how to use attributes on instances",
    "run code every frame with heartbeat",
    "respawn the character after a delay",
    "limit how fast a remote can be fired",
    "read the mouse position on the screen",
    "make a door open with a proximity prompt",
    "how to use collection service tags",
    "fade out music smoothly",
    "create particles when a part explodes",
    "keep a gui on screen after death",
    "sort a table of scores",
    "format a number with commas",
    "generate terrain with code",
    "how to use memory store queues for matchmaking",
    "send a message between servers",
    "make an npc say something in chat",
    "lock the mouse to the center of the screen",
    "how to make a badge award",
    "detect a mobile device or touch screen",
    "move a model with pivot to",
    "what are the limits of data stores",
};

const char* kWords[] = {
    "player", "part",      "script",   "data",    "service", "event",     "function",  "position",
    "camera", "character", "humanoid", "gui",     "button",  "sound",     "animation", "tween",
    "model",  "workspace", "value",    "string",  "number",  "table",     "color",     "size",
    "frame",  "text",      "image",    "mouse",   "key",     "input",     "server",    "client",
    "remote", "store",     "save",     "load",    "time",    "wait",      "spawn",     "damage",
    "health", "speed",     "light",    "terrain", "physics", "collision", "team",      "chat",
    "badge",  "asset"};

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

  // 200 fixed queries: 100 API names spread over the reference records, 50 questions, 50 words.
  std::vector<std::string> queries;
  std::vector<const KnowledgeDoc*> refs;
  for (const KnowledgeDoc& d : index.docs) {
    if (d.k != "guide") refs.push_back(&d);
  }
  for (size_t i = 0; i < 100 && !refs.empty(); ++i)
    queries.push_back(refs[i * refs.size() / 100]->t);
  for (const char* q : kQuestions) queries.emplace_back(q);
  for (const char* w : kWords) queries.emplace_back(w);

  std::vector<double> us;
  size_t bytes = 0;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& q : queries) {
      auto s = Clock::now();
      bytes += robloxDocs(q, 5).size();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  std::printf(
      "(e) robloxDocs, %zu queries x 5: median %.3f ms, p99 %.3f ms, max %.3f ms "
      "(goal: every search < 5 ms; %zu bytes answered)\n",
      queries.size(), pct(0.5) / 1000, pct(0.99) / 1000, us.back() / 1000, bytes);
  return 0;
}
