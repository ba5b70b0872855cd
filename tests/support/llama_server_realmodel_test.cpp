// The contract of the real llama-server that the program relies on, checked against the build of
// scripts/llama-server running the tiny model of scripts/tiny-model. The paths come from
// TAVRIN_TEST_LLAMA_SERVER / TAVRIN_TEST_TINY_MODEL when set, else from running the scripts.
// Each test starts its own server with the flags the program's engine start uses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "runtime/catalog/model_files.h"
#include "tests/support/background_process.h"
#include "tests/support/fakehttp.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_client.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::string envOrScriptLine(const char* env, const std::string& script) {
  if (const char* v = std::getenv(env); v && *v) return v;
  return commandOutputLine(
      fmt::format("'{}/scripts/{}' 2>/dev/null", TAVRIN_TEST_SOURCE_DIR, script));
}

const std::string& serverPath() {
  static const std::string p = envOrScriptLine("TAVRIN_TEST_LLAMA_SERVER", "llama-server");
  return p;
}
const std::string& modelPath() {
  static const std::string p = envOrScriptLine("TAVRIN_TEST_TINY_MODEL", "tiny-model");
  return p;
}
std::vector<std::string> loraPaths() {
  std::string first = commandOutputLine(
      fmt::format("'{}/scripts/tiny-model' --lora 2>/dev/null", TAVRIN_TEST_SOURCE_DIR));
  if (first.find("-lora-a") == std::string::npos) return {};
  // Both adapters sit side by side; the script names them -lora-a and -lora-b.
  std::string second = first;
  second.replace(second.rfind("-lora-a"), 7, "-lora-b");
  return {first, second};
}

// A port that was free a moment ago.
int freePort() {
  FakeHttp probe;
  int port = probe.start().value_or(18555);
  probe.stop();
  return port;
}

constexpr int kCtx = 2048;

class LlamaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(serverPath().empty()) << "scripts/llama-server gave no binary";
    ASSERT_FALSE(modelPath().empty()) << "scripts/tiny-model gave no model";
    slots_ = dir_.file("slots");
    std::filesystem::create_directories(slots_);
    port_ = freePort();
    base_ = fmt::format("http://127.0.0.1:{}", port_);
  }
  void TearDown() override {
    proc_.stop();
    if (HasFailure())
      std::fprintf(stderr, "--- llama-server output ---\n%s\n", proc_.output().c_str());
  }

  // Starts the server with the program's flags (threads kept low for a shared machine).
  void launch(const std::string& extra = "") {
    std::string cmd = fmt::format(
        "'{}' -m '{}' --host 127.0.0.1 --port {} --alias tavrin --jinja --no-webui -np 1 "
        "--reasoning-format deepseek --cache-ram 256 --slot-save-path '{}' -c {} -ngl 0 -t 2 "
        "-tb 2 {}",
        serverPath(), modelPath(), port_, slots_, kCtx, extra);
    ASSERT_TRUE(proc_.start(cmd));
  }

  // Polls /health every 20 ms until 200; returns the statuses seen (0: no connection yet).
  std::vector<int> waitHealthy(std::chrono::seconds limit = 120s) {
    std::vector<int> seen;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !proc_.exitCode()) {
      TestRequest r;
      r.path = "/health";
      r.timeout = 3s;
      TestResponse res = sendTestRequest(base_, r);
      if (seen.empty() || seen.back() != res.status) seen.push_back(res.status);
      if (res.status == 200) {
        lastHealthBody_ = res.body;
        break;
      }
      if (res.status == 503) loadingBody_ = res.body;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  void startReady(const std::string& extra = "") {
    launch(extra);
    auto seen = waitHealthy();
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back(), 200);
  }

  TestResponse post(const std::string& path, const Json& body) {
    TestRequest r;
    r.method = "POST";
    r.path = path;
    r.body = toJSON(body);
    r.timeout = 120s;
    return sendTestRequest(base_, r);
  }

  TempDir dir_;
  BackgroundProcess proc_{dir_.path()};
  std::string slots_, base_, lastHealthBody_, loadingBody_;
  int port_ = 0;
};

Json userChat(const std::string& text, Json extra = Json::object()) {
  Json b = {{"model", "tavrin"},
            {"messages", Json::array({{{"role", "user"}, {"content", text}}})},
            {"max_tokens", 6},
            {"temperature", 0}};
  for (const auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

Json readFileTool() {
  return Json::array(
      {{{"type", "function"},
        {"function",
         {{"name", "read_file"},
          {"description", "Read a text file from the project folder."},
          {"parameters",
           {{"type", "object"},
            {"properties", {{"path", {{"type", "string"}, {"description", "File path."}}}}},
            {"required", Json::array({"path"})}}}}}}});
}

TEST_F(LlamaServer, HealthIs503WhileLoadingThen200AndPropsDescribeTheServer) {
  launch();
  auto seen = waitHealthy();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 200);
  // Before the model is loaded the server either does not listen yet or answers 503, never 200.
  EXPECT_NE(std::find(seen.begin(), seen.end(), 503), seen.end()) << "no 503 seen while loading";
  for (size_t i = 0; i + 1 < seen.size(); ++i)
    EXPECT_TRUE(seen[i] == 0 || seen[i] == 503) << seen[i];
  EXPECT_NE(loadingBody_.find("Loading model"), std::string::npos) << loadingBody_;
  EXPECT_EQ(parseJSON(lastHealthBody_).value_or(Json()), Json({{"status", "ok"}}));

  TestRequest r;
  r.path = "/props";
  TestResponse res = sendTestRequest(base_, r);
  ASSERT_EQ(res.status, 200);
  Json props = parseJSON(res.body).value_or(Json());
  EXPECT_EQ(props["default_generation_settings"]["n_ctx"], kCtx);
  ASSERT_TRUE(props["modalities"].is_object());
  EXPECT_EQ(props["modalities"]["vision"], false);
  ASSERT_TRUE(props["build_info"].is_string());
  EXPECT_FALSE(props["build_info"].get<std::string>().empty());
  EXPECT_EQ(props["total_slots"], 1);
}

TEST_F(LlamaServer, StreamCarriesProgressContentTimingsAndUsage) {
  startReady();
  Json body = userChat("Say something.", {{"stream", true},
                                          {"stream_options", {{"include_usage", true}}},
                                          {"cache_prompt", true},
                                          {"return_progress", true}});
  TestResponse res = post("/v1/chat/completions", body);
  ASSERT_EQ(res.status, 200) << res.body;
  auto lines = sseData(res.body);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "[DONE]");
  std::vector<Json> chunks;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    auto j = parseJSON(lines[i]);
    ASSERT_TRUE(j.has_value()) << lines[i];
    chunks.push_back(*j);
  }
  bool progress = false, content = false, usage = false;
  std::string finish;
  for (const Json& c : chunks) {
    if (c.contains("prompt_progress")) {
      progress = true;
      EXPECT_GT(c["prompt_progress"]["total"].get<double>(), 0);
      EXPECT_TRUE(c["prompt_progress"]["processed"].is_number());
    }
    if (c.contains("usage")) {
      usage = true;
      EXPECT_TRUE(c["usage"]["completion_tokens"].is_number());
      EXPECT_TRUE(c["usage"]["prompt_tokens"].is_number());
    }
    for (const Json& ch : c.value("choices", Json::array())) {
      const Json& d = ch["delta"];
      if (d.contains("content") && d["content"].is_string() &&
          !d["content"].get<std::string>().empty()) {
        content = true;
      }
      if (ch["finish_reason"].is_string()) finish = ch["finish_reason"];
    }
  }
  EXPECT_TRUE(progress);
  EXPECT_TRUE(content);
  EXPECT_TRUE(usage);
  EXPECT_EQ(finish, "length");
  // The last chunk carries the timing figures the stream reader keeps.
  const Json& t = chunks.back()["timings"];
  for (const char* k :
       {"predicted_per_second", "predicted_n", "prompt_per_second", "prompt_n", "cache_n"}) {
    EXPECT_TRUE(t.contains(k) && t[k].is_number()) << k;
  }
  EXPECT_EQ(chunks.front()["model"], "tavrin");

  // Without include_usage the last chunk still has the timings.
  res = post("/v1/chat/completions", userChat("Again.", {{"stream", true}}));
  ASSERT_EQ(res.status, 200);
  lines = sseData(res.body);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(parseJSON(lines[lines.size() - 2])
                  .value_or(Json())["timings"]
                  .contains("predicted_per_second"));
}

