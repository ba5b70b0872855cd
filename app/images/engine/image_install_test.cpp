/*
 * Tests the image engine's install, status map, HTTP route and file housekeeping against a
 * loopback fake of the release host. FakeSDRelease answers both the release listing and the
 * archive downloads; the ImageInstall fixture points the base addresses in the environment at it,
 * shortens the waits and sets the probed hardware. A full install test lays out model files at
 * their sizes, serves a zip, runs installImages, then reads back the marker on disk, imgStatus()
 * and the fake's request log. Engine state is shared by the whole process, so the fixture clears
 * it before and after a test, after waiting for background housekeeping to end.
 */
#include "images/engine/image_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/turn/turn.h"
#include "base/json.h"
#include "fetch/download.h"
#include "http/event_hub.h"
#include "images/engine/housekeeping.h"
#include "images/engine/image_server.h"
#include "images/engine/image_tiers.h"
#include "images/engine/resume.h"
#include "images/routes.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"
#include "runtime/image_swap.h"
#include "store/settings.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/fakehttp.h"
#include "tests/support/hardware_tree.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Path of the test program packed as sd-server where an install should end up with more than a
// version script. The build directory comes in as a macro, so the program must be built before
// these tests run.
std::string fakeSd() { return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_sd_server"; }

constexpr const char* kListing = "/repos/leejet/stable-diffusion.cpp/releases";
// Ends in a slash because url() and put() append the tag directly: tag "master-1" gives
// ".../download/master-1/<name>".
constexpr const char* kDownloads = "/leejet/stable-diffusion.cpp/releases/download/";
// Both names have the Linux shape sdAssetVariant accepts and differ only in the "-vulkan" before
// ".zip". The "abc1234" in them need not match the release tag they are served under.
constexpr const char* kCpuZip = "sd-master-abc1234-bin-Linux-Ubuntu-24.04-x86_64.zip";
constexpr const char* kVulkanZip = "sd-master-abc1234-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip";

// The release host and the GitHub API on one loopback fake: a listing and archives served with
// byte ranges.
class FakeSDRelease {
 public:
  FakeSDRelease() {
    // The reply is copied out under the lock, so a test can swap the listing between two installs
    // while the server thread is answering.
    fake.route("GET", kListing, [this](const FakeRequest&) {
      std::lock_guard lock(mu);
      return listing;
    });
    // The trailing "*" takes any tag and name below the download path; a path that put() never
    // registered answers 404.
    fake.route("*", std::string(kDownloads) + "*", [this](const FakeRequest& r) {
      std::string bytes;
      {
        // The lock covers just the lookup and the copy. The reply is then built from the copy, so
        // a later put() can't change bytes that are being sent.
        std::lock_guard lock(mu);
        auto it = files.find(r.path);
        if (it == files.end()) return FakeReply::text(404, "Not Found");
        bytes = it->second;
      }
      FakeReply rep;
      rep.contentType = "application/octet-stream";
      const std::string range = r.header("Range");
      // Without a Range header these defaults stay unused and the whole archive goes out. They
      // also serve an open range: for 10 bytes, "bytes=4-" fills a alone and leaves b at 9.
      long a = 0, b = static_cast<long>(bytes.size()) - 1;
      // One number read is enough, since the end of a range may be left out. A header of another
      // form falls through to a plain full reply.
      if (range.starts_with("bytes=") && std::sscanf(range.c_str(), "bytes=%ld-%ld", &a, &b) >= 1) {
        // An end past the archive is cut to its last byte: "bytes=4-99" of 10 bytes gives b = 9,
        // "Content-Range: bytes 4-9/10" and 6 bytes of body.
        b = std::min<long>(b, static_cast<long>(bytes.size()) - 1);
        rep.status = 206;
        rep.headers.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" +
                                                      std::to_string(b) + "/" +
                                                      std::to_string(bytes.size()));
        bytes = bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
      }
      // HEAD gets the same status and headers without a body.
      if (r.method != "HEAD") rep.pieces.push_back({0ms, std::move(bytes)});
      return rep;
    });
    // Started after both routes are in place, so base() already has an address when the fixture's
    // SetUp asks for it.
    EXPECT_TRUE(fake.start());
  }
  std::string base() const { return fake.baseURL(); }
  std::string url(const std::string& tag, const std::string& name) const {
    return base() + kDownloads + tag + "/" + name;
  }
  // Serves `bytes` as release `tag`'s `name`.
  void put(const std::string& tag, const std::string& name, std::string bytes) {
    std::lock_guard lock(mu);
    // Putting the same tag and name again replaces the bytes, which lets one test serve several
    // builds in turn at one address.
    files[std::string(kDownloads) + tag + "/" + name] = std::move(bytes);
  }
  void setListing(FakeReply reply) {
    std::lock_guard lock(mu);
    listing = std::move(reply);
  }
  // A listing entry in the shape of GitHub's API. The size and digest are taken as given and not
  // checked against put(), so a test that just picks an archive can list one that isn't served.
  Json asset(const std::string& tag, const std::string& name, int64_t size,
             const std::string& digest = "") const {
    Json a = {{"name", name}, {"size", size}, {"browser_download_url", url(tag, name)}};
    // An empty digest leaves the member out altogether, as for an asset the listing gives no
    // checksum for.
    if (!digest.empty()) a["digest"] = "sha256:" + digest;
    return a;
  }
  // Counts requests of whatever method, and ranged ones one by one, so a single download may count
  // more than once. Compare it with 0 or with an earlier count, not with an expected number of
  // downloads.
  int downloadsOf(const std::string& name) {
    int n = 0;
    for (const FakeRequest& r : fake.requests()) n += r.path.ends_with("/" + name) ? 1 : 0;
    return n;
  }

  FakeHttp fake;
  std::mutex mu;
  FakeReply listing = FakeReply::json(200, Json::array());
  std::map<std::string, std::string> files;
};

