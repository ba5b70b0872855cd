// Signed updates and the restart of the real executable, run as a copy so the build's own file is
// never replaced: a release signed by another key is refused before anything is downloaded, and
// the restart route hands the port over to a new process of the same file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/background_process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/signed_cloud.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request with the guard's Host and no body; the answer, or status 0 when none came.
RawResponse request(int port, const std::string& method, const std::string& path) {
  RawConn conn(port);
  if (!conn.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) {
    return {};
  }
  return conn.readResponse(false, 60s).value_or(RawResponse{});
}

bool processAlive(const std::string& pid) { return fs::exists("/proc/" + pid + "/exe"); }

// The id of a process that runs the executable `exe`; empty when none.
std::string pidOf(const std::string& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkEc;
    if (fs::read_symlink(e.path() / "exe", linkEc) == fs::path(exe)) return name;
  }
  return "";
}

// A copy of build/tavrin in $T/bin, run headless on a data directory of its own with the own
// cloud pointed at a fake, and a fake browser as the only program on PATH.
class UpdatesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path("bin"));
    fs::copy_file(TAVRIN_EXE, exe());
    fs::permissions(exe(), fs::perms::owner_all);
    original_ = readText(exe());
    // A window the new process opened would show here: the browser notes its parent.
    std::ofstream(home_.path("bin/chromium"))
        << "#!/bin/sh\necho $PPID > '" << home_.path("browser-parent.part") << "'\n/bin/mv '"
        << home_.path("browser-parent.part") << "' '" << home_.path("browser-parent") << "'\n";
    fs::permissions(home_.path("bin/chromium"), fs::perms::owner_all);
    fs::create_directories(data());
  }
  void TearDown() override {
    // The process a restart started is not our child: it is ended by its process id.
    std::string pid = newPid_;
    if (!pid.empty() && processAlive(pid)) {
      std::system(("kill -TERM " + pid).c_str());
      EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 20s));
    }
  }

  std::string exe() const { return home_.path("bin/tavrin"); }
  std::string data() const { return home_.path("data"); }
  std::string portText() const { return readText(data() + "/tavrin.port"); }

  // Starts the copy and waits for its port file; the port, or 0.
  int start() {
    fs::create_directories(home_.path("proc"));
    program_ = std::make_unique<BackgroundProcess>(home_.path("proc"));
    std::string env = "TAVRIN_HOME='" + data() + "' HOME='" + home_.dir() + "' XDG_CONFIG_HOME='" +
                      home_.path("config") + "' TAVRIN_CLOUD_URL='" + cloud_.baseURL() +
                      "' PATH='" + home_.path("bin") + "'";
    EXPECT_TRUE(program_->start(env + " exec '" + exe() + "' -headless -port 0"));
    EXPECT_TRUE(waitUntil([&] { return !portText().empty(); }, 60s)) << program_->output();
    return std::atoi(portText().c_str());
  }

  TempHome home_;
  FakeCloud cloud_;
  std::string original_;
  std::unique_ptr<BackgroundProcess> program_;
  std::string newPid_;  // the process a restart started
};

TEST_F(UpdatesE2E, AReleaseSignedByAnotherKeyIsRefusedUnfetched) {
  cloud_.release("9.0.0", "Faster.", tavrinFileFixture("9.0.0"));  // the test key, not ours
  int port = start();
  ASSERT_NE(port, 0);
  RawResponse r = request(port, "POST", "/api/team/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"signature doesn't match: ignored\",\"installed\":\"\"}\n");
  EXPECT_TRUE(readText(exe()) == original_);
  EXPECT_EQ(cloud_.fileRequests(), 0u);
  EXPECT_EQ(request(port, "GET", "/api/team").body, "{\"news\":[],\"update_ready\":null}\n");
  program_->stop();
}

// The restart shuts down in order (the log says so once) and starts the new process of the same
// file with the same command line: a headless instance stays headless.
TEST_F(UpdatesE2E, RestartHandsOverToANewProcessOfTheSameFileAndCommandLine) {
  int port = start();
  ASSERT_NE(port, 0);
  RawResponse r = request(port, "POST", "/api/team/restart");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(program_->exitCode(20s), 0);
  // The new process took the port file, serves, and runs from the same file.
  std::string pid;
  ASSERT_TRUE(waitUntil(
      [&] {
        pid = pidOf(exe());
        return !pid.empty() && !portText().empty();
      },
      60s));
  newPid_ = pid;
  EXPECT_EQ(request(std::atoi(portText().c_str()), "GET", "/api/ping").status, 200);
  std::string want = exe();
  for (const char* a : {"-headless", "-port", "0"}) want += std::string(1, '\0') + a;
  EXPECT_EQ(readText("/proc/" + pid + "/cmdline"), want + std::string(1, '\0'));
  EXPECT_FALSE(fs::exists(home_.path("browser-parent"))) << "the headless restart opened a window";
  std::string log = readText(data() + "/logs/tavrin.log");
  size_t down = log.find(" shutting down\n");
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_NE(log.find(" starting, data dir ", down), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrin
