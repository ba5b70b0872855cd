// Benchmark: the swap between the chat engine (the real llama-server on the larger tiny model) and
// the image server (fake_sd_server holding 1 GiB resident) on a PC that must swap (a fixture tree
// of 8 GiB without a graphics card). Both children's resident memory is sampled every 50 ms
// through a drawing, the idle unload and the next chat; printed: each peak and the peak of their
// sum, the time from ensureImageServer to the image server answering (less its load delay), and
// from the image server's stop to the chat engine "ready" beside the same command line started by
// hand and polled the same way. Goals: the sum never above the larger peak plus 10 %, swap
// overhead under 1 s, the chat engine back within 0.5 s of the hand start.
//
// Usage: tavrin_bench_image_swap <llama-server> <model.gguf> <fake_sd_server> [hold MiB]
//        (bench/image_swap fills these)
#include "runtime/image_swap.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "bench_home.h"
#include "bench_result.h"
#include "bench_time.h"
#include "images/engine/image_server.h"
#include "images/engine/image_tiers.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/tcp_socket.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/gate/brain_gate.h"
#include "store/data_dir.h"
#include "store/settings.h"

using namespace tavrin;
using bench::Clock;
using bench::ms;
using namespace std::chrono_literals;

namespace {

constexpr auto kLoadDelay = 500ms;

// Resident memory of a process in MiB; 0 when it is gone.
double rssMiB(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void writeText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A server started by hand and polled at `url` every `poll` until it answers 200, as the program
// polls it while it loads: the time its own start takes.
double handStartPolled(std::vector<std::string> argv, const std::string& url,
                       std::chrono::milliseconds poll) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.output = SpawnOptions::Output::kDiscard;
  opts.killWithParent = true;
  const auto t0 = Clock::now();
  auto child = spawnProcess(opts);
  if (!child) die("spawn failed: " + child.error().message());
  HttpRequest req;
  req.url = url;
  req.timeout = 3000ms;
  for (;;) {
    sleepFor(Context(), poll);
    auto r = httpClient().send(Context(), req);
    if (r && r->status == 200) break;
    if ((*child)->exited() || Clock::now() - t0 > 5min) die(opts.argv[0] + " did not get ready");
  }
  const double took = bench::msSince(t0);
  (*child)->terminate(3000ms);
  return took;
}

// The same command line as the engine's last start.
double handStart(const std::string& cmdline) {
  std::vector<std::string> argv;
  std::istringstream in(cmdline);
  for (std::string a; in >> a;) argv.push_back(a);
  const int port = freePort();
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--port") argv[i + 1] = std::to_string(port);
  }
  return handStartPolled(std::move(argv), fmt::format("http://127.0.0.1:{}/health", port),
                         enginePace().healthPoll);
}