// Binary mode keeps archive bytes unchanged; a file that can't be opened gives an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ignores its arguments and exits with 0, which is enough to pass the --version check of
// installSDEngine.
constexpr const char* kTinyServer = "#!/bin/sh\necho 'stable-diffusion.cpp version test'\n";

// A flat zip of `server` as sd-server and sd-cli; by default a script answering --version.
std::string buildZip(const std::string& dir, const std::optional<std::string>& server = {}) {
  // No value means the default script. An empty string counts as a value and would pack an empty
  // program.
  const std::string sd = server ? *server : kTinyServer;
  const std::string path = dir + "/build.zip";
  std::vector<ArchiveItem> items = {{"sd-server", sd, ArchiveItem::kFile, 0755}};
  items.push_back({"sd-cli", sd, ArchiveItem::kFile, 0755});
  EXPECT_TRUE(writeArchive(path, ArchiveFormat::kZip, items, true));
  std::string bytes = fileBytes(path);
  // The zip is needed only as bytes, so the file goes and a second call in the same folder starts
  // fresh.
  fs::remove(path);
  return bytes;
}

// release_ is a member, so its server is already running when SetUp reads the address. Both GitHub
// bases point at that one server, as the listing and download paths don't overlap.
class ImageInstall : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // A TAVRIN_SD_URL left in the shell would switch installs to an outside server, and no build
    // would be downloaded.
    for (const char* v : {"TAVRIN_SD_URL", "TAVRIN_HF_BASE"}) ::unsetenv(v);
    ::setenv("TAVRIN_GITHUB_API_BASE", release_.base().c_str(), 1);
    ::setenv("TAVRIN_GITHUB_DL_BASE", release_.base().c_str(), 1);
    // Nothing may reach a model hub: the model files are laid out at their sizes.
    ::setenv("TAVRIN_HF_BASE", "http://127.0.0.1:9", 1);
    // Short ticks and retry waits keep failing downloads and progress events from slowing the
    // tests down. TearDown puts the default pace back.
    ImagesPace pace;
    pace.installTick = 10ms;
    pace.download.retryFirst = 1ms;
    pace.download.retryStep = 1ms;
    pace.download.tick = 10ms;
    setImagesPaceForTest(pace);
    tree_.probe(16 * 1024, {});  // no graphics card, 16 GB: flash-plus
    // Comes last, so the test starts with a free install slot and an empty log whatever an earlier
    // test left behind.
    resetEngine();
  }
  void TearDown() override {
    // A finished install starts housekeeping in the background. It has to end before the engine
    // state is reset and the home folder is torn down, or it would work on the next test's state
    // and files.
    EXPECT_TRUE(waitUntil([] { return imageTidiesRunning() == 0; }, 10s));
    resetEngine();
    setImagesPaceForTest(ImagesPace());
    for (const char* v : {"TAVRIN_SD_URL", "TAVRIN_HF_BASE", "TAVRIN_GITHUB_API_BASE",
                          "TAVRIN_GITHUB_DL_BASE"}) {
      ::unsetenv(v);
    }
    HomeTest::TearDown();
  }
  // Clears the two parts separately: the engine record, with its install, busy and tidying marks,
  // and the progress with its log.
  static void resetEngine() {
    imageEngine().locked([](ImgState& s) { s = ImgState{}; });
    imageEngine().progress().set([](ProgressState& p) { p = ProgressState{}; });
  }
  // The tier's three model files at their sizes (sparse).
  void layModels(const std::string& id) {
    const ImageTier t = imageTier(id);
    fs::create_directories(imgDir({"models"}));
    const auto files = t.files();
    // Must keep the order of files(): diffusion model, language model, VAE. Swapped sizes would
    // make the files look incomplete and send the install to the unreachable model hub.
    const int64_t sizes[] = {t.diffSize, t.llmSize, t.vaeSize};
    for (int i = 0; i < 3; ++i) {
      const std::string p = imgDir({"models", files[i]});
      { std::ofstream(p, std::ios::app); }
      // Opening in append mode creates the file without emptying it; resizing then sets the length
      // without writing data, so sizes of several gigabytes cost next to no time.
      fs::resize_file(p, static_cast<uintmax_t>(sizes[i]));
    }
  }
  // One release with one archive whose listed size is the real length of `zip`, so a download can
  // fail on its digest or content but not on its size. Calling it again replaces both the archive
  // and the listing.
  void serveRelease(const std::string& zip, const std::string& digest = "") {
    release_.put("master-1", kCpuZip, zip);
    release_.setListing(FakeReply::json(
        200, Json::array({{{"tag_name", "master-1"},
                           {"assets", Json::array({release_.asset("master-1", kCpuZip,
                                                                  static_cast<int64_t>(zip.size()),
                                                                  digest)})}}})));
  }
  // An installed engine of tier `tier`: a marker pointing at a program.
  std::string installOld(const std::string& tier, bool chosen = false) {
    // The server must exist and be executable for the marker to count as an installed engine. The
    // script does nothing, as these tests never draw with it.
    const std::string server = imgDir({"engine", "old", "sd-server"});
    fs::create_directories(fs::path(server).parent_path());
    writeText(server, "#!/bin/sh\n");
    fs::permissions(server, fs::perms(0755));
    writeText(imgDir({"installed.json"}),
              toJSON(Json(ImgMarker{.tier = tier, .server = server, .variant = "cpu",
                                    .chosen = chosen})));
    // Returns the marker's exact text, so a test can show that a failed or skipped install left it
    // unchanged byte for byte.
    return readText(imgDir({"installed.json"}));
  }
  std::vector<std::string> progressLog() { return imageEngine().progress().get().log; }

  FakeSDRelease release_;
  HardwareTree tree_;
};

