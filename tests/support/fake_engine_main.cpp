// fake_engine: the scripted model server as a program, for shell checks and for starting in place
// of llama-server (TAVRIN_ENGINE_BIN). It takes llama-server's flags (--host, --port, -m, -c,
// --alias, --slot-save-path, --mmproj, --api-key, --api-key-file; --version and --list-devices
// answer and exit; others are ignored) and its API key variables (LLAMA_API_KEY,
// LLAMA_ARG_API_KEY_FILE): with a key, every request but /health needs it (as FakeEngine checks it,
// fake_engine.cpp). Plus its own flags:
//   --script FILE          the script (see fake_engine.h)
//   --port-file FILE       write the port there once listening
//   --record FILE          append each request as one JSON line
//   --load-ms N            /health answers 503 for N ms
//   --never-healthy        /health never answers 200
//   --fail-load LINE       after the load time, print LINE and exit with status 1
//   --print LINE           print LINE at start (repeatable), e.g. an "offloaded" line
//   --exit-after-healthy N exit N ms after becoming healthy (status --exit-code, default 1),
//                          printing the --print-on-exit lines first
//   --exit-on PATH         a request for PATH makes it exit at once (as --exit-after-healthy)
//   --help-text FILE       what --help prints (default: a llama-server-like flag list)
// The environment variable TAVRIN_FAKE_ENGINE_ARGS, a JSON list of texts, is appended to the
// command line, so a program that starts us with llama-server flags can still be steered.
// Runs until killed.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "tests/support/fake_engine.h"

using namespace tavrin;

