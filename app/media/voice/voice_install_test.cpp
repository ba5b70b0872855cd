/*
 * Runs the voice install against a temporary home and checks what it leaves on disk, in the
 * marker, in the status and on the event hub. Downloads go to a fake release server, or are
 * skipped altogether when TAVRIN_VOICE_DIR names a folder laid out beforehand. The fixture sets
 * the environment, the waits and the processor name, which are process-wide, so tests depend on
 * its teardown to put them back. The install state also lives as long as the process: an error
 * stays in the status until the next successful claim clears it, and the progress log carries on
 * from one install to the next.
 */
#include "media/voice/voice_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http/event_hub.h"
#include "platform/sysinfo.h"
#include "tests/support/temp_home.h"
#include "tests/support/voice_fakes.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a test with no voice folder override and a download base where connections fail, so a
// test that forgets useRelease gets a download error instead of reaching the real release.
class VoiceInstall : public HomeTest {
 protected:
  void SetUp() override {
    // The base fixture goes first here and last in TearDown, so the home exists for as long as the
    // voice settings are changed.
    HomeTest::SetUp();
    ::unsetenv("TAVRIN_VOICE_DIR");
    ::setenv("TAVRIN_GITHUB_DL_BASE", "http://127.0.0.1:9", 1);  // nothing listens there
    // Status broadcasts come every 50 ms instead of every second, and download retries wait 10 ms,
    // so failing and hanging downloads are quick to test. runLimit keeps its default because no
    // test here runs a speech tool.
    VoicePace pace;
    pace.broadcastEvery = 50ms;
    pace.download.tick = 20ms;
    pace.download.saveEvery = 20ms;
    pace.download.retryFirst = 10ms;
    pace.download.retryStep = 10ms;
    setVoicePaceForTest(pace);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_VOICE_DIR");
    ::unsetenv("TAVRIN_GITHUB_DL_BASE");
    // The processor test leaves its last override in place, so it has to be undone here or later
    // tests would pick their archives for the wrong processor.
    setProcessorArchForTest("");
    setVoicePaceForTest(VoicePace{});
    HomeTest::TearDown();
  }

  // Call it before the install, which builds each address when it reaches that archive. The
  // release must stay alive until the install has returned.
  void useRelease(FakeVoiceRelease& r) {
    ::setenv("TAVRIN_GITHUB_DL_BASE", r.baseURL().c_str(), 1);
  }
  std::string voice(const std::string& rel = "") const {
    return rel.empty() ? home("voice") : home("voice/" + rel);
  }
  // Gives a null Json when the marker does not decode, so is_object tells a real marker from none.
  Json marker() const {
    auto j = parseJSON(readText(voice("installed.json")));
    return j ? *j : Json();
  }
  // Every path below the test's root whose own name is `name`.
  std::vector<std::string> named(const std::string& name) const {
    // The walk starts at root_, not at the voice folder, so an entry that was unpacked outside the
    // install folder is found too.
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().filename() == name) out.push_back(e.path().string());
    }
    return out;
  }
};

// Puts the error's message into the test output, where a bare check of the Result would only say
// that it was false.
testing::AssertionResult ok(const Result<void>& r) {
  if (r) return testing::AssertionSuccess();
  return testing::AssertionFailure() << r.error().message();
}

TEST_F(VoiceInstall, VoiceDirIsUsedWithoutDownloading) {
  const std::string src = outside("voice-src");
  ASSERT_TRUE(layVoiceFolder(src));
  ::setenv("TAVRIN_VOICE_DIR", src.c_str(), 1);
  // The folder alone is not enough: voiceInstalled goes by the marker, which only a finished
  // install writes.
  EXPECT_FALSE(voiceInstalled().installed);
  ASSERT_TRUE(ok(installVoice(Context())));
  const Json m = marker();
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.size(), 4u);
  // Sorted keys would put "asr" first, so this checks that the marker keeps the order in which
  // writeMarker sets them.
  EXPECT_EQ(m.begin().key(), "tts");
  EXPECT_EQ(m["tts"], fakeTtsPath(src));
  EXPECT_EQ(m["asr"], fakeAsrPath(src));
  EXPECT_EQ(m["kokoro"], fakeKokoroDir(src) + "/model.onnx");
  EXPECT_EQ(m["moon"], fakeMoonDir(src) + "/preprocess.onnx");
  const VoiceCheck c = voiceInstalled();
  EXPECT_TRUE(c.installed);
  EXPECT_EQ(c.paths.tts, fakeTtsPath(src));
  const Json status = voiceStatus();
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["installing"], false);
  EXPECT_EQ(status["error"], "");
  // Each log line has nine characters in front of its message, and substr(9) drops them.
  EXPECT_EQ(status["progress"]["log"].back().get<std::string>().substr(9), "Voice is ready.");
}