// The newest release lists a Vulkan build alone, so "cpu" has to come from the one after it. Both
// are marked as drafts, which must not rule them out.
TEST_F(ImageInstall, NewestReleaseWithoutTheVariantGivesTheNextReleasesArchive) {
  release_.setListing(FakeReply::json(
      200, Json::array({{{"tag_name", "master-2"},
                         {"draft", true},
                         {"assets", Json::array({release_.asset("master-2", kVulkanZip, 7)})}},
                        {{"tag_name", "master-1"},
                         {"draft", true},
                         {"assets", Json::array({release_.asset("master-1", kCpuZip, 5)})}}})));
  const SDAsset got = findSDAsset(Context(), "cpu");
  EXPECT_EQ(got.url, release_.url("master-1", kCpuZip));
  // The size 5 comes from the second release's entry; 7 would mean that the first one was read.
  EXPECT_EQ(got.size, 5);
  const FakeRequest asked = release_.fake.requests().at(0);
  EXPECT_EQ(asked.param("per_page"), "10");
  EXPECT_FALSE(asked.header("User-Agent").empty());
}

// The listing is a help and not a requirement: whatever is wrong with it, the pinned build comes
// back with size 0 (any size) and no digest.
TEST_F(ImageInstall, FailedOrUselessListingGivesThePinnedBuild) {
  const std::string pinnedCpu = release_.base() +
                                "/leejet/stable-diffusion.cpp/releases/download/master-964-1d0a58a/"
                                "sd-master-1d0a58a-bin-Linux-Ubuntu-24.04-x86_64.zip";
  auto listOf = [&](std::vector<Json> assets) {
    return FakeReply::json(200, Json::array({{{"tag_name", "t"}, {"assets", assets}}}));
  };
  // The name is right, but the address lies outside the release downloads, so the entry must not
  // be taken on its name alone.
  Json elsewhere = release_.asset("t", kCpuZip, 5);
  elsewhere["browser_download_url"] = "http://127.0.0.2:1/leejet/x/" + std::string(kCpuZip);
  // The first four are replies that aren't a usable release list; the last two are well-formed
  // lists without an entry that fits. Among the other builds, the "arm64" Linux name fits no
  // processor, since the expected spelling is "aarch64".
  const std::vector<std::pair<const char*, FakeReply>> cases = {
      {"error status", FakeReply::text(500, "down")},
      {"html page", FakeReply::text(200, "<html>rate limited</html>", "text/html")},
      {"object", FakeReply::json(200, Json{{"message", "Not Found"}})},
      {"wrong types", FakeReply::json(200, Json::array({{{"assets", 5}}, 7, "x"}))},
      {"other builds",
       listOf({release_.asset("t", "sd-master-abc1234-bin-Linux-Ubuntu-24.04-x86_64-rocm.zip", 5),
               release_.asset("t", "sd-master-abc1234-bin-win-cpu-x64.zip", 5),
               release_.asset("t", "sd-master-abc1234-bin-Darwin-macOS-15.7-arm64.zip", 5),
               release_.asset("t", "sd-master-abc1234-bin-Linux-Ubuntu-24.04-arm64.zip", 5),
               release_.asset("t", std::string(kCpuZip) + ".sha256", 5)})},
      {"another host", listOf({elsewhere})},
  };
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    release_.setListing(reply);
    const SDAsset got = findSDAsset(Context(), "cpu");
    EXPECT_EQ(got.url, pinnedCpu);
    EXPECT_EQ(got.size, 0);
    EXPECT_EQ(got.sha256, "");
  }
  // The listing from the last case is still in place. Dropping the 4 characters of ".zip" and
  // adding "-vulkan.zip" gives the pinned name of the other variant.
  EXPECT_EQ(findSDAsset(Context(), "vulkan").url,
            pinnedCpu.substr(0, pinnedCpu.size() - 4) + "-vulkan.zip");
}

