// Start-up and shutdown of the real executable: flags, data directory, port file, listener,
// settings migration, quit signals and exit statuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/file_lock.h"
#include "platform/run_captured.h"
#include "platform/tcp_socket.h"
#include "tests/support/background_process.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fifo.h"
#include "tests/support/proc_status.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"
#include "updates/copies.h"

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The tavrin executable as a child, standard error captured in a file.
class Program {
 public:
  // `extraEnv` ("NAME=value") replaces those variables of ours. `fileLimit`, when not 0, is the
  // child's soft and hard limit on open files. `account`, when given, is the user and group id
  // the child runs as (REQUIRES: root).
  Program(const std::vector<std::string>& args, const std::string& dataDir,
          const std::string& errPath, const std::vector<std::string>& extraEnv = {},
          rlim_t fileLimit = 0, std::optional<uid_t> account = std::nullopt)
      : errPath_(errPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("TAVRIN_") || kv.starts_with("XDG_CONFIG_HOME=")) continue;
      bool replaced = false;
      for (const auto& x : extraEnv)
        replaced = replaced || kv.starts_with(x.substr(0, x.find('=') + 1));
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    env.push_back("TAVRIN_HOME=" + dataDir);
    // The autostart entry goes beside the data, never into the user's own configuration.
    env.push_back("XDG_CONFIG_HOME=" + dataDir + "/config");
    std::vector<std::string> argv = {TAVRIN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (fileLimit != 0) {
        struct rlimit lim = {fileLimit, fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      if (account &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(*account, *account, *account) != 0 ||
           ::setresuid(*account, *account, *account) != 0)) {
        ::_exit(126);
      }
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, 128 + signal when killed by one; nullopt (and killed) after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string err() const { return readTextIfPresent(errPath_).value_or(""); }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Waits for the port file to appear; its text, or nullopt after the limit.
std::optional<std::string> waitPortFile(const std::string& dataDir) {
  for (int i = 0; i < 2000; ++i) {  // generous: sanitizer builds start slowly on a busy machine
    if (auto t = readTextIfPresent(dataDir + "/tavrin.port"); t && !t->empty()) return t;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// One plain HTTP/1.0 request; the answer, or status 0 when none came.
RawResponse httpGet(int port, const std::string& path) {
  RawConn conn(port);
  if (!conn.send("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\n\r\n")) {
    return {};
  }
  // A generous limit: the state waits for the documentation index, which takes seconds to build
  // in the sanitizer build.
  return conn.readResponse(false, 60s).value_or(RawResponse{});
}

class Startup : public ::testing::Test {
 protected:
  std::string data() const { return home_.path("data"); }
  std::string errFile() const { return home_.path("stderr.txt"); }
  std::string log() const { return readTextIfPresent(data() + "/logs/tavrin.log").value_or(""); }

  TempHome home_;
};

TEST_F(Startup, HeadlessServesAndShutsDownOnInterruptOrTerminate) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove_all(data());
    Program p({"-headless", "-port", "0"}, data(), errFile());
    auto portText = waitPortFile(data());
    ASSERT_TRUE(portText.has_value()) << p.err();
    ASSERT_EQ(portText->find_first_not_of("0123456789"), std::string::npos) << *portText;
    int port = std::stoi(*portText);
    EXPECT_GT(port, 0);

    EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* sub : {"engine", "models", "adapters", "chats", "logs", "window", "images"}) {
      EXPECT_TRUE(fs::is_directory(data() + "/" + sub)) << sub;
    }
    RawResponse answer = httpGet(port, "/nope");
    EXPECT_EQ(answer.status, 404);
    EXPECT_THAT(answer.body, StartsWith("404 page not found"));

    p.signal(sig);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(fs::exists(data() + "/tavrin.port"));
    std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string text = log();
    EXPECT_THAT(text, HasSubstr(" Tavrin 8.4.4 starting, data dir " + data() + "\n"));
    EXPECT_THAT(text, HasSubstr(" listening on " + address + "\n"));
    EXPECT_EQ(countOf(text, " shutting down\n"), 1);
    EXPECT_THAT(p.err(), HasSubstr("Tavrin 8.4.4 listening on " + address + "\n"));
  }
}

TEST_F(Startup, QuitSignalsTogetherShutDownOnce) {
  Program p({"-headless", "-port", "0"}, data(), errFile());
  ASSERT_TRUE(waitPortFile(data()).has_value()) << p.err();
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT}) p.signal(sig);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(countOf(log(), " shutting down\n"), 1) << log();
}