TEST_F(VoiceInstall, DownloadsUnpacksAndWritesTheMarker) {
  FakeVoiceRelease release;
  useRelease(release);
  ASSERT_TRUE(ok(installVoice(Context())));
  const Json m = marker();
  for (const char* key : {"tts", "asr", "kokoro", "moon"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(m[key].get<std::string>().starts_with(voice() + "/"));
  }
  EXPECT_EQ(m["tts"], fakeTtsPath(voice()));
  EXPECT_TRUE(voiceInstalled().installed);
  // The fake release numbers its archives as voiceArchives does: 0 is the engine, 1 Kokoro, 2
  // Moonshine. After an install neither the archive nor the ".tmp" folder it was unpacked into
  // remains.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(release.dataRequests(i).size(), 1u) << i;
    EXPECT_FALSE(fs::exists(voice(std::string(voiceArchives()[i].file))));
    EXPECT_FALSE(fs::exists(voice(std::string(voiceArchives()[i].folder) + ".tmp")));
  }
  // The unpacked tools run: files get 0755.
  EXPECT_EQ(fs::status(fakeTtsPath(voice())).permissions() & fs::perms::all, fs::perms(0755));

  // Folders already there are not fetched again; the marker is written anew.
  fs::remove(voice("installed.json"));
  // The three folders exist, so fetchArchive is skipped for each and the request counts stay at 1.
  // The search for the tools and the marker write still run.
  ASSERT_TRUE(ok(installVoice(Context())));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(release.dataRequests(i).size(), 1u) << i;
  EXPECT_TRUE(voiceInstalled().installed);
}

TEST_F(VoiceInstall, HostileArchiveStaysInsideTheFolder) {
  FakeVoiceRelease release;
  release.setHostile(true);
  useRelease(release);
  // Unwanted entries are skipped rather than treated as errors, so the install still succeeds.
  ASSERT_TRUE(ok(installVoice(Context())));
  EXPECT_TRUE(named("x-escaped").empty());
  EXPECT_TRUE(named("a..b").empty());
  EXPECT_EQ(readText(voice("engine/abs/f")), "absolute");
  EXPECT_FALSE(fs::exists(voice("engine/passwd")));
  // symlink_status looks at the entry itself. A plain exists follows links and would answer false
  // for a dangling one, hiding it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(voice("engine/hard"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(voice("engine/fifo"))));
  for (auto& e : fs::recursive_directory_iterator(voice())) {
    // Checked apart from the next line because is_directory and is_regular_file follow links, so a
    // link to an ordinary file would pass there.
    EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_TRUE(e.is_directory() || e.is_regular_file()) << e.path();
  }
  EXPECT_TRUE(voiceInstalled().installed);
}

TEST_F(VoiceInstall, ArchiveThatDoesNotUnpackIsDeletedAndFetchedAgain) {
  FakeVoiceRelease release;
  release.setTruncated(true);  // a whole-looking transfer of half an archive
  useRelease(release);
  const std::string archive = voice(std::string(voiceArchives()[0].file));
  auto r = installVoice(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("unpacking voice engine: ")) << r.error().message();
  // The unpacking goes to "engine.tmp" and is renamed only on success, so a failure never leaves
  // an "engine" folder that the next install would take as complete.
  EXPECT_FALSE(fs::exists(voice("engine.tmp")));
  EXPECT_FALSE(fs::exists(voice("engine")));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(voiceStatus()["error"], r.error().message());
  EXPECT_FALSE(voiceStatus()["installed"].get<bool>());

  // Every install asks the release again instead of failing at once on a kept file.
  auto again = installVoice(Context());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("unpacking voice engine: "));
  // Two requests for two installs: the first deleted its archive, so the second had nothing to
  // reuse or resume.
  EXPECT_EQ(release.dataRequests(0).size(), 2u);

  // Once the release serves the whole archive, the install goes through.
  release.setTruncated(false);
  ASSERT_TRUE(ok(installVoice(Context())));
  EXPECT_EQ(release.dataRequests(0).size(), 3u);
  EXPECT_TRUE(voiceInstalled().installed);
  EXPECT_EQ(voiceStatus()["error"], "");
}