// A name counts only as a whole: a missing distribution part, a slash, an extra back end or a
// suffix after ".zip" gives an empty variant. The same name is asked for both processors, so an
// x86_64 archive must give nothing on aarch64 and the other way round.
TEST_F(ImageInstall, AssetNamesYieldTheirVariantForTheirProcessor) {
  const struct {
    const char* name;
    const char* onX64;
    const char* onArm;
  } names[] = {
      {kCpuZip, "cpu", ""},
      {kVulkanZip, "vulkan", ""},
      {"sd-master-1d0a58a-bin-Linux-Ubuntu-22.04-x86_64.zip", "cpu", ""},
      {"sd-master-abc-bin-Linux-Ubuntu-24.04-x86_64-rocm.zip", "", ""},
      {"sd-master-abc-bin-win-vulkan-x64.zip", "", ""},
      {"sd-master-abc-bin-Linux-Ubuntu-24.04-aarch64.zip", "", "cpu"},
      {"sd-master-abc-bin-Linux-Ubuntu-24.04-aarch64-vulkan.zip", "", "vulkan"},
      {"sd-master-abc-bin-Linux-Ubuntu-24.04-arm64.zip", "", ""},
      {"sd-master-abc-bin-Darwin-macOS-15.7-arm64.zip", "", ""},
      {"sd-master-abc-bin-Linux-x86_64.zip", "", ""},
      {"sd-master-abc-bin-Linux-aarch64.zip", "", ""},
      {"sd-a/b-bin-Linux-Ubuntu-24.04-x86_64.zip", "", ""},
      {"sd-master-abc-bin-Linux-Ubuntu-24.04-x86_64.zip.sha256", "", ""},
  };
  for (const auto& n : names) {
    EXPECT_EQ(sdAssetVariant(n.name, "x86_64"), n.onX64) << n.name;
    EXPECT_EQ(sdAssetVariant(n.name, "aarch64"), n.onArm) << n.name;
    // An unknown processor matches no archive, even a well-formed one.
    EXPECT_EQ(sdAssetVariant(n.name, ""), "") << n.name;
  }
}

TEST_F(ImageInstall, TheBuildIsTakenForThisProcessorOrNothingIsDownloaded) {
  constexpr const char* kArmZip = "sd-master-abc1234-bin-Linux-Ubuntu-24.04-aarch64.zip";
  setProcessorArchForTest("aarch64");
  // Undoes the processor override in its destructor, because a failing ASSERT leaves the test
  // early and would pass the override on to the tests after it.
  struct Restore {
    ~Restore() { setProcessorArchForTest(""); }
  } restore;
  layModels("flash-plus");
  // The project's listings carry x86_64 Linux builds only: no build, no pinned one, no download.
  serveRelease(buildZip(home(), fileBytes(fakeSd())));
  EXPECT_EQ(findSDAsset(Context(), "cpu").url, "");
  EXPECT_EQ(pinnedSDAsset("vulkan").url, "");
  auto r = installImages(Context(), "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The image engine isn't available for this processor");
  // Asking for the listing is allowed; a request below the download path is not.
  for (const FakeRequest& q : release_.fake.requests()) {
    EXPECT_FALSE(q.path.starts_with(kDownloads)) << q.path;
  }
  EXPECT_FALSE(imgInstalled().second);
  // The failure stays readable in the status map after the call has returned.
  EXPECT_EQ(imgStatus()["error"], r.error().message());

  // A release with an arm64 build gives that one.
  const std::string zip = buildZip(home(), fileBytes(fakeSd()));
  release_.put("master-1", kArmZip, zip);
  // The x86_64 archive comes first, so taking the first entry without looking at the processor
  // would fail here.
  const Json assets = Json::array(
      {release_.asset("master-1", kCpuZip, 5),
       release_.asset("master-1", kArmZip, static_cast<int64_t>(zip.size()))});
  release_.setListing(
      FakeReply::json(200, Json::array({{{"tag_name", "master-1"}, {"assets", assets}}})));
  ASSERT_TRUE(installImages(Context(), "", false));
  EXPECT_EQ(release_.downloadsOf(kCpuZip), 0);
  // The engine folder is the archive name without its last extension: stem() drops ".zip" and
  // keeps the dot in "24.04".
  EXPECT_EQ(imgInstalled().first.server,
            imgDir({"engine", fs::path(kArmZip).stem().string(), "sd-server"}));
}

