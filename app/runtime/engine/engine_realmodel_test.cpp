// The real model server, started with the command line this program builds for the CPU build
// (plus the flags of the suggested profile), on the tiny test model and its two LoRA adapters:
// every flag must be accepted and the server must become healthy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "platform/run_with_timeout.h"
#include "platform/tcp_socket.h"
#include "runtime/catalog/catalog.h"
#include "runtime/engine/engine_args.h"
#include "runtime/engine/profiles.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines a script of scripts/ prints on standard output; empty when it fails.
fs::path scriptPath(const std::string& script) {
  return fs::path(TAVRIN_TEST_SOURCE_DIR) / "scripts" / script;
}

std::vector<std::string> scriptLines(const std::string& script,
                                     std::vector<std::string> args = {}) {
  fs::path path = scriptPath(script);
  SpawnOptions cmd{.argv = {path.string()}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.mergeOutput = false;  // progress goes to standard error
  CommandOutput out = runWithTimeout(cmd, 3600);
  std::vector<std::string> lines;
  if (out.error) return lines;
  std::istringstream in(out.output);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

std::string fromEnvOrScript(const char* env, const std::string& script) {
  if (const char* p = std::getenv(env); p && *p) return p;
  auto lines = scriptLines(script);
  return lines.empty() ? "" : lines.back();
}

class EngineRealModel : public HomeTest {
 protected:
  void TearDown() override {
    if (child_) child_->terminate(5s);
    ::unsetenv("TAVRIN_MODEL_PATH");
    HomeTest::TearDown();
  }
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(EngineRealModel, ServerAcceptsEveryFlagOfTheCPUCommandLine) {
  const std::string exe = fromEnvOrScript("TAVRIN_TEST_LLAMA_SERVER", "llama-server");
  const std::string model = fromEnvOrScript("TAVRIN_TEST_TINY_MODEL", "tiny-model");
  ASSERT_TRUE(fs::is_regular_file(exe)) << "no llama-server";
  ASSERT_TRUE(fs::is_regular_file(model)) << "no tiny model";
  std::vector<std::string> loras = scriptLines("tiny-model", {"--lora"});
  ASSERT_EQ(loras.size(), 2u) << "scripts/tiny-model --lora must print the two adapter paths";
  for (const auto& l : loras) ASSERT_TRUE(fs::is_regular_file(l)) << "not an adapter: " << l;
  ::setenv("TAVRIN_MODEL_PATH", model.c_str(), 1);

  // A small hybrid PC: the full-attention row gets 16384 tokens and the 8-bit cache, and the
  // suggested profile adds thread counts and speculative decoding.
  Hardware hw;
  hw.cores = 4;
  hw.phys_cores = 2;
  hw.p_cores = 1;
  hw.ram_total_mb = 8192;
  Settings settings;
  settings.idle_unload_min = 1;
  const ModelSpec& spark = *modelByID("spark");
  ASSERT_TRUE(spark.full_attn);
  const int port = freePort();

  std::vector<std::string> args = engineArgs(spark, "cpu", port, false, true, loras, settings, hw);
  for (const char* flag : {"-ctk", "--sleep-idle-seconds", "--slot-save-path", "--cache-ram"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag;
  }
  const std::string help = engineHelp(exe);
  ASSERT_NE(help.find("--port"), std::string::npos);
  auto extra = profileArgs(help, spark, smartProfile("cpu", hw), settings, hw);
  EXPECT_EQ(extra, (std::vector<std::string>{"-t", "1", "-tb", "2", "--spec-default"}));
  args.insert(args.end(), extra.begin(), extra.end());

  SpawnOptions cmd;
  cmd.argv = {exe};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = fs::path(exe).parent_path().string();
  cmd.output = SpawnOptions::Output::kFile;
  cmd.outputFile = outside("server.log");
  auto child = spawnProcess(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  child_ = std::move(*child);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       status != 200 && std::chrono::steady_clock::now() < until;) {
    if (child_->exited()) break;
    auto r = httpClient().send(Context(), {.url = base + "/health", .timeout = 2s});
    if (r) status = r->status;
    if (status != 200) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, 200) << readText(outside("server.log"));

  // Both adapters are loaded, with the ids their order gives.
  auto r = httpClient().send(Context(), {.url = base + "/lora-adapters", .timeout = 5s});
  ASSERT_TRUE(r.has_value());
  auto list = parseJSON(r->body);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), loras.size());
  for (size_t i = 0; i < loras.size(); ++i) {
    EXPECT_EQ((*list)[i]["id"], i);
    EXPECT_EQ((*list)[i]["path"], loras[i]);
  }
  EXPECT_TRUE(fs::is_directory(slotDir()));
}

}  // namespace
}  // namespace tavrin