// The image server: the anchor the swap's overhead is measured against.
double handStartImage(const std::string& exe) {
  const int port = freePort();
  return handStartPolled({exe, "--listen-ip", "127.0.0.1", "--listen-port", std::to_string(port)},
                         fmt::format("http://127.0.0.1:{}/sdapi/v1/sd-models", port),
                         imagesPace().loadPoll);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} <llama-server> <model.gguf> <fake_sd_server>\n", argv[0]);
    return 2;
  }
  const auto root = bench::benchHome("image-swap");
  const auto home = root / "data";
  ::setenv("TAVRIN_ENGINE_BIN", argv[1], 1);
  ::setenv("TAVRIN_MODEL_PATH", argv[2], 1);
  ::setenv("TAVRIN_IMG_REAP_SECS", "2", 1);
  ::setenv("TAVRIN_FAKE_SD_ARGS",
           fmt::format(R"(["--hold-mib", "{}", "--load-ms", "{}"])", argc > 4 ? argv[4] : "1024",
                       kLoadDelay.count())
               .c_str(),
           1);
  ensureDirs();
  setLogFile((home / "tavrin.log").string());
  initSettings();
  updateSettings([](Settings& s) {
    s.setup_done = true;
    s.model_id = "mini";
    s.vision = false;
    s.context_size = 2048;
    s.auto_tune = false;  // a tuning run would restart the server under the chat
  });
  // A PC that must swap: 8 GiB, no graphics card.
  writeText(root / "hw/proc/meminfo", "MemTotal: 8388608 kB\nMemAvailable: 6000000 kB\n");
  writeText(root / "hw/proc/self/status", "Cpus_allowed_list:\t0-3\n");
  setSystemRootForTest((root / "hw").string());
  chatEngine().setHardwareForTest(detectHardware(true));
  writeText(imgDir({"installed.json"}),
            toJSON(Json(ImgMarker{.tier = "flash", .server = argv[3]})));

  if (auto r = chatEngine().Start(Context()); !r)
    die("engine start failed: " + r.error().message());
  auto log = readFile(pathIn({"logs", "engine.log"}));
  const std::string cmdline = log ? log->substr(0, log->find('\n')) : "";

  std::atomic<bool> sampling{true};
  double peakChat = 0, peakImage = 0, peakSum = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      const double chat = rssMiB(chatEngine().pidForTest());
      const double image =
          rssMiB(imageEngine().locked([](ImgState& s) { return s.cmd ? s.cmd->pid() : 0; }));
      peakChat = std::max(peakChat, chat);
      peakImage = std::max(peakImage, image);
      peakSum = std::max(peakSum, chat + image);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto idle = withCancel(Context());
  std::thread idleLoop([ctx = idle.ctx] { imageIdleLoop(ctx); });

  // A drawing.
  imageEngine().begin();
  const auto t0 = Clock::now();
  // The step-aside first on its own, to show where the time goes; ensure then only launches.
  if (auto r = brainStepAside(Context()); !r) die("step-aside failed: " + r.error().message());
  const double aside = bench::msSince(t0);
  if (auto r = ensureImageServer(Context()); !r) die("ensure failed: " + r.error().message());
  const double toAnswer = bench::msSince(t0);
  auto drawn = httpClient().send(
      Context(), {.method = "POST",
                  .url = imageEngine().base() + "/sdapi/v1/txt2img",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = R"({"batch_size":1,"cfg_scale":1,"height":512,"prompt":"x","seed":-1,)"
                          R"("steps":4,"width":512})"});
  if (!drawn || drawn->status != 200) {
    die("the drawing failed: " + (drawn ? std::to_string(drawn->status) : drawn.error().message()));
  }
  imageEngine().end();

  // The idle unload, then the chat engine's way back.
  while (!imageEngine().base().empty()) std::this_thread::sleep_for(5ms);
  const auto stopped = Clock::now();
  while (chatEngine().status() != "ready") {
    if (Clock::now() - stopped > 5min) die("the chat engine did not come back");
    std::this_thread::sleep_for(5ms);
  }
  const double back = bench::msSince(stopped);

  // The next chat.
  auto use = brainUse(Context());
  if (!use) die("no chat engine: " + use.error().message());
  HttpRequest chatRequest{
      .method = "POST",
      .url = use->url() + "/v1/chat/completions",
      .headers = {{"Content-Type", "application/json"}},
      .body = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":8})"};
  addEngineKey(chatRequest);
  auto chat = httpClient().send(Context(), chatRequest);
  use->release();
  if (!chat || chat->status != 200) {
    die("the chat failed: " +
        (chat ? std::to_string(chat->status) + " " + chat->body : chat.error().message()));
  }
  sampling.store(false);
  sampler.join();
  idle.cancel();
  idleLoop.join();
  chatEngine().Stop();

  const double hand = handStart(cmdline);
  const double handImage = handStartImage(argv[3]);
  const double larger = std::max(peakChat, peakImage);
  fmt::print(
      "peak resident: chat engine {:.0f} MiB, image server {:.0f} MiB, sum {:.0f} MiB "
      "(goal: at most {:.0f} MiB, the larger plus 10 %)\n",
      peakChat, peakImage, peakSum, larger * 1.1);
  fmt::print(
      "step-aside and ensure -> image server answering: {:.0f} ms, of which the chat "
      "engine's step-aside {:.0f} ms; the same server by hand -> answering: {:.0f} ms; "
      "overhead {:+.0f} ms (goal: under 1000)\n",
      toAnswer, aside, handImage, toAnswer - handImage);
  fmt::print(
      "image server stopped -> chat engine ready: {:.0f} ms; hand start -> healthy: {:.0f} "
      "ms; difference {:+.0f} ms (goal: within 500)\n",
      back, hand, back - hand);
  bench::printResult({.figure = "image swap: peak resident sum",
                      .goal = "<= the larger + 10 %",
                      .anchor = "the larger of the two peaks",
                      .anchorValue = larger,
                      .ours = peakSum,
                      .unit = "MiB",
                      .met = peakSum <= larger * 1.1});
  bench::printResult({.figure = "image swap: to the image server answering",
                      .goal = "< 1000 ms added",
                      .anchor = "the same server started by hand",
                      .anchorValue = handImage,
                      .ours = toAnswer,
                      .met = toAnswer - handImage < 1000});
  bench::printResult({.figure = "image swap: back to the chat engine ready",
                      .goal = "within 500 ms",
                      .anchor = "hand start to healthy",
                      .anchorValue = hand,
                      .ours = back,
                      .met = back - hand <= 500});
  setSystemRootForTest("");
  if (std::getenv("TAVRIN_BENCH_KEEP")) {
    fmt::print("kept: {}\n", root.string());
  } else {
    std::filesystem::remove_all(root);
  }
  return 0;
}
