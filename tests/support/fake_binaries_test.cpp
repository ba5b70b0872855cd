// The fake servers as programs: started through the shell, as scripts and the engine start use them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/data_dir.h"
#include "core/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_client.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::string binary(const std::string& name) {
  const char* b = std::getenv("TAVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/tests/" + name;
}

std::string slurp(const std::string& path) { return readFile(path).value_or(""); }

// Waits for a file the program writes (port file, exit code); its trimmed text, empty on time-out.
std::string waitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string s = slurp(path);
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
      return s;
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// Runs `cmd` in the background; its process id lands in dir/pid, its exit status in dir/code.
void startInBackground(const TempDir& dir, const std::string& cmd) {
  std::string line = fmt::format("( {} > '{}' 2>&1 & echo $! > '{}'; wait $!; echo $? > '{}' ) &",
                                 cmd, dir.file("out"), dir.file("pid"), dir.file("code"));
  ASSERT_EQ(std::system(line.c_str()), 0);
}

// Ends the background program by its process id and waits for its exit code.
void stopBackground(const TempDir& dir) {
  std::string pid = waitForFile(dir.file("pid"));
  ASSERT_FALSE(pid.empty());
  std::string cmd = fmt::format("kill -TERM {} 2>/dev/null; true", pid);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  waitForFile(dir.file("code"));
}

int getStatus(const std::string& base, const std::string& path) {
  TestRequest r;
  r.path = path;
  return sendTestRequest(base, r).status;
}

TEST(FakeLlmProgram, FailsLoadingWithTheGivenLine) {
  TempDir dir;
  startInBackground(dir, fmt::format("'{}' -m /m.gguf --port 0 --port-file '{}' --load-ms 100 "
                                     "--fail-load 'llama_model_load: error loading model: bad'",
                                     binary("fake_llm"), dir.file("port")));
  std::string port = waitForFile(dir.file("port"));
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(waitForFile(dir.file("code")), "1");
  EXPECT_NE(slurp(dir.file("out")).find("error loading model: bad"), std::string::npos);
}

TEST(FakeLlmProgram, PrintsLinesAndExitsAfterBecomingHealthy) {
  TempDir dir;
  startInBackground(dir, fmt::format("'{}' --port-file '{}' --load-ms 200 --print 'offloaded 3/5 "
                                     "layers to GPU' --exit-after-healthy 600 --exit-code 3 "
                                     "--print-on-exit 'GGML_ASSERT(x) failed'",
                                     binary("fake_llm"), dir.file("port")));
  std::string base = "http://127.0.0.1:" + waitForFile(dir.file("port"));
  EXPECT_EQ(getStatus(base, "/health"), 503);
  bool healthy = false;
  for (int i = 0; i < 100 && !healthy; ++i) {
    healthy = getStatus(base, "/health") == 200;
    if (!healthy) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(healthy);
  EXPECT_EQ(waitForFile(dir.file("code")), "3");
  std::string out = slurp(dir.file("out"));
  EXPECT_NE(out.find("offloaded 3/5 layers to GPU"), std::string::npos);
  EXPECT_NE(out.find("GGML_ASSERT(x) failed"), std::string::npos);
}

TEST(FakeLlmProgram, TakesLlamaServerFlagsAndExtraArgsFromTheEnvironment) {
  TempDir dir;
  std::string extra = toJSON(Json::array({"--port-file", dir.file("port"), "--never-healthy"}));
  startInBackground(dir, fmt::format("TAVRIN_FAKE_LLM_ARGS='{}' '{}' -m /models/x.gguf --host "
                                     "127.0.0.1 --port 0 --alias tavrin --jinja --no-webui -np 1 "
                                     "-c 2048 --cache-ram 512 --slot-save-path '{}'",
                                     extra, binary("fake_llm"), dir.path()));
  std::string base = "http://127.0.0.1:" + waitForFile(dir.file("port"));
  TestRequest r;
  r.path = "/props";
  Json props = parseJSON(sendTestRequest(base, r).body).value_or(Json());
  EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 2048);
  EXPECT_EQ(props["model_path"], "/models/x.gguf");
  EXPECT_EQ(getStatus(base, "/health"), 503);
  stopBackground(dir);

  std::string help = dir.file("help");
  ASSERT_EQ(std::system(fmt::format("'{}' --help > '{}'", binary("fake_llm"), help).c_str()), 0);
  EXPECT_NE(slurp(help).find("--port"), std::string::npos);
}

TEST(FakeHttpProgram, ServesRoutesAndRecordsRequests) {
  TempDir dir;
  std::ofstream(dir.file("routes.json"))
      << R"({"routes": [{"method": "GET", "path": "/once", "times": 1, "reply": {"status": 429, "text": "slow down"}},
                        {"method": "GET", "path": "/once", "reply": {"json": {"ok": true}}}]})";
  startInBackground(dir, fmt::format("'{}' --port-file '{}' --routes '{}' --record '{}'",
                                     binary("fakehttp"), dir.file("port"), dir.file("routes.json"),
                                     dir.file("r.jsonl")));
  std::string base = "http://127.0.0.1:" + waitForFile(dir.file("port"));
  EXPECT_EQ(getStatus(base, "/once"), 429);
  EXPECT_EQ(getStatus(base, "/once"), 200);
  EXPECT_EQ(getStatus(base, "/other"), 404);
  stopBackground(dir);
  std::ifstream in(dir.file("r.jsonl"));
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(parseJSON(line).value_or(Json()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], 429);
  EXPECT_EQ(lines[2]["failure"], true);
}

}  // namespace
}  // namespace tavrin