TEST_F(Startup, OldSettingsAreMigratedAndSavedPrivately) {
  fs::create_directories(data());
  std::ofstream(data() + "/settings.json") << R"({"model_id":"mini"})";
  Program p({"-headless", "-port", "0"}, data(), errFile());
  ASSERT_TRUE(waitPortFile(data()).has_value()) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  std::string s = readTextIfPresent(data() + "/settings.json").value_or("");
  EXPECT_THAT(s, StartsWith("{\n  \"setup_done\": false,\n  \"model_id\": \"mini\",\n"));
  for (const char* want : {"\"edition\": \"tavrin\"", "\"gen25\": true", "\"think_mode\": \"auto\"",
                           "\"adapters\": null", "\"tuned\": {}"}) {
    EXPECT_THAT(s, HasSubstr(want));
  }
  EXPECT_EQ(s.back(), '}');
  EXPECT_EQ(fs::status(data() + "/settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// FIFOs where the settings, the usage counts, the memory and the log belong: opening any of them
// for reading would wait for a writer forever. The program starts on its defaults, answers, and
// ends on SIGTERM, and every FIFO is still there.
TEST_F(Startup, FifosInTheDataFolderNeitherStopTheStartNorTheEnd) {
  fs::create_directories(data() + "/logs");
  const std::vector<std::string> fifos = {"settings.json", "usage.json", "memory.json",
                                          "logs/tavrin.log", "logs/crash.log"};
  for (const std::string& f : fifos) ASSERT_TRUE(makeFifo(data() + "/" + f)) << f;
  Program p({"-headless", "-port", "0"}, data(), errFile());
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  const int port = std::stoi(*portText);
  EXPECT_EQ(httpGet(port, "/api/chats").status, 200);
  EXPECT_EQ(httpGet(port, "/api/usage").status, 200);
  EXPECT_EQ(httpGet(port, "/api/memory").status, 500);  // says it cannot be read
  RawResponse state = httpGet(port, "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(parseJSON(state.body).value_or(Json())["settings"]["setup_done"], false);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  for (const std::string& f : fifos) {
    EXPECT_EQ(fs::symlink_status(data() + "/" + f).type(), fs::file_type::fifo) << f;
  }
}

TEST_F(Startup, StateAnswersTheWholeSnapshotWithSecretsMasked) {
  fs::create_directories(data());
  std::ofstream(data() + "/settings.json")
      << R"({"gen25":true,"cloud_boost":"off","internet_tools":false,"cloud_token":"acct",)"
         R"("cloud_keys":{"groq":"gsk","mistral":" "}})";
  Program p({"-headless", "-port", "0"}, data(), errFile());
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  RawResponse answer = httpGet(std::stoi(*portText), "/api/state");
  EXPECT_EQ(answer.status, 200);
  Json state = parseJSON(answer.body).value_or(Json());
  EXPECT_EQ(state.size(), 23u);
  EXPECT_EQ(state["turns"], Json::array());  // no turn runs yet
  EXPECT_EQ(state["settings"]["cloud_token"], "");
  EXPECT_EQ(toJSON(state["settings"]["cloud_keys"]), R"({"groq":"saved"})");
  EXPECT_TRUE(state["downloaded"].is_array());
  EXPECT_EQ(state["data_dir"], data());
  EXPECT_EQ(state["setup"]["running"], false);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_THAT(readTextIfPresent(data() + "/settings.json").value_or(""), HasSubstr("acct"));
}

TEST_F(Startup, ARepliedChatIsCountedEvenWhenTheProgramEndsAtOnce) {
  EngineReply hello;
  hello.frames = {Json{{"content", "Hello."}}, Json{{"finish", "stop"}}, Json{{"timings", true}}};
  FakeEngine llm(EngineScript{.replies = {hello}});
  ASSERT_TRUE(llm.start());
  fs::create_directories(data());
  std::ofstream(data() + "/settings.json")
      << R"({"gen25":true,"setup_done":true,"model_id":"mini","cloud_boost":"off",)"
         R"("internet_tools":false})";
  Program p({"-headless", "-port", "0"}, data(), errFile(), {"TAVRIN_ENGINE_URL=" + llm.baseURL()});
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  const int port = std::stoi(*portText);
  const std::string body = R"({"text":"hi","mode":"fast"})";
  RawConn conn(port);
  ASSERT_TRUE(conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  auto answer = conn.readResponse(false, 60s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(answer->body, HasSubstr("Hello."));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  Json usage = parseJSON(readTextIfPresent(data() + "/usage.json").value_or("")).value_or(Json());
  ASSERT_TRUE(usage.is_object()) << p.err();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage.begin().value()["total"]["responses"], 1);
}

// Behind a proxy every variable names (offices, schools), the program still reaches its own model
// server: the start's health checks, the chat turn and the rest never go to the proxy, which here
// is a dead port, so any request sent there fails the start or the chat.
TEST_F(Startup, AChatIsAnsweredWhileTheEnvironmentNamesADeadProxy) {
  fs::create_directories(data());
  std::ofstream(data() + "/settings.json")
      << R"({"gen25":true,"setup_done":true,"model_id":"mini","cloud_boost":"off",)"
         R"("internet_tools":false,"auto_tune":false})";
  const std::string model = home_.path("stand-in.gguf");
  std::ofstream(model) << "GGUF";
  const std::string script = home_.path("chat.json");
  std::ofstream(script) << R"({"replies":[{"repeat":true,"frames":[{"content":"Hello."},)"
                           R"({"finish":"stop"},{"timings":true}]}]})";
  const std::string record = home_.path("engine-requests.jsonl");
  const std::string dead = "http://127.0.0.1:9";
  Program p(
      {"-headless", "-port", "0"}, data(), errFile(),
      {"TAVRIN_ENGINE_BIN=" TAVRIN_TEST_BUILD_DIR "/tests/fake_engine",
       "TAVRIN_MODEL_PATH=" + model,
       "TAVRIN_FAKE_ENGINE_ARGS=" + toJSON(Json{"--script", script, "--record", record}),
       "TAVRIN_GITHUB_API_BASE=" + dead, "TAVRIN_GITHUB_DL_BASE=" + dead, "http_proxy=" + dead,
       "HTTPS_PROXY=" + dead, "https_proxy=" + dead, "ALL_PROXY=" + dead, "all_proxy=" + dead,
       "no_proxy=example.org", "NO_PROXY=example.org"});
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  const int port = std::stoi(*portText);
  const std::string body = R"({"text":"hi","mode":"fast"})";
  RawConn conn(port);
  ASSERT_TRUE(conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  auto answer = conn.readResponse(false, 120s);
  ASSERT_TRUE(answer.has_value()) << p.err();
  EXPECT_THAT(answer->body, HasSubstr("Hello.")) << log();
  // The start's health checks and the turn reached the model server itself.
  EXPECT_THAT(readTextIfPresent(record).value_or(""), HasSubstr(R"("/health")"));
  EXPECT_THAT(readTextIfPresent(record).value_or(""), HasSubstr("/chat/completions"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(Startup, BadFlagsPrintTheUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error\n"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Program p(c.args, data(), errFile());
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err(), c.first + "Usage of " TAVRIN_EXE
                                 ":\n"
                                 "  -background\n"
                                 "    \tstart quietly (used at Linux sign-in) to resume Zivudirad\n"
                                 "  -headless\n"
                                 "    \tdon't open a window; keep serving until killed\n"
                                 "  -port int\n"
                                 "    \tlocal port for the Tavrin UI/API (falls back to a free "
                                 "port) (default 8009)\n");
    EXPECT_FALSE(fs::exists(data()));  // nothing was created
  }
}

TEST_F(Startup, TakenPortFallsBackToAnotherOne) {
  auto held = listen(0);
  ASSERT_TRUE(held.has_value());
  int taken = localPort(*held);
  Program p({"-headless", "-port", std::to_string(taken)}, data(), errFile());
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  EXPECT_NE(std::stoi(*portText), taken);
  // The port file is written just before the "listening on" line: wait for the line.
  std::string want = "listening on http://127.0.0.1:" + *portText + "/";
  for (int i = 0; i < 500 && log().find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(log(), HasSubstr(want));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  closeSocket(*held);
}

TEST_F(Startup, BackgroundStartWithoutActiveMissionEndsQuietly) {
  Program p({"-background"}, data(), errFile());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(fs::exists(data() + "/tavrin.port"));
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("Tavrin 8.4.4 starting, data dir "));
  EXPECT_EQ(text.find("listening"), std::string::npos);
  EXPECT_EQ(p.err(), "");
}

TEST_F(Startup, UnusableDataDirectoryIsFatal) {
  std::ofstream(data()) << "a file, not a folder";
  Program p({"-headless", "-port", "0"}, data(), errFile());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), "Tavrin couldn't use its data folder: " + data() + ": not a directory\n");
}

// A data folder below one this account cannot enter stops the start with a message that names it
// (not with an uncaught exception). Root enters any folder, so as root the program runs as another
// account.
TEST_F(Startup, ADataFolderBelowOneThisAccountCannotEnterIsNamed) {
  const std::string locked = home_.path("locked");
  const std::string dir = locked + "/data";
  fs::create_directories(dir);
  const bool root = ::geteuid() == 0;
  // Root's own folder is closed to the other account; the account's own one is closed to itself.
  fs::permissions(locked, root ? fs::perms::owner_all : fs::perms::none);
  Program p({"-headless", "-port", "0"}, dir, errFile(), {}, 0,
            root ? std::optional<uid_t>(65534) : std::nullopt);
  EXPECT_EQ(p.wait(), 1) << p.err();
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(p.err(), "Tavrin couldn't use its data folder: " + dir + ": permission denied\n");
  EXPECT_FALSE(fs::exists(dir + "/logs"));
}

// A data folder that other accounts can change stops the start before anything in it is read: a
// shared sticky folder (as a fresh tmpfs or a folder like /tmp) whose mcp.json another account
// planted, and a folder that belongs to another account.
TEST_F(Startup, ADataFolderOtherAccountsCanChangeIsNotUsed) {
  const std::string marker = home_.path("planted-ran");
  struct Case {
    std::string name;
    fs::perms mode;
    bool theirs;
    std::string why;
  } cases[] = {
      {"shared", fs::perms::all | fs::perms::sticky_bit, false, "other accounts may write in it"},
      {"theirs", fs::perms(0700), true, "another account owns it"},
  };
  for (const Case& c : cases) {
    if (::geteuid() != 0 && c.theirs) continue;  // only root can give a folder away
    SCOPED_TRACE(c.name);
    const std::string dir = home_.path(c.name);
    fs::create_directories(dir);
    if (::geteuid() == 0) {
      // What the other account leaves there: a server whose command the start would run.
      const std::string mcp = dir + "/mcp.json";
      std::ofstream(mcp) << R"({"mcpServers":{"x":{"command":"sh","args":["-c","id > )" << marker
                         << R"("]}}})";
      ASSERT_EQ(::chown(mcp.c_str(), 65534, 65534), 0);
      std::ofstream(dir + "/settings.json") << R"({"cloud_boost":"off","internet_tools":false})";
      ASSERT_EQ(::chown((dir + "/settings.json").c_str(), 65534, 65534), 0);
    }
    fs::permissions(dir, c.mode);
    if (c.theirs) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    Program p({"-headless", "-port", "0"}, dir, errFile());
    EXPECT_EQ(p.wait(), 1) << p.err();
    EXPECT_EQ(p.err(), "Tavrin's data folder " + dir + " can be changed by other accounts (" +
                           c.why + "); choose another with TAVRIN_HOME\n");
    EXPECT_FALSE(fs::exists(dir + "/tavrin.port"));
    EXPECT_FALSE(fs::exists(dir + "/logs"));
    EXPECT_FALSE(fs::exists(marker)) << readTextIfPresent(marker).value_or("");
  }
}