namespace {

constexpr const char* kHelp =
    "usage: llama-server [options]\n"
    "-m,    --model FNAME                    model path\n"
    "-c,    --ctx-size N                     size of the prompt context\n"
    "-t,    --threads N                      number of threads to use during generation\n"
    "-tb,   --threads-batch N                number of threads to use during batch processing\n"
    "-ngl,  --n-gpu-layers N                 number of layers to store in VRAM\n"
    "-ctk,  --cache-type-k TYPE              KV cache data type for K\n"
    "-ctv,  --cache-type-v TYPE              KV cache data type for V\n"
    "-np,   --parallel N                     number of server slots\n"
    "-a,    --alias STRING                   model name alias\n"
    "--host HOST                             ip address to listen\n"
    "--port PORT                             port to listen\n"
    "--jinja                                 use jinja template for chat\n"
    "--no-webui                              disable the Web UI\n"
    "--reasoning-format FORMAT               reasoning output format\n"
    "--cache-ram N                           maximum cache size in MiB\n"
    "--slot-save-path PATH                   path to save slot kv cache\n"
    "--mmproj FILE                           multimodal projector file\n"
    "--lora FNAME                            path to LoRA adapter\n"
    "--lora-init-without-apply               load LoRA adapters without applying them\n"
    "--fit-ctx N                             minimum ctx size for --fit\n"
    "--sleep-idle-seconds SECONDS            sleep after idle seconds\n"
    "--spec-default                          default speculative decoding\n";

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* extra = std::getenv("TAVRIN_FAKE_ENGINE_ARGS"); extra && *extra) {
    auto j = parseJSON(extra);
    if (!j || !j->is_array()) {
      say("fake_engine: TAVRIN_FAKE_ENGINE_ARGS must be a JSON list of texts");
      return 2;
    }
    for (const Json& a : *j) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }

  std::string host = "127.0.0.1", scriptPath, portFile, recordFile, failLine, helpFile, exitOn;
  std::string keyFile;
  FakeEngineOptions opts;
  if (const char* f = std::getenv("LLAMA_ARG_API_KEY_FILE")) keyFile = f;
  int port = 0, exitCode = 1;  // port 0: any free one (see --port-file)
  long exitAfter = -1;
  bool help = false;
  std::vector<std::string> printLines, exitLines;
  std::optional<long> loadMs;
  bool neverHealthy = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    auto value = [&] { return args[++i]; };
    if (a == "--help" || a == "-h")
      help = true;
    else if (a == "--version") {
      say("version: 1 (fake_engine)");
      return 0;
    } else if (a == "--list-devices") {
      say("Available devices:");  // a build that sees no graphics device
      return 0;
    } else if (a == "--never-healthy")
      neverHealthy = true;
    else if (!hasValue)
      continue;
    else if (a == "--host")
      host = value();
    else if (a == "--port")
      port = std::atoi(value().c_str());
    else if (a == "-m" || a == "--model")
      opts.modelPath = value();
    else if (a == "-c" || a == "--ctx-size")
      opts.nCtx = std::atoi(value().c_str());
    else if (a == "-a" || a == "--alias")
      opts.alias = value();
    else if (a == "--slot-save-path")
      opts.slotDir = value();
    else if (a == "--api-key")
      ::setenv("LLAMA_API_KEY", value().c_str(), 1);
    else if (a == "--api-key-file")
      keyFile = value();
    else if (a == "--mmproj") {
      value();
      opts.vision = true;
    } else if (a == "--script")
      scriptPath = value();
    else if (a == "--port-file")
      portFile = value();
    else if (a == "--record")
      recordFile = value();
    else if (a == "--load-ms")
      loadMs = std::atol(value().c_str());
    else if (a == "--fail-load")
      failLine = value();
    else if (a == "--print")
      printLines.push_back(value());
    else if (a == "--print-on-exit")
      exitLines.push_back(value());
    else if (a == "--exit-after-healthy")
      exitAfter = std::atol(value().c_str());
    else if (a == "--exit-code")
      exitCode = std::atoi(value().c_str());
    else if (a == "--help-text")
      helpFile = value();
    else if (a == "--exit-on")
      exitOn = value();
  }
  if (help) {
    std::string text = kHelp;
    if (!helpFile.empty()) {
      auto t = readFile(helpFile);
      text = t ? *t : "";
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }

  if (!keyFile.empty()) {
    // One key per line; lines starting with '#' are comments. (This fake keeps the last key, and
    // checks it as the environment's LLAMA_API_KEY.)
    auto text = readFile(keyFile);
    if (!text) {
      say("fake_engine: failed to open file '" + keyFile + "'");
      return 1;
    }
    size_t at = 0;
    while (at < text->size()) {
      size_t nl = text->find('\n', at);
      if (nl == std::string::npos) nl = text->size();
      std::string line = text->substr(at, nl - at);
      if (!line.empty() && line[0] != '#') ::setenv("LLAMA_API_KEY", line.c_str(), 1);
      at = nl + 1;
    }
  }

  EngineScript script;
  if (!scriptPath.empty()) {
    auto s = loadEngineScript(scriptPath);
    if (!s) {
      say("fake_engine: " + s.error().message());
      return 2;
    }
    script = std::move(*s);
  }
  applyEngineOptions(script.engine, opts);
  if (loadMs) opts.loadTime = std::chrono::milliseconds(*loadMs);
  if (neverHealthy) opts.neverHealthy = true;
  if (!failLine.empty()) opts.neverHealthy = true;

  for (const auto& line : printLines) say(line);
  FakeEngine fake(std::move(script), opts);
  if (!recordFile.empty()) fake.http().setRecordFile(recordFile);
  if (!exitOn.empty()) {
    fake.http().route("*", exitOn, [&](const FakeRequest&) -> FakeReply {
      for (const auto& line : exitLines) say(line);
      std::_Exit(exitCode);
    });
  }
  auto bound = fake.start(host, port);
  if (!bound) {
    say("fake_engine: " + bound.error().message());
    return 1;
  }
  if (!portFile.empty()) {
    if (auto ok = writeFileAtomic(portFile, std::to_string(*bound) + "\n"); !ok) {
      say("fake_engine: writing the port file: " + ok.error().message());
      return 1;
    }
  }
  say(fmt::format("main: server is listening on http://{}:{}", host, *bound));

  auto healthyAt = std::chrono::steady_clock::now() + opts.loadTime;
  if (!failLine.empty()) {
    std::this_thread::sleep_until(healthyAt);
    say(failLine);
    std::_Exit(1);
  }
  if (exitAfter >= 0 && !opts.neverHealthy) {
    std::this_thread::sleep_until(healthyAt + std::chrono::milliseconds(exitAfter));
    for (const auto& line : exitLines) say(line);
    std::_Exit(exitCode);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