TEST_F(ImageInstall, InstallFetchesTheBuildWritesTheMarkerAndReportsReady) {
  layModels("flash-plus");
  serveRelease(buildZip(home(), fileBytes(fakeSd())));
  ASSERT_TRUE(installImages(Context(), "", false));
  auto [m, installed] = imgInstalled();
  EXPECT_TRUE(installed);
  EXPECT_EQ(m.tier, "flash-plus");
  EXPECT_EQ(m.variant, "cpu");
  EXPECT_FALSE(m.chosen);
  // Server and command-line tool both land in the folder named after the archive, and the marker
  // holds their full paths.
  const std::string folder = imgDir({"engine", fs::path(kCpuZip).stem().string()});
  EXPECT_EQ(m.server, folder + "/sd-server");
  EXPECT_EQ(m.cli, folder + "/sd-cli");
  // The downloaded zip is removed once it is unpacked.
  EXPECT_FALSE(fs::exists(imgDir({kCpuZip})));
  const Json st = imgStatus();
  EXPECT_EQ(st["status"], "ready");
  EXPECT_EQ(st["tier_name"], "Fast HD (no graphics card, 16 GB+)");
  EXPECT_EQ(st["installing"], false);
  // The model files already have their full sizes, so nothing is left to download for the
  // recommended tier.
  EXPECT_EQ(st["download_gb"], "0.0");
  // Counts the members listed at imgStatus() in the header. A new member needs this number
  // changed, and the one in the route test too.
  EXPECT_EQ(st.size(), 15u);
  const auto log = progressLog();
  ASSERT_GE(log.size(), 2u);
  // Compares line ends, so whatever the progress log puts in front of a message doesn't matter.
  EXPECT_TRUE(log.front().ends_with("Finding the image engine (stable-diffusion.cpp, cpu)…"));
  EXPECT_TRUE(log.back().ends_with(
      "Image generation is ready (FLUX.2 klein 4B, Fast HD (no graphics card, 16 GB+))."));
  // A second install finds the build in place and downloads nothing more.
  const int before = release_.downloadsOf(kCpuZip);
  // The tier is the same but `chosen` is now true: the marker is written anew although the build
  // is reused.
  ASSERT_TRUE(installImages(Context(), "flash-plus", true));
  EXPECT_EQ(release_.downloadsOf(kCpuZip), before);
  EXPECT_TRUE(readImgMarker().first.chosen);
}

TEST_F(ImageInstall, AChatAskingForPicturesBeforeTheFirstInstallContinuesAfterIt) {
  initSettings();
  ImagesPace pace = imagesPace();
  // Shortens the wait between two looks at whether the install has ended, which decides how soon
  // the chat goes on.
  pace.resumeTick = 10ms;
  setImagesPaceForTest(pace);
  layModels("flash-plus");
  serveRelease(buildZip(home(), fileBytes(fakeSd())));
  std::mutex mu;
  std::vector<std::string> asked;
  // Replaces the work of a turn with a note of the last message, so no language model is needed.
  // It may run on another thread, hence the lock.
  setTurnBodyForTest([&](Turn&, Chat& chat, const std::string&) {
    std::lock_guard lock(mu);
    asked.push_back(chat.messages.back().content);
  });
  TurnReply made = runTurnSync(Context(), ChatRequest{.text = "design three shirts"});
  ASSERT_FALSE(made.chatID.empty());
  // Subscribed before the install starts, so the toast sent at its end can't be missed.
  auto events = eventHub().subscribe();
  // What the picture tools do when the engine is missing (images/print/image_tools.h).
  ASSERT_TRUE(startImageInstall("", false));
  // Registered after startImageInstall has returned, when the install slot is already taken and
  // there is something to wait for.
  resumeWhenImagesReady(made.chatID,
                        "Make the images you planned now (call generate_image again), then "
                        "finish the work and summarize briefly.");
  const std::string note = imageInstallNote();
  EXPECT_TRUE(note.starts_with("The image engine is downloading for the first time (")) << note;
  // The install's status events come every 10 ms: the queue is read while waiting.
  bool toast = false;
  // Empties the queue without blocking. `toast` stays true once set, however many status events
  // follow.
  auto readEvents = [&] {
    while (auto ev = events->tryRecv())
      toast = toast || parseJSON((*ev)->json())->at("kind") == "toast";
  };
  // The count of waiting chats falls to 0 once the chat has been taken up again; the queue is
  // emptied before each look at it.
  ASSERT_TRUE(waitUntil([&] { readEvents(); return resumeWaitersForTest() == 0; }, 30s));
  // A toast sent between the last emptying and the count reaching 0 is still in the queue, so it
  // is read once more.
  readEvents();
  eventHub().unsubscribe(events);
  EXPECT_TRUE(toast);
  // The turn body refers to `mu` and `asked` in this function and has to be removed before they go
  // away.
  setTurnBodyForTest(nullptr);
  EXPECT_TRUE(imgInstalled().second);
  {
    std::lock_guard lock(mu);
    // The first message is the user's own, the second the automatic one; a third would mean that
    // the chat was continued twice.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "✅ (Automatic) The image engine finished installing. Make the images you "
                        "planned now (call generate_image again), then finish the work and "
                        "summarize briefly.");
  }
}