TEST_F(VoiceInstall, ToolsAreFetchedForThisProcessorOrNotAtAll) {
  const std::string x64 = "sherpa-onnx-v1.13.7-linux-x64-shared.tar.bz2";
  const struct {
    const char* arch;
    const char* file;  // the tools' archive fetched; none: the install refuses
    const char* top;
  } rows[] = {
      {"x86_64", x64.c_str(), kFakeEngineTop},
      {"aarch64", kFakeArmEngineFile, kFakeArmEngineTop},
      {"riscv64", nullptr, nullptr},
      {"armv7l", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arch);
    // An "engine" folder left by the previous row would make the install skip the download, and
    // this row's archive would never be requested.
    fs::remove_all(voice());
    setProcessorArchForTest(row.arch);
    FakeVoiceRelease release;
    useRelease(release);
    auto r = installVoice(Context());
    if (row.file == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Local voice isn't available for this processor");
      EXPECT_TRUE(voiceArchives().empty());
      // The refusal comes before the download loop, so not even the two models, which are the same
      // for both supported processors, are requested.
      EXPECT_TRUE(release.fake.requests().empty());
      EXPECT_EQ(voiceStatus()["error"], r.error().message());
      EXPECT_FALSE(fs::exists(voice("installed.json")));
      continue;
    }
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(voiceArchives()[0].file, row.file);
    EXPECT_EQ(release.dataRequests(std::string(row.file)).size(), 1u);
    const std::string other = row.file == x64 ? kFakeArmEngineFile : x64;
    for (const FakeRequest& q : release.fake.requests()) EXPECT_FALSE(q.path.ends_with(other));
    // The archive's own top folder is kept below "engine", and findFile walks down through it to
    // the tool.
    EXPECT_EQ(marker()["tts"],
              voice("engine/" + std::string(row.top) + "/bin/sherpa-onnx-offline-tts"));
    EXPECT_TRUE(voiceInstalled().installed);
  }

  // Folders put in place by hand still make a voice where nothing can be downloaded.
  fs::remove_all(voice());
  // The processor is still "armv7l" from the last row, so voiceArchives is empty and the install
  // passes only because the three folders are present.
  ASSERT_TRUE(layVoiceFolder(voice()));
  ASSERT_TRUE(ok(installVoice(Context())));
  EXPECT_TRUE(voiceInstalled().installed);
}

TEST_F(VoiceInstall, MissingSecondArchiveEndsWithTheDownloadError) {
  FakeVoiceRelease release;
  // Archives are fetched in order and the first error ends the install: the engine stays, Kokoro
  // fails and Moonshine is never asked for.
  release.setMissing(1);
  useRelease(release);
  auto r = installVoice(Context());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("404"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_directory(voice("engine")));
  EXPECT_FALSE(fs::exists(voice("kokoro")));
  EXPECT_TRUE(release.dataRequests(2).empty());
  const Json s = voiceStatus();
  EXPECT_EQ(s["error"], r.error().message());
  EXPECT_FALSE(s["installing"].get<bool>());
  EXPECT_FALSE(fs::exists(voice("installed.json")));

  // Once the archive is back, the next install fetches only what is missing.
  release.setMissing(-1);
  ASSERT_TRUE(ok(installVoice(Context())));
  // Still the one request from the first install, as the engine folder was already in place.
  EXPECT_EQ(release.dataRequests(0).size(), 1u);
  EXPECT_EQ(voiceStatus()["error"], "");
}

TEST_F(VoiceInstall, CutOffDownloadResumesWithARange) {
  FakeVoiceRelease release;
  const long cut = 1000;
  ASSERT_GT(release.archive(0).size(), 2u * cut);
  release.setBreakAfter(cut);
  useRelease(release);
  auto first = installVoice(Context());
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("voice engine"), std::string::npos)
      << first.error().message();
  EXPECT_FALSE(fs::exists(voice("engine")));

  // Unlike an archive that does not unpack, a partial download is kept between installs.
  release.setBreakAfter(-1);
  ASSERT_TRUE(ok(installVoice(Context())));
  auto gets = release.dataRequests(0);
  ASSERT_GE(gets.size(), 3u);
  // Bytes 0 to 999 are already on disk, so the request starts at 1000 and ends at the last byte; a
  // 5000-byte archive would give "bytes=1000-4999".
  EXPECT_EQ(gets.back().header("Range"),
            fmt::format("bytes={}-{}", cut, release.archive(0).size() - 1));
  EXPECT_TRUE(voiceInstalled().installed);
}

TEST_F(VoiceInstall, SecondInstallIsRefusedAndTheFirstGoesOnBroadcasting) {
  FakeVoiceRelease release;
  release.setHangAfter(10);
  useRelease(release);
  // Subscribed before the install starts, so that its first broadcasts are not lost.
  auto events = eventHub().subscribe();
  auto [ctx, cancel] = withCancel(Context());
  std::jthread t([&, ctx = ctx] { (void)installVoice(ctx); });
  // Ends the install however the test ends.
  struct Stop {
    CancelFn& cancel;
    // Locals are destroyed in reverse order, so this cancels before t's destructor joins. The
    // other way round, a failed assertion would leave the join waiting on a download that hangs.
    ~Stop() { cancel(); }
  } stop{cancel};
  // A request at the server proves that the first install holds the claim; without this wait the
  // second call could win it.
  ASSERT_TRUE(waitUntil([&] { return !release.dataRequests(0).empty(); }));

  auto second = installVoice(Context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "already installing");
  Json s = voiceStatus();
  EXPECT_TRUE(s["installing"].get<bool>());
  // A refused claim returns before it touches the error, so the running install's state is
  // unchanged.
  EXPECT_EQ(s["error"], "");

  // The companion broadcasts the status while the install runs.
  int running = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (running < 3) {
    // The 20 s deadline is fixed once for the whole loop, not for each event; at one broadcast per
    // 50 ms, three take about 150 ms.
    auto ev = events->recvUntil(Context(), until);
    ASSERT_TRUE(ev.has_value());
    auto j = parseJSON((*ev)->json());
    ASSERT_TRUE(j);
    if ((*j)["kind"] == "voice" && (*j)["data"]["installing"] == true) ++running;
  }
  cancel();
  // The install sends its closing broadcast before it returns, so after the join that event is
  // already queued and tryRecv is enough. "installing" is cleared before that broadcast, so a late
  // one from the companion says the same.
  t.join();
  // The last event of the install says it has ended.
  std::optional<Json> last;
  while (auto ev = events->tryRecv()) {
    auto j = parseJSON((*ev)->json());
    if (j && (*j)["kind"] == "voice") last = *j;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["data"]["installing"], false);
  EXPECT_EQ((*last)["data"]["error"], "context canceled");
  eventHub().unsubscribe(events);
}

TEST_F(VoiceInstall, MarkerNamingADeletedFileCountsAsNotInstalled) {
  const std::string src = outside("voice-src");
  ASSERT_TRUE(layVoiceFolder(src));
  ::setenv("TAVRIN_VOICE_DIR", src.c_str(), 1);
  ASSERT_TRUE(ok(installVoice(Context())));
  fs::remove(fakeKokoroDir(src) + "/model.onnx");
  const VoiceCheck c = voiceInstalled();
  EXPECT_FALSE(c.installed);
  // The paths are read before any is checked, so the caller still learns which file the marker
  // named.
  EXPECT_EQ(c.paths.kokoro, fakeKokoroDir(src) + "/model.onnx");
  EXPECT_FALSE(voiceStatus()["installed"].get<bool>());
  auto r = installVoice(Context());
  ASSERT_FALSE(r);
  // The message reports only the tools, so a lost model shows up as both being true.
  EXPECT_EQ(r.error().message(), "voice files incomplete (tts=true asr=true)");
}

TEST_F(VoiceInstall, MarkerKeepsTheHouseRulesForBrokenFiles) {
  const std::string src = outside("voice-src");
  ASSERT_TRUE(layVoiceFolder(src));
  ::setenv("TAVRIN_VOICE_DIR", src.c_str(), 1);
  // No install has run yet to create the folder that the marker goes in.
  fs::create_directories(voice());

  writeText(voice("installed.json"), "{not json");
  EXPECT_FALSE(voiceInstalled().installed);
  ASSERT_TRUE(ok(installVoice(Context())));
  EXPECT_TRUE(voiceInstalled().installed);
  int broken = 0;
  for (auto& e : fs::directory_iterator(voice())) {
    if (e.path().filename().string().starts_with("installed.json.broken-")) {
      ++broken;
      EXPECT_EQ(readText(e.path().string()), "{not json");
    }
  }
  // Only the undecodable marker was set aside; the new one was written in its place.
  EXPECT_EQ(broken, 1);

  // A marker that cannot be read is not written over.
  fs::remove(voice("installed.json"));
  // Reading a folder fails with neither "not found" nor a decoding error, so writeMarker gives up
  // before it writes or sets anything aside. The inner folder shows afterwards that the original
  // was left alone.
  fs::create_directories(voice("installed.json/inside"));
  auto r = installVoice(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(voice("installed.json/inside")));
  EXPECT_EQ(voiceStatus()["error"], r.error().message());
}

TEST_F(VoiceInstall, ToolsMissingFromTheVoiceDir) {
  const std::string src = outside("voice-src");
  ASSERT_TRUE(layVoiceFolder(src));
  ::setenv("TAVRIN_VOICE_DIR", src.c_str(), 1);
  fs::remove(fakeAsrPath(src));
  auto r = installVoice(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "voice files incomplete (tts=true asr=false)");
  // The four paths are checked before writeMarker is called, so a failed search leaves no marker
  // behind.
  EXPECT_FALSE(fs::exists(voice("installed.json")));
}

TEST_F(VoiceInstall, FindsDepthFirstInLexicalOrderWithoutCase) {
  const std::string root = outside("tree");
  for (const char* f : {"b/tool", "a/z/tool", "a/y/TOOL2", "c/Model.ONNX", "B2/dict/x"}) {
    writeText(root + "/" + f, "");
  }
  fs::create_directories(root + "/a/dict");
  // The link sorts before "y" and "z" and leads to a folder holding "tool". A walk that followed
  // it would return a/0link/tool instead of a/z/tool.
  fs::create_symlink(root + "/b", root + "/a/0link");
  const struct {
    const char* name;
    bool dir;
    std::string want;
  } rows[] = {
      {"tool", false, root + "/a/z/tool"},  // a before b, and depth first inside a
      {"tool2", false, root + "/a/y/TOOL2"},
      {"model.onnx", false, root + "/c/Model.ONNX"},
      {"0link", false, root + "/a/0link"},  // a link is no folder, and is not walked into
      {"dict", true, root + "/B2/dict"},    // "B2" sorts before "a"
      {"tree", true, root},                 // the root itself
      {"tool", true, ""},
      {"nothing", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.dir ? findDir(root, r.name) : findFile(root, r.name), r.want);
  }
  // A root that does not exist gives an empty result, not an error.
  EXPECT_EQ(findFile(outside("no-such"), "tool"), "");
}

TEST_F(VoiceInstall, UntarBz2KeepsEveryEntryInside) {
  std::vector<ArchiveItem> items = hostileVoiceItems();
  // The ordinary entries come last, which shows that unpacking goes on after the skipped ones.
  items.push_back({"ok/file", "fine"});
  items.push_back({"ok/dir/", "", ArchiveItem::kDir});
  const std::string arc = outside("h.tar.bz2");
  writeText(arc, tarBz2Bytes(items));
  const std::string dest = outside("dest");
  ASSERT_TRUE(ok(untarBz2(arc, dest)));
  EXPECT_EQ(readText(dest + "/ok/file"), "fine");
  EXPECT_TRUE(fs::is_directory(dest + "/ok/dir"));
  EXPECT_EQ(readText(dest + "/abs/f"), "absolute");
  EXPECT_TRUE(named("x-escaped").empty());
  EXPECT_FALSE(fs::exists(dest + "/a..b"));
  for (const char* n : {"passwd", "hard", "fifo"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/" + n))) << n;
  }
  // A damaged archive fails; what was written stays.
  std::string bytes = tarBz2Bytes(items);
  // Half the bytes make a damaged archive. Each failing call gets a fresh destination, apart from
  // the files checked above.
  writeText(arc, bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(untarBz2(arc, outside("dest2")));
  EXPECT_FALSE(untarBz2(outside("none.tar.bz2"), outside("dest3")));
}

TEST_F(VoiceInstall, StatusListsTheSpeakers) {
  const Json s = voiceStatus();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // The comparison includes the order, so it also checks that the status keeps its keys as
  // voiceStatus sets them.
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "installing", "error", "progress",
                                            "voices", "download_mb"}));
  EXPECT_EQ(s["download_mb"], 700);
  ASSERT_EQ(s["voices"].size(), 10u);
  EXPECT_EQ(s["voices"][0], (Json{{"id", 3},
                                  {"name", "af_heart"},
                                  {"desc", "Warm, natural (American, female) — recommended"}}));
  EXPECT_EQ(s["voices"][9]["id"], 26);
  EXPECT_TRUE(s["progress"].contains("log"));
  // Index 1 is Kokoro in the lists for x86_64 and aarch64 alike, so the expected address is the
  // same on both. The base is the one from SetUp.
  EXPECT_EQ(voiceArchiveURL(voiceArchives()[1]),
            "http://127.0.0.1:9/k2-fsa/sherpa-onnx/releases/download/tts-models/"
            "kokoro-multi-lang-v1_0.tar.bz2");
}

}  // namespace
}  // namespace tavrin