TEST_F(LlamaServer, RendersTemplateWithToolsAndSavesAndRestoresTheSlot) {
  startReady();
  const std::string system(400, 's');
  auto render = [&](const std::string& user) {
    Json body = {{"messages", Json::array({{{"role", "system"}, {"content", system}},
                                           {{"role", "user"}, {"content", user}}})},
                 {"tools", readFileTool()}};
    TestResponse res = post("/apply-template", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return parseJSON(res.body).value_or(Json())["prompt"].get<std::string>();
  };
  std::string a = render("Ⓐ first"), b = render("Ⓑ second");
  EXPECT_NE(a.find("read_file"), std::string::npos) << a;
  EXPECT_NE(a.find("Read a text file"), std::string::npos);
  EXPECT_TRUE(a.ends_with("<|im_start|>assistant\n")) << a;
  // The common prefix of two renderings ends before the first user turn.
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  size_t boundary = a.rfind("<|im_start|>", n);
  ASSERT_NE(boundary, std::string::npos);
  EXPECT_GT(boundary, 400u);
  EXPECT_EQ(a.compare(boundary, 17, "<|im_start|>user\n"), 0);
  std::string prefix = a.substr(0, boundary);
  EXPECT_NE(prefix.find("read_file"), std::string::npos);

  TestResponse comp = post("/completion", {{"prompt", prefix},
                                           {"n_predict", 1},
                                           {"cache_prompt", true},
                                           {"temperature", 0},
                                           {"id_slot", 0}});
  ASSERT_EQ(comp.status, 200) << comp.body;
  EXPECT_TRUE(parseJSON(comp.body).value_or(Json())["timings"].contains("prompt_n"));

  TestResponse save = post("/slots/0?action=save", {{"filename", "prefix-test.bin"}});
  ASSERT_EQ(save.status, 200) << save.body;
  EXPECT_TRUE(std::filesystem::exists(slots_ + "/prefix-test.bin"));
  TestResponse restore = post("/slots/0?action=restore", {{"filename", "prefix-test.bin"}});
  ASSERT_EQ(restore.status, 200) << restore.body;
  EXPECT_GT(parseJSON(restore.body).value_or(Json())["n_restored"].get<int>(), 0);

  struct Case {
    const char* action;
    const char* file;
  } refused[] = {{"restore", "prefix-missing.bin"}, {"save", "../escape.bin"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    TestResponse res = post(std::string("/slots/0?action=") + c.action, {{"filename", c.file}});
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_TRUE(parseJSON(res.body).value_or(Json())["error"]["message"].is_string());
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("escape.bin")));
}

TEST_F(LlamaServer, PromptOverTheContextSizeIsRefused) {
  startReady();
  std::string big;
  for (int i = 0; i < kCtx + 200; ++i) big += "word ";
  TestResponse res = post("/v1/chat/completions", userChat(big, {{"stream", true}}));
  EXPECT_EQ(res.status, 400);
  Json err = parseJSON(res.body).value_or(Json());
  std::string message =
      err["error"]["message"].is_string() ? err["error"]["message"].get<std::string>() : "";
  EXPECT_NE(message.find("exceeds the available context size"), std::string::npos) << res.body;
}

TEST_F(LlamaServer, AcceptsTheProgramsRequestMembers) {
  // The adapter half is part of the contract: no adapters is a failure, not a shorter test.
  auto loras = loraPaths();
  ASSERT_EQ(loras.size(), 2u) << "scripts/tiny-model --lora made no adapters";
  for (const auto& l : loras) ASSERT_TRUE(std::filesystem::is_regular_file(l)) << l;
  std::string extra = "--sleep-idle-seconds 600 -ctk q8_0 -ctv q8_0";
  for (const auto& l : loras) extra += " --lora '" + l + "'";
  extra += " --lora-init-without-apply";
  startReady(extra);

  Json history = Json::array(
      {{{"role", "system"}, {"content", "You are terse."}},
       {{"role", "user"}, {"content", "Read notes.txt"}},
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         Json::array({{{"id", "call_1"},
                       {"type", "function"},
                       {"function",
                        {{"name", "read_file"}, {"arguments", "{\"path\":\"notes.txt\"}"}}}}})}},
       {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "hello"}}});
  struct Case {
    const char* name;
    Json extra;
  } cases[] = {
      {"tools and a tool result",
       {{"messages", history}, {"tools", readFileTool()}, {"stream", true}}},
      {"tool_choice none", {{"tools", readFileTool()}, {"tool_choice", "none"}}},
      {"tool_choice required", {{"tools", readFileTool()}, {"tool_choice", "required"}}},
      {"reasoning off",
       {{"reasoning_effort", "none"}, {"presence_penalty", 1.5}, {"stream", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse res = post("/v1/chat/completions", userChat("Hi", c.extra));
    EXPECT_EQ(res.status, 200) << res.body;
  }
  Json lora = Json::array({{{"id", 0}, {"scale", 1.0}}, {{"id", 1}, {"scale", 0.0}}});
  TestResponse res = post("/v1/chat/completions", userChat("Hi", {{"lora", lora}}));
  EXPECT_EQ(res.status, 200) << res.body;
}

}  // namespace
}  // namespace tavrin