// An install that fails at its build must not touch what is already there: the marker is compared
// byte for byte and the status stays "ready" with the error beside it.
TEST_F(ImageInstall, BadBuildsFailAndLeaveTheOldMarker) {
  layModels("flash-plus");
  const std::string old = installOld("lite");
  struct Case {
    const char* what;
    std::string zip;
    std::string digest;
    const char* error;  // the start of the error
  };
  const std::string good = buildZip(home());
  // The digest has the length of a SHA-256 but can't match, the second server prints a reason and
  // exits with 1, and the third file is no archive. The empty error of the last case matches
  // whatever message comes, so just the failure is checked there.
  const Case cases[] = {
      {"digest mismatch", good, std::string(64, 'a'), "image engine failed its checksum"},
      {"server that can't run", buildZip(home(), "#!/bin/sh\necho 'GLIBC_2.38 not found'\nexit 1\n"),
       "", "the image engine doesn't run on this PC: GLIBC_2.38 not found"},
      {"not a zip", "plain text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serveRelease(c.zip, c.digest);
    auto r = installImages(Context(), "flash-plus", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(readText(imgDir({"installed.json"})), old);
    const Json st = imgStatus();
    EXPECT_EQ(st["status"], "ready");  // the installed engine keeps drawing
    EXPECT_EQ(st["error"], r.error().message());
    EXPECT_EQ(st["installing"], false);
    EXPECT_FALSE(fs::exists(imgDir({kCpuZip})));
  }
}

TEST_F(ImageInstall, ArchiveWithoutAServerIsAnError) {
  const std::string path = home("x.zip");
  // None of the three entries is a usable server: a folder of that name, a file whose path leads
  // out of the target folder, and an unrelated text.
  ASSERT_TRUE(writeArchive(path, ArchiveFormat::kZip,
                           {{"sd-server/", "", ArchiveItem::kDir, 0755},
                            {"../sd-server", "x", ArchiveItem::kFile, 0755},
                            {"readme.txt", "x", ArchiveItem::kFile, 0644}}));
  serveRelease(fileBytes(path));
  auto r = installImages(Context(), "flash", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the image engine download didn't contain sd-server");
  // With no earlier engine to fall back on, a failure shows as "error"; with one installed it
  // would still be "ready".
  EXPECT_EQ(imgStatus()["status"], "error");
}

// With TAVRIN_SD_URL set, an install changes the tier and `chosen` in the marker and carries the
// old server path and variant over. Not even the listing is asked for.
TEST_F(ImageInstall, OutsideServerDownloadsNothingAndKeepsThePaths) {
  installOld("lite");
  const ImgMarker before = readImgMarker().first;
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(installImages(Context(), "flash", true));
  const ImgMarker after = readImgMarker().first;
  EXPECT_EQ(after.tier, "flash");
  EXPECT_EQ(after.server, before.server);
  EXPECT_EQ(after.variant, before.variant);
  EXPECT_TRUE(after.chosen);
  EXPECT_EQ(imgStatus()["status"], "ready");
  EXPECT_TRUE(release_.fake.requests().empty());
}

TEST_F(ImageInstall, OneInstallAtATime) {
  // Takes the install slot by hand, so the refusal can be tested without a second task and its
  // timing.
  imageEngine().locked([](ImgState& s) { s.install = true; });
  auto r = installImages(Context(), "flash", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "already installing");
  EXPECT_FALSE(fs::exists(imgDir({"installed.json"})));
}

TEST_F(ImageInstall, UnreadableOrBrokenMarker) {
  layModels("flash-plus");
  serveRelease(buildZip(home()));
  // One that can't be read is never written over.
  fs::create_directories(imgDir({"installed.json"}));
  auto r = installImages(Context(), "", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(imgDir({"installed.json"})));
  // Removes the folder that stood in for the unreadable marker, to make room for a file at the
  // same path.
  fs::remove(imgDir({"installed.json"}));
  // One that doesn't parse is kept aside first.
  writeText(imgDir({"installed.json"}), "{not json");
  // A marker that can be read but not parsed doesn't stop the install: its text moves to a file
  // starting with "installed.json.broken-" and a new marker is written.
  ASSERT_TRUE(installImages(Context(), "", false));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(imgDir())) {
    if (e.path().filename().string().starts_with("installed.json.broken-")) {
      ++kept;
      EXPECT_EQ(readText(e.path().string()), "{not json");
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_TRUE(imgInstalled().second);
}

// No case has a graphics card. "lite" and "mini" are offered the upgrade; an installed "flash"
// isn't, although 16 GB recommends "flash-plus", and neither is "flash-plus" on a PC with 8 GB.
TEST_F(ImageInstall, UpgradeFlagByTierAndHardware) {
  struct Case {
    const char* installed;  // nullptr: nothing
    int64_t ramMB;
    bool upgrade;
  };
  const Case cases[] = {
      {"lite", 16 * 1024, true}, {"mini", 8 * 1024, true}, {"flash", 16 * 1024, false},
      {nullptr, 16 * 1024, false}, {"flash-plus", 8 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed ? c.installed : "none");
    // Removed first because the case without an installed tier writes no marker and would
    // otherwise see the previous one.
    fs::remove(imgDir({"installed.json"}));
    if (c.installed) installOld(c.installed);
    tree_.probe(c.ramMB, {});
    EXPECT_EQ(imgStatus()["upgrade"], c.upgrade);
  }
  // The tier list shows mini only while it is installed.
  auto ids = [] {
    std::vector<std::string> out;
    // Kept in a variable because the loop below holds a reference into it; looping straight over
    // imgStatus()["tiers"] would, before C++23, read a map that is already destroyed.
    const Json st = imgStatus();
    for (const Json& t : st["tiers"]) out.push_back(t["id"].get<std::string>());
    return out;
  };
  installOld("mini");
  EXPECT_EQ(ids(), (std::vector<std::string>{"pro", "standard", "lite", "flash-plus", "flash",
                                             "mini"}));
  fs::remove(imgDir({"installed.json"}));
  EXPECT_EQ(ids().size(), 5u);
}

// A tier the user picked is left alone without a single request, even where the hardware speaks
// for another. The same tier without that mark is moved, and the marker can be read as soon as
// imageAutoUpgrade returns.
TEST_F(ImageInstall, UpgradeLeavesAChosenTierAlone) {
  const std::string chosen = installOld("lite", true);
  imageAutoUpgrade();
  EXPECT_EQ(readText(imgDir({"installed.json"})), chosen);
  EXPECT_TRUE(release_.fake.requests().empty());
  // Not chosen: moved to the CPU tier.
  layModels("flash-plus");
  serveRelease(buildZip(home()));
  installOld("lite", false);
  imageAutoUpgrade();
  EXPECT_EQ(readImgMarker().first.tier, "flash-plus");
}

// No install runs: the slot, its tier and the progress are set by hand. With no total known the
// text is "starting"; 1 of 4 gives "25% of the current file".
TEST_F(ImageInstall, UpgradeInProgressReportsTheCurrentFile) {
  installOld("lite");
  EXPECT_EQ(imageUpgradeInProgress(), (std::pair<bool, std::string>{false, ""}));
  imageEngine().locked([](ImgState& s) {
    s.install = true;
    s.installTier = "flash-plus";
  });
  EXPECT_EQ(imageUpgradeInProgress(), (std::pair<bool, std::string>{true, "starting"}));
  imageEngine().progress().set([](ProgressState& p) {
    p.done = 1;
    p.total = 4;
  });
  EXPECT_EQ(imageUpgradeInProgress(),
            (std::pair<bool, std::string>{true, "25% of the current file"}));
  // A move from "lite" to "standard" is an install but no change to a CPU tier, so it isn't
  // reported as an upgrade.
  imageEngine().locked([](ImgState& s) { s.installTier = "standard"; });
  EXPECT_FALSE(imageUpgradeInProgress().first);
}

// ---- the route

class ImageRoutes : public ImageInstall {};

// A body that doesn't parse, isn't an object or names no known action answers 200 with the plain
// status and starts nothing. Member names match in any case, but the value "INSTALL" isn't
// "install".
TEST_F(ImageRoutes, BodiesActionsAndTheGuard) {
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:9", 1);  // an install writes only the marker
  RouteServer server([](RouteGroup& g) { imageRoutes(g); });
  auto get = server.call("GET", "/api/images-engine");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(parseJSON(get.body)->size(), 15u);
  for (const char* body : {"not json", R"({"Action":5})", R"({"Action":"INSTALL"})", "[1]"}) {
    SCOPED_TRACE(body);
    auto r = server.call("POST", "/api/images-engine", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ((*parseJSON(r.body))["installing"], false);
  }
  EXPECT_FALSE(fs::exists(imgDir({"installed.json"})));
  // A well-formed install request with an Origin from another site is turned away with 403.
  auto foreign = server.call("POST", "/api/images-engine", R"({"Action":"install"})",
                             "Origin: http://evil.example\r\n");
  EXPECT_EQ(foreign.status, 403);
  // Members match in any case; the answer already shows the install.
  imageEngine().locked([](ImgState& s) { s.tidying = false; });
  // The tier is unknown, so the recommended one for 16 GB is installed; the text doesn't end up in
  // the marker.
  auto r = server.call("POST", "/api/images-engine", R"({"action":"install","tier":"../../x"})");
  ASSERT_EQ(r.status, 200);
  const Json st = *parseJSON(r.body);
  // The install runs in the background and only writes a marker here, so it may already be over
  // when the answer is built. Either state is right.
  EXPECT_TRUE(st["installing"] == true || st["tier"] == "flash-plus");
  ASSERT_TRUE(waitUntil([] { return !imageEngine().installing(); }, 10s));
  EXPECT_EQ(readImgMarker().first.tier, "flash-plus");  // the recommended one
  auto unload = server.call("POST", "/api/images-engine", R"({"Action":"unload"})");
  EXPECT_EQ(unload.status, 200);
}

// ---- housekeeping

class ImageHousekeeping : public ImageInstall {};

TEST_F(ImageHousekeeping, KeepsTheInstalledAndRecommendedFilesOnly) {
  // One MB below 15 × 1024 = 15360; the 16384 MB of SetUp would recommend "flash-plus", the
  // installed tier, and leave one set of files to keep instead of two.
  tree_.probe(15359, {});  // recommends flash
  const std::string server = imgDir({"engine", "sd-new", "sd-server"});
  fs::create_directories(fs::path(server).parent_path());
  writeText(server, "#!/bin/sh\n");
  fs::permissions(server, fs::perms(0755));
  writeText(imgDir({"installed.json"}),
            toJSON(Json(ImgMarker{.tier = "flash-plus", .server = server, .variant = "cpu"})));
  fs::create_directories(imgDir({"models"}));
  // The 4 bytes are far from a real model's size: housekeeping decides by file name, so a kept
  // file needn't be complete.
  auto plant = [&](const std::string& name) { writeText(imgDir({"models", name}), "1234"); };
  const std::vector<std::string> kept = {"flux-2-klein-4b-Q4_0.gguf", "Qwen3-4B-Q4_K_M.gguf",
                                         "Qwen3-4B-Q3_K_S.gguf",
                                         "full_encoder_small_decoder.safetensors"};
  // Besides whole models of other tiers this has an unfinished download and its side file, which
  // must go with the model they belong to.
  const std::vector<std::string> gone = {"z_image_turbo-Q8_0.gguf", "z_image_turbo-Q3_K.gguf.part",
                                         "z_image_turbo-Q3_K.gguf.part.json", "ae.safetensors",
                                         "Qwen3-4B-Instruct-2507-Q3_K_S.gguf"};
  for (const auto& n : kept) plant(n);
  for (const auto& n : gone) plant(n);
  for (const char* d : {"bin", "bin-cpu", "engine/sd-old"}) {
    fs::create_directories(imgDir({d}));
    writeText(imgDir({d, "sd-server"}), "x");
  }
  // A link whose target lies outside: the link goes, the target stays.
  const std::string target = outside("precious");
  fs::create_directories(target);
  writeText(target + "/f", "keep");
  fs::create_directory_symlink(target, imgDir({"engine", "linked"}));
  fs::create_symlink(target + "/f", imgDir({"models", "z_image_turbo-Q4_K.gguf"}));
  const std::string other = outside("other-file");
  writeText(other, "keep");

  cleanupImageFiles();
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(imgDir({"models", n}))) << n;
  for (const auto& n : gone) EXPECT_FALSE(fs::exists(imgDir({"models", n}))) << n;
  // symlink_status looks at the link itself. A plain exists() follows it and would also be false
  // for a link left behind with its target deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(imgDir({"models", "z_image_turbo-Q4_K.gguf"}))));
  EXPECT_FALSE(fs::exists(imgDir({"bin"})));
  EXPECT_FALSE(fs::exists(imgDir({"bin-cpu"})));
  EXPECT_FALSE(fs::exists(imgDir({"engine", "sd-old"})));
  EXPECT_FALSE(fs::exists(fs::symlink_status(imgDir({"engine", "linked"}))));
  EXPECT_TRUE(fs::exists(server));
  EXPECT_EQ(readText(target + "/f"), "keep");
  // The mark that housekeeping is running must be off again when the call returns.
  EXPECT_FALSE(imageEngine().locked([](ImgState& s) { return s.tidying; }));

  // The marker pointing into bin-cpu keeps that folder.
  fs::create_directories(imgDir({"bin-cpu"}));
  const std::string old = imgDir({"bin-cpu", "sd-server"});
  writeText(old, "#!/bin/sh\n");
  fs::permissions(old, fs::perms(0755));
  writeText(imgDir({"installed.json"}),
            toJSON(Json(ImgMarker{.tier = "flash-plus", .server = old})));
  cleanupImageFiles();
  EXPECT_TRUE(fs::exists(old));
  // The marker decides which engine stays: the folder kept by the first run goes as soon as the
  // marker points elsewhere.
  EXPECT_FALSE(fs::exists(server));
}

// While an install or a drawing holds the engine, housekeeping deletes nothing. The last part runs
// it on an idle engine, which shows that the file was really due to go.
TEST_F(ImageHousekeeping, WaitsWhileAnInstallOrADrawingRuns) {
  installOld("flash-plus");
  fs::create_directories(imgDir({"models"}));
  writeText(imgDir({"models", "ae.safetensors.part"}), "x");
  // The unary plus turns the two lambdas into plain function pointers; without it they have
  // different types and can't share one braced list.
  for (auto busy : {+[](ImgState& s) { s.install = true; }, +[](ImgState& s) { s.busy = 1; }}) {
    // Clears the mark of the previous round, so the drawing is tested without the install still
    // set.
    resetEngine();
    imageEngine().locked(busy);
    cleanupImageFiles();
    EXPECT_TRUE(fs::exists(imgDir({"models", "ae.safetensors.part"})));
  }
  resetEngine();
  cleanupImageFiles();
  EXPECT_FALSE(fs::exists(imgDir({"models", "ae.safetensors.part"})));
}

}  // namespace
}  // namespace tavrin
