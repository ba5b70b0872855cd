// The fake servers as programs: started through the shell, as scripts and the engine start use
// them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "store/data_dir.h"
#include "tests/support/background_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_client.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Runs the built fake_engine and fakehttp binaries as child processes and checks what a caller
// sees from outside: HTTP statuses, printed output, exit codes and written files. Each test makes
// a TempDir, starts the program with a port file inside it, waits for that file to learn the port,
// and then sends requests to 127.0.0.1. The TempDir is declared before the BackgroundProcess, so
// the process object is destroyed while its folder still exists.
std::string binary(const std::string& name) {
  return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/" + name;
}

// A file that can't be read counts as empty text, so a check that searches it fails as an ordinary
// expectation.
std::string slurp(const std::string& path) { return readFile(path).value_or(""); }

int getStatus(const std::string& base, const std::string& path) {
  TestRequest r;
  r.path = path;
  return sendTestRequest(base, r).status;
}

TEST(FakeEngineProgram, FailsLoadingWithTheGivenLine) {
  TempDir dir;
  BackgroundProcess proc(dir.path());
  proc.start(
      fmt::format("'{}' -m /m.gguf --port 0 --port-file '{}' --load-ms 100 "
                  "--fail-load 'llama_model_load: error loading model: bad'",
                  binary("fake_engine"), dir.file("port")));
  // Even a run that is going to fail loading writes its port file first, so the port is awaited
  // before the exit code.
  std::string port = waitForLineFile(dir.file("port"));
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(proc.exitCode(10s), 1);
  EXPECT_NE(proc.output().find("error loading model: bad"), std::string::npos);
}

TEST(FakeEngineProgram, PrintsLinesAndExitsAfterBecomingHealthy) {
  TempDir dir;
  BackgroundProcess proc(dir.path());
  // Healthy for five seconds: long enough for a poller on a busy machine to see it.
  proc.start(
      fmt::format("'{}' --port-file '{}' --load-ms 2000 --print 'offloaded 3/5 "
                  "layers to GPU' --exit-after-healthy 5000 --exit-code 3 "
                  "--print-on-exit 'GGML_ASSERT(x) failed'",
                  binary("fake_engine"), dir.file("port")));
  std::string base = "http://127.0.0.1:" + waitForLineFile(dir.file("port"));
  // This request has to land within the 2000 ms load time, while /health still answers 503.
  EXPECT_EQ(getStatus(base, "/health"), 503);
  EXPECT_TRUE(waitUntil([&] { return getStatus(base, "/health") == 200; }, 60s));
  EXPECT_EQ(proc.exitCode(60s), 3);
  std::string out = proc.output();
  EXPECT_NE(out.find("offloaded 3/5 layers to GPU"), std::string::npos);
  EXPECT_NE(out.find("GGML_ASSERT(x) failed"), std::string::npos);
}

TEST(FakeEngineProgram, ExitsWhenAskedForTheExitPath) {
  TempDir dir;
  BackgroundProcess proc(dir.path());
  proc.start(
      fmt::format("'{}' --port-file '{}' --exit-on /crash --exit-code 4 "
                  "--print-on-exit 'GGML_ASSERT(y) failed'",
                  binary("fake_engine"), dir.file("port")));
  std::string base = "http://127.0.0.1:" + waitForLineFile(dir.file("port"));
  EXPECT_EQ(getStatus(base, "/health"), 200);
  // The status is ignored: what counts is that this request ends the process with code 4.
  getStatus(base, "/crash");
  EXPECT_EQ(proc.exitCode(10s), 4);
  EXPECT_NE(proc.output().find("GGML_ASSERT(y) failed"), std::string::npos);
}

TEST(FakeEngineProgram, TakesLlamaServerFlagsAndExtraArgsFromTheEnvironment) {
  TempDir dir;
  // The port file and --never-healthy are passed only through the environment. If the program
  // ignored the variable, no port would be found below. The JSON goes into single quotes in the
  // shell command, so it must not contain one.
  std::string extra = toJSON(Json::array({"--port-file", dir.file("port"), "--never-healthy"}));
  BackgroundProcess proc(dir.path());
  proc.start(
      fmt::format("TAVRIN_FAKE_ENGINE_ARGS='{}' '{}' -m /models/x.gguf --host "
                  "127.0.0.1 --port 0 --alias tavrin --jinja --no-webui -np 1 "
                  "-c 2048 --cache-ram 512 --slot-save-path '{}'",
                  extra, binary("fake_engine"), dir.path()));
  std::string base = "http://127.0.0.1:" + waitForLineFile(dir.file("port"));
  TestRequest r;
  r.path = "/props";
  Json props = parseJSON(sendTestRequest(base, r).body).value_or(Json());
  EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 2048);
  EXPECT_EQ(props["model_path"], "/models/x.gguf");
  // /props has already answered above: a server that never gets healthy refuses only /health.
  EXPECT_EQ(getStatus(base, "/health"), 503);
  proc.stop();

  std::string help = dir.file("help");
  ASSERT_EQ(std::system(fmt::format("'{}' --help > '{}'", binary("fake_engine"), help).c_str()), 0);
  EXPECT_NE(slurp(help).find("--port"), std::string::npos);
}

TEST(FakeHttpProgram, ServesRoutesAndRecordsRequests) {
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the routes are on disk before
  // the program starts. The first route is spent after one request, so /once gives 429 and then
  // 200 from the second route.
  std::ofstream(dir.file("routes.json"))
      << R"({"routes": [{"method": "GET", "path": "/once", "times": 1, "reply": {"status": 429, "text": "slow down"}},
                        {"method": "GET", "path": "/once", "reply": {"json": {"ok": true}}}]})";
  BackgroundProcess proc(dir.path());
  proc.start(fmt::format("'{}' --port-file '{}' --routes '{}' --record '{}'", binary("fakehttp"),
                         dir.file("port"), dir.file("routes.json"), dir.file("r.jsonl")));
  std::string base = "http://127.0.0.1:" + waitForLineFile(dir.file("port"));
  EXPECT_EQ(getStatus(base, "/once"), 429);
  EXPECT_EQ(getStatus(base, "/once"), 200);
  EXPECT_EQ(getStatus(base, "/other"), 404);
  proc.stop();
  std::ifstream in(dir.file("r.jsonl"));
  std::vector<Json> lines;
  // An unparsable line becomes a null value but still counts towards the three expected lines.
  for (std::string line; std::getline(in, line);) lines.push_back(parseJSON(line).value_or(Json()));
  // Fatal on a mismatch, because the checks below index into the list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], 429);
  EXPECT_EQ(lines[2]["failure"], true);
}

}  // namespace
}  // namespace tavrin
