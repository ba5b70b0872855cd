/*
 * Runs the voice routes over real HTTP against a fake release and fake speech programs, and checks
 * both the answers and what those programs were given. The fixture starts a server holding only
 * these routes, and the tests post to it. They then read the recorded runs, the files beside the
 * fake recognizer and the leftovers to see what happened behind the answer. Most tests call
 * install() first, because speaking and transcribing are refused without it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "media/routes.h"
#include "media/voice/speech.h"
#include "store/settings.h"
#include "tests/support/route_server.h"
#include "tests/support/voice_fixture.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VoiceRoutes : public VoiceTest {
 protected:
  // Settings and pace are in place before the server starts, so no request can see the defaults.
  // The 50 ms broadcast interval keeps the install test short.
  void SetUp() override {
    VoiceTest::SetUp();
    initSettings();
    VoicePace pace;
    pace.broadcastEvery = 50ms;
    setVoicePaceForTest(pace);
    server_.emplace([](RouteGroup& g) { voiceRoutes(g); });
  }
  // Undoes SetUp in reverse: the server goes before the pace and the base fixture's state that its
  // handlers use.
  void TearDown() override {
    server_.reset();
    setVoicePaceForTest(VoicePace{});
    ::unsetenv("TAVRIN_GITHUB_DL_BASE");
    VoiceTest::TearDown();
  }

  RawResponse post(const std::string& path, const std::string& body) {
    return server_->call("POST", path, body);
  }
  // A body that does not parse becomes a null Json, so a bad answer fails the caller's comparison
  // instead of dereferencing an error.
  static Json json(const RawResponse& r) {
    auto j = parseJSON(r.body);
    return j ? *j : Json();
  }
  // The speaker option is argument 5 of the recorded command line, in the form "--sid=6"; this
  // index must follow any change to the argument order.
  std::string lastSid() const {
    auto all = runs();
    return all.empty() ? "" : all.back()["argv"][5].get<std::string>();
  }
  fs::path toolDir() const { return fs::path(fakeAsrPath(src_)).parent_path(); }

  std::optional<RouteServer> server_;
};

TEST_F(VoiceRoutes, InstallAnswersInstallingAndEndsInstalled) {
  FakeVoiceRelease release;
  ::setenv("TAVRIN_GITHUB_DL_BASE", release.baseURL().c_str(), 1);
  ::unsetenv("TAVRIN_VOICE_DIR");
  auto before = server_->call("GET", "/api/voice");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(json(before)["installed"], false);

  auto started = post("/api/voice", "");
  EXPECT_EQ(started.status, 200);
  // Holds without waiting because postVoice claims the install before it starts the thread and
  // reads the status.
  EXPECT_EQ(json(started)["installing"], true);
  // A second request while it runs leaves it alone.
  auto again = post("/api/voice", "");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json(again)["error"], "");

  // The install runs on a detached thread, so its end can only be seen by polling the status.
  ASSERT_TRUE(
      waitUntil([&] { return json(server_->call("GET", "/api/voice"))["installing"] == false; }));
  const Json s = json(server_->call("GET", "/api/voice"));
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["error"], "");
  auto marker = parseJSON(readText(home("voice/installed.json")));
  ASSERT_TRUE(marker);
  for (const char* key : {"tts", "asr", "kokoro", "moon"}) {
    // The added "/" demands a path inside the voice folder; a sibling such as "voice2" would pass
    // without it.
    EXPECT_TRUE((*marker)[key].get<std::string>().starts_with(home("voice") + "/")) << key;
  }
  // One request per data file shows that the second POST did not start another download.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(release.dataRequests(i).size(), 1u);
}

TEST_F(VoiceRoutes, SpeaksWithTheChosenSpeaker) {
  install();
  updateSettings([](Settings& s) { s.voice = 6; });
  // A missing or null voice falls back to the setting, 6, while an explicit 0 is a real choice and
  // must not be taken as missing. The last row's text starts with dashes and must still be spoken
  // as text.
  const struct {
    std::string body;
    int status;
    std::string sid;
  } rows[] = {
      {R"({"text":"Only $1,299.99 at 7:05 — **now**"})", 200, "--sid=6"},
      {R"({"text":"hello","voice":0})", 200, "--sid=0"},
      {R"({"text":"hello","voice":21})", 200, "--sid=21"},
      {R"({"text":"hello","voice":null})", 200, "--sid=6"},
      {R"({"text":"--force pushes anyway"})", 200, "--sid=6"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto a = post("/api/tts", r.body);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.headers.get("Content-Type"), "audio/wav");
    EXPECT_TRUE(a.body.starts_with("RIFF"));
    EXPECT_EQ(lastSid(), r.sid);
  }
  // The first row's text reaches the program as its last argument, already spelled out: "7:05"
  // becomes "seven oh five", the dash a comma, and the asterisks are gone.
  EXPECT_EQ(runs()[0]["argv"].back(),
            "Only one thousand two hundred ninety-nine dollars and ninety-nine cents at seven oh "
            "five , now");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VoiceRoutes, RefusesWhatCannotBeSpoken) {
  auto off = post("/api/tts", R"({"text":"hello"})");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(json(off)["error"], "voice isn't installed");
  install();
  // Undecodable and empty bodies both end up as empty text in postTTS, and an emoji alone leaves
  // nothing to pronounce.
  for (const std::string body : {"not json", R"({"voice":null})", "", R"({"text":"🎉"})"}) {
    SCOPED_TRACE(body);
    auto a = post("/api/tts", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json(a)["error"], "nothing to say");
  }
  auto failed = post("/api/tts", R"({"text":"FAILNOW"})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(json(failed)["error"].get<std::string>().starts_with("voice failed: exit status 1"));
  // Only the FAILNOW request reached the program; the refusals before it started no run.
  EXPECT_TRUE(runs().size() == 1u);
}

TEST_F(VoiceRoutes, TranscribesTheBody) {
  install();
  writeText(toolDir() / "asr-output.txt",
            "{\"text\": \"first\"}\n{\"text\": \"He said \\\"caf\\u00e9\\\"\"}\n");
  auto a = post("/api/stt", "RIFF-recording");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json(a), (Json{{"text", "He said \"café\""}}));
  EXPECT_EQ(readText(toolDir() / "asr-input.wav"), "RIFF-recording");

  // \q is not a JSON escape, so this output holds no readable result; the answer is then an empty
  // text, not an error.
  writeText(toolDir() / "asr-output.txt", R"({"text": "bad \q"})");
  EXPECT_EQ(json(post("/api/stt", ""))["text"], "");
  EXPECT_EQ(readText(toolDir() / "asr-input.wav"), "");

  // Past 50 MiB the body is read away and left out.
  std::string big((60 << 20), 'w');
  auto large = post("/api/stt", big);
  EXPECT_EQ(large.status, 200);
  // Of the 62,914,560 bytes sent, 50 * 1,048,576 = 52,428,800 are kept.
  EXPECT_EQ(fs::file_size(toolDir() / "asr-input.wav"), 52'428'800u);
  EXPECT_TRUE(leftovers().empty());

  fs::remove(home("voice/installed.json"));
  auto off = post("/api/stt", "RIFF");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(json(off)["error"], "voice isn't installed");
}

TEST_F(VoiceRoutes, CallerLeavingStopsRecognition) {
  install();
  writeText(toolDir() / "asr-sleep", "");
  {
    RawConn conn(server_->port());
    ASSERT_TRUE(conn.ok());
    const std::string body = "RIFF";
    conn.send("POST /api/stt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
              "\r\nContent-Length: 4\r\n\r\n" + body);
    // Waits for the recognizer to be running, so that the disconnect hits it midway and not before
    // it starts.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(toolDir() / "asr-pid"); }));
  }  // the caller goes away
  const std::string pids = readText(toolDir() / "asr-pid");
  // The file holds two numbers parted by a space; the second is the process group, which is
  // checked so that children count too.
  const int pgid = std::stoi(pids.substr(pids.find(' ') + 1));
  EXPECT_TRUE(waitUntil([&] { return !processGroupAlive(pgid); }, 1s));
  fs::remove(toolDir() / "asr-sleep");
  writeText(toolDir() / "asr-output.txt", R"({"text": "next"})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(json(post("/api/stt", "RIFF"))["text"], "next");
  // The abandoned request must not hold up the next one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(waitUntil([&] { return leftovers().empty(); }));
}

TEST_F(VoiceRoutes, TwoSpeechRequestsRunOneAfterTheOther) {
  install();
  RawResponse a, b;
  std::thread ta([&] { a = post("/api/tts", R"({"text":"first request"})"); });
  std::thread tb([&] { b = post("/api/tts", R"({"text":"second request"})"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  // Either thread may get there first, so both orders pass; only overlapping runs fail.
  EXPECT_TRUE(all[0]["end"].get<int64_t>() <= all[1]["start"].get<int64_t>() ||
              all[1]["end"].get<int64_t>() <= all[0]["start"].get<int64_t>());
  EXPECT_NE(all[0]["argv"][7], all[1]["argv"][7]);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tavrin
