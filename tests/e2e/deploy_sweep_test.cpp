// The start-up sweep of deploy zips, through the real executable: a second start on a data folder
// that a running instance holds leaves the zip of that instance's deploy alone, and a start that
// holds the folder removes the zip a killed deploy left.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/background_process.h"
#include "tests/support/fake_netlify.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeploySweep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    writeText(data() + "/settings.json",
              toJSON(Json{{"workspace", home_.path("ws")}, {"netlify_token", "tok"}}));
    writeText(home_.path("ws/Projects/shop/index.html"), "<html>shop</html>");
  }

  std::string data() const { return home_.path("data"); }
  // The deploy zips in the data folder, by name.
  std::vector<std::string> zips() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data(), ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("netlify-site-")) out.push_back(name);
    }
    return out;
  }
  // Starts the program headless in a bookkeeping folder of its own (named `run`).
  void start(BackgroundProcess& p, const std::string& run) {
    fs::create_directories(home_.path(run));
    ASSERT_TRUE(p.start("env -u TAVRIN_DEBUG TAVRIN_HOME='" + data() + "' XDG_CONFIG_HOME='" +
                        home_.path("cfg") + "' '" TAVRIN_EXE "' -headless -port 0"));
  }
  // The port of the instance that wrote the port file.
  int port() const {
    EXPECT_TRUE(waitUntil([&] { return fs::exists(data() + "/tavrin.port"); }, 60s));
    return std::atoi(readText(data() + "/tavrin.port").c_str());
  }
  // A deploy of the project, answered on another thread; its status (0 when the connection ended
  // without an answer).
  std::future<int> deploy(int port) {
    return std::async(std::launch::async, [port] {
      RawConn conn(port);
      const std::string body = "{}";
      conn.send(
          "POST /api/projects/shop/netlify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body);
      return conn.readResponse(false, 120s).value_or(RawResponse{}).status;
    });
  }
  // Netlify's next answer waits until `release` exists.
  void holdNextAnswer(const std::string& release) {
    FakeReply held = FakeReply::json(200, Json{{"id", "site-9"},
                                               {"ssl_url", "https://site-9.netlify.app"},
                                               {"admin_url", "https://app.netlify.com/sites/9"}});
    held.pieces.front().afterFile = release;
    netlify_.script(held);
  }

  TempHome home_;
  FakeNetlify netlify_;
};

TEST_F(DeploySweep, OnlyAStartThatHoldsTheDataFolderRemovesDeployZips) {
  BackgroundProcess first(home_.path("first"));
  start(first, "first");
  const int firstPort = port();
  holdNextAnswer(home_.path("release-1"));
  std::future<int> under = deploy(firstPort);
  ASSERT_TRUE(netlify_.http().waitForRequests(1, 120s));
  const std::vector<std::string> uploading = zips();
  ASSERT_EQ(uploading.size(), 1u);

  // A second start on the folder ends, leaving the deploy's zip where it is.
  BackgroundProcess second(home_.path("second"));
  start(second, "second");
  EXPECT_EQ(second.exitCode(60s), 0) << second.output();
  EXPECT_EQ(zips(), uploading);
  writeText(home_.path("release-1"), "");
  EXPECT_EQ(under.get(), 200);

  // A deploy killed midway leaves its zip; the next start, which holds the folder, removes it.
  holdNextAnswer(home_.path("release-2"));
  std::future<int> killed = deploy(firstPort);
  ASSERT_TRUE(netlify_.http().waitForRequests(2, 120s));
  ASSERT_EQ(zips().size(), 1u);
  const std::string pid = waitForLineFile(home_.path("first/pid"));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  EXPECT_TRUE(first.exitCode(30s).has_value());
  EXPECT_EQ(killed.get(), 0);
  EXPECT_EQ(zips().size(), 1u);
  fs::remove(data() + "/tavrin.port");
  BackgroundProcess third(home_.path("third"));
  start(third, "third");
  port();
  EXPECT_EQ(zips(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin
