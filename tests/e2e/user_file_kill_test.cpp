// The real executable killed outright (SIGKILL) while it saves a file of the user's through
// POST /api/file, start after start: the file is always one whole version, never empty or cut,
// and each start sweeps the hidden temporary file a killed save left.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program on `data`, headless on a free port; its standard output and error go to `out`.
std::unique_ptr<ChildProcess> startProgram(const std::string& data, const std::string& out) {
  SpawnOptions o;
  o.argv = {TAVRIN_EXE, "-headless", "-port", "0"};
  o.env = {{"TAVRIN_HOME", data}, {"XDG_CONFIG_HOME", data + "/config"}};
  // Our own TAVRIN_ variables (engine, model paths of other tests) stay ours.
  for (char** e = environ; *e; ++e) {
    std::string name(*e, std::string_view(*e).find('='));
    if (name.starts_with("TAVRIN_") && name != "TAVRIN_HOME") o.unsetEnv.push_back(name);
  }
  o.output = SpawnOptions::Output::kFile;
  o.outputFile = out;
  auto child = spawnProcess(o);
  return child ? std::move(*child) : nullptr;
}

// The writer temporaries (".<name>.<pid>.<n>.tmp") in `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.') && atomicWriteTempPid(name)) out.push_back(name);
  }
  return out;
}

// A version of ~300 KB that names its cycle on every line, of a length of its own.
std::string versionFor(int cycle) {
  std::string text;
  const size_t size = (280u << 10) + static_cast<size_t>(cycle) * 997;
  for (int line = 0; text.size() < size; ++line) {
    text += "<p>save " + std::to_string(cycle) + " line " + std::to_string(line) + "</p>\n";
  }
  return text;
}

// When the kill comes, the answer not waited for but in the last: at the first change the save
// makes in the folder (a temporary file appears, or the file itself changes); once a temporary
// holds the whole new version (flushed or being flushed, not yet renamed); after the answer. A
// change missed by the polling counts as seen once the answer is there.
enum class KillAt { kFirstChange, kTemporaryWhole, kAnswered };

TEST(UserFileSaves, KillingTheProgramMidSaveNeverLeavesAnEmptyOrCutFile) {
  TempHome home;
  const std::string data = home.path("data");
  const std::string out = home.path("program-output.txt");
  const std::string ws = home.path("ws");
  const std::string folder = ws + "/Projects/site";
  const std::string file = folder + "/index.html";
  fs::create_directories(folder);
  fs::create_directories(data);
  std::ofstream(data + "/settings.json")
      << toJSON(Json{{"cloud_boost", "off"}, {"internet_tools", false}, {"workspace", ws}});
  std::string current = versionFor(-1);
  std::ofstream(file, std::ios::binary) << current;
  const auto log = [&] {
    return readTextIfPresent(data + "/logs/tavrin.log").value_or("") +
           readTextIfPresent(out).value_or("");
  };

  // A save cut short before the first start: half a version in the temporary of a writer that
  // has ended. The first start sweeps it, whether or not a kill below lands inside a save (on a
  // busy machine the few milliseconds of a save can pass between two looks of the polling).
  {
    SpawnOptions o;
    o.argv = {"true"};
    o.output = SpawnOptions::Output::kDiscard;
    auto ended = spawnProcess(o);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE((*ended)->waitFor(60s).has_value());
    const std::string half = versionFor(-2).substr(0, 100'000);
    std::ofstream(folder + "/.index.html." + std::to_string((*ended)->pid()) + ".0.tmp",
                  std::ios::binary)
        << half;
    ASSERT_EQ(temporaries(folder).size(), 1u);
  }

  // Each start of the sanitizer build takes seconds on a busy machine: few enough cycles to stay
  // well within two minutes there, seven for each moment of the kill.
  constexpr int kCycles = 21;
  int startsAfterAKilledWrite = 0;
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle > 0) startsAfterAKilledWrite += temporaries(folder).empty() ? 0 : 1;
    // A killed run leaves its port file naming its dead port: only the file the new run writes
    // (once it listens) tells where it is.
    fs::remove(data + "/tavrin.port");
    auto program = startProgram(data, out);
    ASSERT_NE(program, nullptr);
    std::optional<std::string> portText;
    ASSERT_TRUE(waitUntil(
        [&] {
          portText = readTextIfPresent(data + "/tavrin.port");
          return (portText && !portText->empty()) || program->exited();
        },
        90s));
    ASSERT_FALSE(program->exited()) << log();
    const int port = std::stoi(*portText);
    // The sweep ran before the listening: a killed save's temporary is gone, unless its process
    // id already names a running process again.
    for (const std::string& name : temporaries(folder)) {
      EXPECT_EQ(::kill(*atomicWriteTempPid(name), 0), 0) << name << " outlived the next start";
    }
    if (cycle == kCycles) {
      EXPECT_TRUE(program->terminate(60s).ok()) << log();
      break;
    }

    const std::string next = versionFor(cycle);
    const std::string body = toJSON(Json{{"Path", "Projects/site/index.html"}, {"Content", next}});
    const KillAt at = static_cast<KillAt>(cycle % 3);
    const auto stamp = [&] {
      std::error_code ec;
      return std::pair(fs::file_size(file, ec), fs::last_write_time(file, ec));
    };
    const auto before = stamp();
    std::atomic<int> status{-1};  // -1 while no answer came
    std::thread saver([&] {
      RawConn conn(port);
      const bool ok = conn.send(
          "POST /api/file HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body);
      status = ok ? conn.readResponse(false, 90s).value_or(RawResponse{}).status : 0;
    });
    const auto changed = [&] {
      for (const std::string& name : temporaries(folder)) {
        std::error_code ec;
        if (at == KillAt::kFirstChange || fs::file_size(folder + "/" + name, ec) == next.size())
          return true;
      }
      return at == KillAt::kFirstChange && stamp() != before;
    };
    if (at == KillAt::kAnswered) {
      EXPECT_TRUE(waitUntil([&] { return status != -1; }, 90s)) << log();
      EXPECT_EQ(status, 200) << log();
    } else {
      // Polled without pause: a temporary lives for a few milliseconds.
      const auto until = std::chrono::steady_clock::now() + 90s;
      bool seen = false;
      while (!seen && std::chrono::steady_clock::now() < until) {
        seen = status != -1 || changed();
        std::this_thread::yield();
      }
      EXPECT_TRUE(seen) << log();
    }
    const bool answeredOK = status == 200;
    program->kill();
    auto ended = program->waitFor(60s);
    saver.join();
    ASSERT_TRUE(ended.has_value()) << "a killed program did not end";
    EXPECT_EQ(ended->signal, SIGKILL) << ended->describe() << "\n" << log();

    const std::string now = readTextIfPresent(file).value_or("<missing>");
    if (now == next) {
      current = next;
    } else {
      EXPECT_FALSE(answeredOK) << "an answered save was lost";
      EXPECT_EQ(now.size(), current.size()) << "a killed save left neither version";
      EXPECT_TRUE(now == current) << "a killed save left neither version";
    }
    if (::testing::Test::HasFailure()) break;
  }
  // How many kills landed inside a save (most, on a quiet machine).
  RecordProperty("starts_after_a_killed_write", startsAfterAKilledWrite);
  std::printf("%d of %d starts followed a kill inside a save\n", startsAfterAKilledWrite, kCycles);
}

}  // namespace
}  // namespace tavrin