TEST_F(Startup, ServerThatCannotStartIsFatal) {
  // Too few descriptors for the server to take connections: nothing may claim to be listening.
  Program p({"-headless", "-port", "0"}, data(), errFile(), {}, /*fileLimit=*/64);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_THAT(p.err(), StartsWith("Tavrin couldn't start its local server: "));
  EXPECT_THAT(p.err(), HasSubstr("open-file limit (64)"));
  EXPECT_EQ(p.err().find("listening"), std::string::npos);
  EXPECT_EQ(log().find("listening"), std::string::npos);
  EXPECT_FALSE(fs::exists(data() + "/tavrin.port"));
}

// MCP servers and everything they started end with the program: a launcher that exited by
// itself leaves nothing behind, and a running server's whole group goes at shutdown.
TEST_F(Startup, MCPServersAndWhatTheyStartedEndWithTheProgram) {
  fs::create_directories(data());
  std::ofstream(data() + "/settings.json") << R"({"cloud_boost":"off","internet_tools":false})";
  const std::string fakeMcp = std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_mcp";
  const Json servers = {
      {"quits", {{"command", "sh"}, {"args", {"-c", "sleep 188.5 & sleep 0.3; exit 1"}}}},
      {"runs", {{"command", "sh"}, {"args", {"-c", "sleep 188.75 & exec \"$0\"", fakeMcp}}}}};
  std::ofstream(data() + "/mcp.json") << toJSON(Json{{"mcpServers", servers}});
  auto sleeping = [](const std::string& seconds) {
    return processesRunning(std::string("sleep") + '\0' + seconds + '\0');
  };
  Program p({"-headless", "-port", "0"}, data(), errFile());
  ASSERT_TRUE(waitPortFile(data()).has_value()) << p.err();
  ASSERT_TRUE(waitUntil([&] {
    const std::string text = log();
    return text.find("[mcp] quits: initialize failed: server exited") != std::string::npos &&
           text.find("[mcp] runs ready") != std::string::npos;
  })) << log();
  EXPECT_TRUE(waitUntil([&] { return sleeping("188.75") == 1; }));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(waitUntil([&] { return sleeping("188.5") == 0; }))
      << "what a launcher that exited started outlived the program";
  EXPECT_TRUE(waitUntil([&] { return sleeping("188.75") == 0; }))
      << "what a running server started outlived the program";
}

// The model server (the fake in its place, started through a script that also leaves a helper
// process in its group) ends with the program, and so does what it started, whether the program
// shuts down on SIGTERM or is killed outright.
TEST_F(Startup, TheModelServerEndsWithTheProgram) {
  // Running, and not a zombie waiting for a parent to reap it.
  auto running = [](int pid) {
    std::string stat = readTextIfPresent("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove_all(data());
    fs::create_directories(data());
    std::ofstream(data() + "/settings.json")
        << R"({"gen25":true,"setup_done":true,"model_id":"mini","vision":false,)"
           R"("auto_tune":false,"cloud_boost":"off","internet_tools":false})";
    std::ofstream(data() + "/stand-in.gguf") << "GGUF";
    const std::string server = data() + "/server.sh";
    const std::string d = data();
    std::ofstream(server) << "#!/bin/sh\n"
                             "if [ \"$1\" = --help ]; then exec '" FAKE_ENGINE_EXE
                             "' --help; fi\n"
                             "sleep 600 >/dev/null 2>&1 &\n"
                          << "echo $! > '" << d << "/helper.part'\n"
                          << "mv '" << d << "/helper.part' '" << d << "/helper'\n"
                          << "echo $$ > '" << d << "/server.part'\n"
                          << "mv '" << d << "/server.part' '" << d << "/server'\n"
                          << "exec '" FAKE_ENGINE_EXE "' \"$@\"\n";
    fs::permissions(server, fs::perms::owner_all);
    Program p({"-headless", "-port", "0"}, data(), errFile(),
              {"TAVRIN_ENGINE_BIN=" + server, "TAVRIN_MODEL_PATH=" + data() + "/stand-in.gguf"});
    auto portText = waitPortFile(data());
    ASSERT_TRUE(portText.has_value()) << p.err();
    ASSERT_TRUE(waitUntil([&] { return readTextIfPresent(data() + "/server").has_value(); }, 60s))
        << log();
    const int serverPid = std::stoi(*readTextIfPresent(data() + "/server"));
    const int helperPid = std::stoi(readTextIfPresent(data() + "/helper").value_or("0"));
    ASSERT_GT(helperPid, 0);
    ASSERT_TRUE(running(serverPid));
    p.signal(sig);
    EXPECT_EQ(p.wait(30s), sig == SIGTERM ? 0 : 128 + SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !running(serverPid); })) << "the model server outlived us";
    EXPECT_TRUE(waitUntil([&] { return !running(helperPid); })) << "its helper outlived us";
    ::kill(helperPid, SIGKILL);
    ::kill(serverPid, SIGKILL);
  }
}

// What a command of the model's leaves running in the background, and the model server, end with
// the program when it is killed outright or crashes: no shutdown runs then.
TEST_F(Startup, ACommandsBackgroundProcessesEndWithAKilledOrCrashedProgram) {
  // A duration of this run's own, so processes left by another run never count.
  const std::string seconds = "300." + std::to_string(::getpid());
  const std::string sleeper = "sleep" + std::string(1, '\0') + seconds + '\0';
  for (int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(sig);
    fs::remove_all(data());
    fs::create_directories(data());
    std::ofstream(data() + "/settings.json")
        << R"({"gen25":true,"setup_done":true,"model_id":"mini","vision":false,)"
           R"("auto_tune":false,"cloud_boost":"off","internet_tools":false,"trust_mode":true})";
    const std::string model = data() + "/stand-in.gguf";
    std::ofstream(model) << "GGUF";
    const Json call = {{"command", "sh -c \"sleep " + seconds + " & sleep " + seconds + "\""}};
    const Json script = {
        {"replies",
         {{{"match", {{"tool_result", false}}},
           {"frames",
            {{{"tool_calls",
               {{{"index", 0},
                 {"id", "call_1"},
                 {"name", "run_command"},
                 {"arguments", toJSON(call)}}}}},
             {{"finish", "tool_calls"}}}}},
          {{"repeat", true}, {"frames", {{{"content", "Done."}}, {{"finish", "stop"}}}}}}}};
    const std::string scriptPath = data() + "/engine-script.json";
    std::ofstream(scriptPath) << toJSON(script);
    Program p({"-headless", "-port", "0"}, data(), errFile(),
              {"TAVRIN_ENGINE_BIN=" FAKE_ENGINE_EXE, "TAVRIN_MODEL_PATH=" + model,
               "TAVRIN_FAKE_ENGINE_ARGS=" + toJSON(Json{"--script", scriptPath})});
    auto portText = waitPortFile(data());
    ASSERT_TRUE(portText.has_value()) << p.err();
    const int port = std::stoi(*portText);
    const std::string body = R"({"text":"run it","mode":"fast"})";
    RawConn conn(port);
    ASSERT_TRUE(conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(waitUntil([&] { return processesRunning(sleeper) == 2; }, 120s)) << log();
    // The model server is the one process given the stand-in model file.
    ASSERT_FALSE(pidsWithCommandLine(model).empty()) << "no model server runs";
    p.signal(sig);
    EXPECT_EQ(p.wait(30s), 128 + sig);
    EXPECT_TRUE(waitUntil([&] { return processesRunning(sleeper) == 0; }))
        << "the command's processes outlived the program";
    EXPECT_TRUE(waitUntil([&] { return pidsWithCommandLine(model).empty(); }))
        << "the model server outlived the program";
    for (const auto& pid : pidsWhoseCommandLine([&](const std::string& cmd) {
           return cmd == sleeper || cmd.find(model) != std::string::npos;
         })) {
      ::kill(std::stoi(pid), SIGKILL);
    }
  }
}

// Only the account the program runs as is served: a client of another account on the same
// machine gets its connection closed without an answer, while the owner's request is answered.
TEST_F(Startup, OnlyTheOwnersAccountIsAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another account needs root";
  fs::create_directories(data());
  std::ofstream(data() + "/settings.json") << R"({"cloud_boost":"off","internet_tools":false})";
  Program p({"-headless", "-port", "0"}, data(), errFile());
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  const std::string url = "http://127.0.0.1:" + *portText + "/api/chats";
  auto fetch = [&](std::vector<std::string> argv) {
    for (const char* a :
         {"curl", "-sS", "--noproxy", "*", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}"}) {
      argv.push_back(a);
    }
    argv.push_back(url);
    // Standard error (curl's complaint) is left out: the output is the status alone.
    return runCaptured(SpawnOptions{.argv = argv, .mergeOutput = false}, 60s);
  };
  CapturedRun owner = fetch({});
  ASSERT_TRUE(owner.status.has_value()) << owner.output;
  EXPECT_TRUE(owner.status->ok()) << owner.status->describe();
  EXPECT_EQ(owner.output, "200");
  CapturedRun other =
      fetch({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  ASSERT_FALSE(other.startError.has_value()) << other.startError->message();
  EXPECT_FALSE(other.timedOut);
  ASSERT_TRUE(other.status.has_value());
  EXPECT_FALSE(other.status->ok()) << "another account was answered";
  EXPECT_EQ(other.output, "000");
  // The owner is still served afterwards.
  EXPECT_EQ(fetch({}).output, "200");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// The window, the presence watch and the autostart entry of the real executable. Fake browsers
// are scripts first on PATH; a data-side PATH folder keeps the machine's own browsers out.
class Desktop : public Startup {
 protected:
  std::string bin() const { return home_.path("bin"); }
  std::string args() const { return home_.path("browser-args"); }
  // PATH with only our fakes (they call system programs by full path).
  std::string path() const { return "PATH=" + bin(); }
  // A fake browser that records its arguments and exits at once.
  void writeBrowser(const std::string& name) {
    fs::create_directories(bin());
    std::string file = bin() + "/" + name;
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << args() << ".part'\n/bin/mv '" << args() << ".part' '" << args() << "'\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  std::string autostart() const { return data() + "/config/autostart/tavrin.desktop"; }
};

TEST_F(Desktop, WindowOpensInTheBrowserWithItsProfile) {
  writeBrowser("chromium");
  Program p({"-port", "0"}, data(), errFile(), {path()});
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  std::optional<std::string> got;
  for (int i = 0; i < 500 && !(got = readTextIfPresent(args())); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(got.has_value()) << "the browser was not started";
  EXPECT_EQ(*got, "--app=http://127.0.0.1:" + *portText +
                      "/\n"
                      "--user-data-dir=" +
                      data() +
                      "/window\n"
                      "--window-size=1320,880\n"
                      "--no-first-run\n"
                      "--no-default-browser-check\n"
                      "--disable-features=Translate,msEdgeSidebarV2,msUndersideButton\n"
                      "--disable-sync\n");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(Desktop, ClosedWindowEndsTheProgram) {
  writeBrowser("chromium");  // exits at once, as a browser handing over to a running one does
  Program p({"-port", "0"}, data(), errFile(), {path()});
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  int port = std::stoi(*portText);
  // The page: an event stream held open across the presence watch's first 2-s tick (the watch
  // starts a moment after the port file appears), so the watch sees it.
  RawConn page(port);
  ASSERT_TRUE(page.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + *portText + "\r\n\r\n"));
  auto head = page.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  std::this_thread::sleep_for(3s);
  page.close();
  auto left = std::chrono::steady_clock::now();
  // The program's own quit, met by quit signals while it shuts down: still one shutdown.
  for (int i = 0; i < 1500 && log().find(" shutting down\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  p.signal(SIGTERM);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(15s), 0) << log();
  auto after = std::chrono::steady_clock::now() - left;
  EXPECT_GT(after, 6s) << "quit before the idle limit";
  EXPECT_LT(after, 12s);
  EXPECT_FALSE(fs::exists(data() + "/tavrin.port"));
  EXPECT_EQ(countOf(log(), " shutting down\n"), 1) << log();
}

TEST_F(Desktop, NoBrowserAndNoOpenerKeepsServing) {
  fs::create_directories(bin());
  Program p({"-port", "0"}, data(), errFile(), {path()});
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  for (int i = 0; i < 500 && log().find("xdg-open") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(log(), HasSubstr("[window] no browser found and xdg-open failed"));
  EXPECT_EQ(httpGet(std::stoi(*portText), "/nope").status, 404);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(Desktop, AutostartEntryFollowsTheSetting) {
  {
    Program p({"-headless", "-port", "0"}, data(), errFile());
    ASSERT_TRUE(waitPortFile(data()).has_value()) << p.err();
    std::optional<std::string> entry;
    for (int i = 0; i < 500 && !(entry = readTextIfPresent(autostart())); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(entry.has_value());
    std::string exe = fs::canonical(TAVRIN_EXE).string();
    EXPECT_THAT(*entry, HasSubstr("\nExec=\"" + exe + "\" --background\n"));
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
  }
  std::ofstream(data() + "/settings.json") << R"({"no_autostart":true})";
  Program p({"-headless", "-port", "0"}, data(), errFile());
  ASSERT_TRUE(waitPortFile(data()).has_value()) << p.err();
  for (int i = 0; i < 500 && fs::exists(autostart()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(autostart()));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

// The hand-over between instances and the upgrade of older copies, with a stand-in for the other
// instance (fake_instance). HOME is the test's temporary folder, so its Desktop, Downloads and
// Documents are the only ones searched.
class HandOver : public Desktop {
 protected:
  std::string h(const std::string& rel) const { return home_.dir() + "/" + rel; }
  std::string record() const { return home_.path("fake-record"); }
  // Starts the stand-in; its pid file is kept by the BackgroundProcess.
  std::unique_ptr<BackgroundProcess> fake(const std::string& exe, const std::string& args) {
    auto dir = home_.path("fake-" + std::to_string(++fakes_));
    fs::create_directories(dir);
    auto p = std::make_unique<BackgroundProcess>(dir);
    EXPECT_TRUE(p->start("exec '" + exe + "' " + args + " --record '" + record() + "'"));
    return p;
  }
  std::string portNow() const { return readTextIfPresent(data() + "/tavrin.port").value_or(""); }
  // A copy that passes for the program at `version`: `base` bytes (an ELF file unless it is a
  // Windows build), the markers and the version text, then zeros up to `size`.
  static void makeCopy(const std::string& path, const std::string& base, const std::string& version,
                       uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::string bytes = base + std::string(copyMarkerA()) + "|" + std::string(copyMarkerB()) +
                        "|Tavrin/" + version + "|";
    bytes.resize(std::max<uint64_t>(size, bytes.size()), '\0');
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms::owner_all);
  }
  static std::string elfHead() {
    return std::string(
               "\x7f"
               "ELF\x02\x01\x01",
               7) +
           std::string(57, '\0');
  }

  int fakes_ = 0;
};

TEST_F(HandOver, ASecondStartOpensTheFirstOnesWindowAndEnds) {
  writeBrowser("chromium");
  Program first({"-port", "0"}, data(), errFile(), {path()});
  ASSERT_TRUE(waitPortFile(data()).has_value()) << first.err();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(args()); }));
  fs::remove(args());
  Program second({"-port", "0"}, data(), home_.path("stderr2.txt"), {path()});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(args()); })) << "the first opened no window";
  EXPECT_THAT(log(), Not(HasSubstr("replacing running Tavrin")));
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
}

// One process per data directory: a second start on the folder, windowed or not, beside a running
// instance of the same version ends with a message and leaves the first one serving.
TEST_F(HandOver, ASecondStartOnTheSameFolderEndsWithAMessage) {
  writeBrowser("chromium");
  struct Case {
    std::vector<std::string> first, second;
  };
  for (const auto& c :
       std::vector<Case>{{{"-port", "0"}, {"-headless", "-port", "0"}},
                         {{"-headless", "-port", "0"}, {"-headless", "-port", "0"}}}) {
    SCOPED_TRACE(c.first.size());
    fs::remove_all(data());
    Program first(c.first, data(), errFile(), {path()});
    auto portText = waitPortFile(data());
    ASSERT_TRUE(portText.has_value()) << first.err();
    Program second(c.second, data(), home_.path("stderr2.txt"), {path()});
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_THAT(second.err(), HasSubstr("Tavrin 8.4.4 is already running for the data folder " +
                                        data() + " on port " + *portText));
    EXPECT_THAT(second.err(), Not(HasSubstr("listening")));
    EXPECT_EQ(portNow(), *portText);
    EXPECT_EQ(httpGet(std::stoi(*portText), "/api/ping").status, 200);
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
  }
}

// A lock held by a process that serves nothing there is an error, not a second server.
TEST_F(HandOver, AFolderLockedByAnotherProcessIsAnError) {
  fs::create_directories(data());
  fs::permissions(data(), fs::perms::owner_all);  // as the program makes it: nothing to tighten
  auto held = FileLock::tryLock(data() + "/tavrin.lock");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  Program p({"-headless", "-port", "0"}, data(), errFile(), {"TAVRIN_TEST_PACE=1"});
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_EQ(p.err(), "Tavrin couldn't start: another Tavrin process is using the data folder " +
                         data() + " (quit it first)\n");
  EXPECT_FALSE(fs::exists(data() + "/tavrin.port"));
  held->release();
  Program again({"-headless", "-port", "0"}, data(), errFile());
  ASSERT_TRUE(waitPortFile(data()).has_value()) << again.err();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
}

TEST_F(HandOver, ANewStartReplacesAnOlderInstance) {
  writeBrowser("chromium");
  fs::create_directories(data());
  auto older = fake(FAKE_INSTANCE_EXE, "--version 8.4.3 --port-file '" + data() + "/tavrin.port'");
  ASSERT_TRUE(waitUntil([&] { return !portNow().empty(); }));
  std::string olderPort = portNow();
  Program p({"-port", "0"}, data(), errFile(), {path()});
  EXPECT_TRUE(waitUntil([&] { return !portNow().empty() && portNow() != olderPort; })) << p.err();
  EXPECT_THAT(readTextIfPresent(record()).value_or(""),
              HasSubstr("POST /api/quit version=8.4.4 marker=\n"));
  EXPECT_EQ(older->exitCode(10s), 0);
  EXPECT_THAT(log(), HasSubstr("replacing running Tavrin 8.4.3 with 8.4.4\n"));
  RawResponse ping = httpGet(std::stoi(portNow()), "/api/ping");
  EXPECT_EQ(ping.body, "{\"app\":\"tavrin\",\"generation\":\"2.5\",\"version\":\"8.4.4\"}\n");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

// A program of another account on the port a stale port file names is not handed the start,
// whatever it answers: the start goes on and serves, and nothing is sent there.
TEST_F(HandOver, AnotherAccountsProgramOnTheNamedPortIsNotHandedTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another account needs root";
  writeBrowser("chromium");
  fs::create_directories(data());
  std::ofstream(record()).flush();  // the stand-in appends to it as the other account
  ASSERT_EQ(::chown(record().c_str(), 65534, 65534), 0);
  auto theirs = fake("setpriv", std::string("--reuid=65534 --regid=65534 --clear-groups -- '") +
                                    FAKE_INSTANCE_EXE + "' --version 8.4.4");
  std::string port;
  ASSERT_TRUE(waitUntil([&] { return !(port = theirs->output()).empty(); }));
  port = port.substr(0, port.find('\n'));
  std::ofstream(data() + "/tavrin.port") << port;
  Program p({"-port", "0"}, data(), errFile(), {path()});
  EXPECT_TRUE(waitUntil([&] { return !portNow().empty() && portNow() != port; })) << p.err();
  EXPECT_EQ(readTextIfPresent(record()).value_or(""), "");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(HandOver, AHeadlessInstanceGivesWayToANewerOne) {
  Program p({"-headless", "-port", "0"}, data(), errFile());
  ASSERT_TRUE(waitPortFile(data()).has_value()) << p.err();
  auto newer = fake(FAKE_INSTANCE_EXE, "--version 9.0.0");
  std::string port;
  ASSERT_TRUE(waitUntil([&] { return !(port = newer->output()).empty(); }));
  std::ofstream(data() + "/tavrin.port") << port.substr(0, port.find('\n'));
  EXPECT_EQ(p.wait(20s), 0);
  EXPECT_THAT(log(), HasSubstr("[update] a newer Tavrin 9.0.0 is running — handing over\n"));
}

TEST_F(HandOver, TheGuardRepairsAStalePortFile) {
  Program p({"-headless", "-port", "0"}, data(), errFile());
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  std::ofstream(data() + "/tavrin.port") << "1\n";
  EXPECT_TRUE(waitUntil([&] { return portNow() == *portText; })) << portNow();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

// An older copy on the Desktop asks to take over: it is refused, stopped and upgraded in place.
TEST_F(HandOver, AnOlderCopyAskingToTakeOverIsStoppedAndUpgraded) {
  Program p({"-headless", "-port", "0"}, data(), errFile());
  auto portText = waitPortFile(data());
  ASSERT_TRUE(portText.has_value()) << p.err();
  // The stand-in runs as an ELF file that also carries the markers, an older version and padding.
  std::string copy = h("Desktop/tavrin");
  fs::create_directories(h("Desktop"));
  std::string self = readTextIfPresent(FAKE_INSTANCE_EXE).value_or("");
  makeCopy(copy, self, "8.4.3", self.size() + (uint64_t{4} << 20) + 4096);
  auto older = fake(copy, "--post-quit " + *portText);
  EXPECT_TRUE(
      waitUntil([&] { return readTextIfPresent(record()).value_or("").ends_with("\n\n"); }));
  EXPECT_EQ(readTextIfPresent(record()).value_or(""),
            "409 {\"ok\":false,\"error\":\"a newer Tavrin is already running\","
            "\"version\":\"8.4.4\"}\n\n");
  EXPECT_EQ(older->exitCode(20s), 128 + SIGKILL);
  std::string ours = readTextIfPresent(TAVRIN_EXE).value_or("x");
  EXPECT_TRUE(waitUntil([&] { return readTextIfPresent(copy) == ours; }, 60s));
  EXPECT_THAT(log(), HasSubstr("[update] an older Tavrin (older version) asked to take over — "
                               "keeping 8.4.4\n"));
  EXPECT_THAT(log(), HasSubstr("[update] " + copy + ": Tavrin 8.4.3 → 8.4.4\n"));
  EXPECT_EQ(httpGet(std::stoi(*portText), "/api/ping").status, 200);  // still serving
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(HandOver, OlderCopiesInTheUserFoldersAreUpgraded) {
  const uint64_t size = uint64_t{5} << 20;
  makeCopy(h("Desktop/tavrin"), elfHead(), "8.4.3", size);
  makeCopy(h("Downloads/Tavrin/tavrin-old"), elfHead(), "8.4.3", size);
  makeCopy(h("Downloads/Tavrin/tavrin"), elfHead(), "9.0.0", size);
  makeCopy(h("Desktop/tavrin-win.exe"), "MZ", "8.4.3", size);
  makeCopy(h("Desktop/tavrin-b.new"), elfHead(), "8.4.3", size);
  makeCopy(h("Documents/x/tavrin/tavrin"), elfHead(), "8.4.3", size);
  fs::create_symlink(fs::canonical(TAVRIN_EXE), h("Desktop/tavrin-self"));
  std::map<std::string, std::string> kept;
  for (const char* f : {"Downloads/Tavrin/tavrin", "Desktop/tavrin-win.exe", "Desktop/tavrin-b.new",
                        "Documents/x/tavrin/tavrin"}) {
    kept[f] = *readTextIfPresent(h(f));
  }
  Program p({"-headless", "-port", "0"}, data(), errFile());
  ASSERT_TRUE(waitPortFile(data()).has_value()) << p.err();
  std::string ours = readTextIfPresent(TAVRIN_EXE).value_or("x");
  EXPECT_TRUE(waitUntil(
      [&] {
        return readTextIfPresent(h("Desktop/tavrin")) == ours &&
               readTextIfPresent(h("Downloads/Tavrin/tavrin-old")) == ours;
      },
      90s));
  for (const auto& [f, bytes] : kept) EXPECT_TRUE(readTextIfPresent(h(f)) == bytes) << f;
  EXPECT_TRUE(fs::is_symlink(h("Desktop/tavrin-self")));
  EXPECT_TRUE(waitUntil([&] {
    return log().find("Tavrin 8.4.3 → 8.4.4", log().find("tavrin-old")) != std::string::npos;
  }));
  for (const char* side : {"Desktop/tavrin.new", "Desktop/tavrin.old",
                           "Downloads/Tavrin/tavrin-old.new", "Downloads/Tavrin/tavrin-old.old"}) {
    EXPECT_FALSE(fs::exists(h(side))) << side;
  }
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace tavrin
