#include "runtime/install/engine_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "fetch/download.h"
#include "platform/run_with_timeout.h"
#include "platform/tcp_socket.h"
#include "runtime/install/engine_release.h"
#include "store/data_dir.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/fakehttp.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "/api" and "/dl" prefixes match the two base URLs that SetUp puts in the environment, so one
// fake host can answer both the listing and the downloads.
constexpr const char* kListingPath = "/api/repos/ggml-org/llama.cpp/releases";
constexpr const char* kPinnedDir = "/dl/ggml-org/llama.cpp/releases/download/b11582/";

std::string readAll(const std::string& path) { return readText(path); }

// The real model server: TAVRIN_TEST_LLAMA_SERVER, else what scripts/llama-server prints (it builds
// the binary once and caches it outside the work tree).
std::string realLlamaServer() {
  if (const char* p = std::getenv("TAVRIN_TEST_LLAMA_SERVER"); p && *p) return p;
  fs::path script = fs::path(TAVRIN_TEST_SOURCE_DIR) / "scripts" / "llama-server";
  SpawnOptions cmd{.argv = {script.string()}};
  cmd.mergeOutput = false;  // progress goes to standard error; the path is on standard output
  // The limit is an hour because the script's first run may have to build the server.
  CommandOutput out = runWithTimeout(cmd, 3600);
  std::string path = out.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // Keeps the last line alone, so earlier output of the script does no harm:
  // "note\n/x/llama-server\n" loses its final newline above and gives "/x/llama-server" here.
  if (auto nl = path.rfind('\n'); nl != std::string::npos) path = path.substr(nl + 1);
  return path;
}

// An archive holding the real server in build/bin/ with stand-in libraries, made once per process
// and format, only by the tests that need it (it takes a few seconds).
struct RealArchive {
  // Shared rather than copied: the route handler made by serve keeps a reference to the same
  // bytes, which matters for an archive as large as the real server.
  std::shared_ptr<const std::string> bytes;
  std::string sha256;
};

// The checks here are EXPECT, since the ASSERT macros return without a value and do not compile in
// a function that returns one. The caller therefore gets an archive even after a failed check, and
// the test carries on to its own assertions.
RealArchive makeRealArchive(ArchiveFormat format) {
  RealArchive out;
  const std::string server = realLlamaServer();
  EXPECT_TRUE(fs::is_regular_file(server)) << "no llama-server: " << server;
  // The runtime library lies at the archive's root while the server sits in build/bin/, so the
  // install has to move that library beside the executable. The other library is already in place
  // and must stay there.
  std::vector<ArchiveItem> items = {
      {"build/", "", ArchiveItem::kDir},
      {"build/bin/llama-server", readAll(server), ArchiveItem::kFile, 0755},
      // The real binary links llama statically; stand-in libraries exercise the library rules.
      {"build/bin/libggml-stub.so.0", "lib", ArchiveItem::kFile, 0755},
      {"libruntime-stub.so.1", "runtime", ArchiveItem::kFile, 0755},
      {"build/bin/LICENSE", "MIT"},
  };
  // The random suffix keeps test processes that run side by side from writing the same file.
  auto tmp = fs::temp_directory_path() /
             ("tavrin-engine-archive-" + std::to_string(std::random_device()()));
  EXPECT_TRUE(writeArchive(tmp.string(), format, items, /*fast=*/true));
  out.bytes = std::make_shared<const std::string>(readAll(tmp.string()));
  auto sum = sha256File(Context(), tmp.string(), nullptr);
  EXPECT_TRUE(sum.has_value());
  // When hashing fails the digest stays empty, and cpuAsset then leaves the field out of the
  // listing.
  if (sum) out.sha256 = *sum;
  fs::remove(tmp);
  return out;
}

// A server build packed as the release packs it: a top folder holding a shared library behind its
// SONAME link and the server linked against it with an $ORIGIN run path, compiled here with the
// system's C compiler. The server answers "--version" and "--help" through the library, so it runs
// only when the link is in place. Built once per process; empty when the compiler fails.
struct SharedBuild {
  std::string lib;     // the versioned library's bytes
  std::string server;  // the executable's bytes
};

const SharedBuild& sharedBuild() {
  static const SharedBuild build = [] {
    SharedBuild b;
    auto dir = fs::temp_directory_path() /
               ("tavrin-shared-build-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    writeText((dir / "lib.c").string(),
              "const char* stubVersion(void) { return \"version: 7001 (stub)\"; }\n");
    writeText((dir / "main.c").string(),
              "#include <stdio.h>\n#include <string.h>\n"
              "const char* stubVersion(void);\n"
              "int main(int argc, char** argv) {\n"
              "  if (argc > 1 && strcmp(argv[1], \"--version\") == 0) {\n"
              "    puts(stubVersion());\n    return 0;\n  }\n"
              "  printf(\"%s\\n--port PORT\\n\", stubVersion());\n  return 0;\n}\n");
    const std::string d = dir.string();
    // The file is named libtavrinstub.so.0.1.0 but its SONAME is libtavrinstub.so.0. The linker
    // records the SONAME in the executable, so at run time the loader looks for a name that exists
    // only if the archive's link was unpacked.
    CommandOutput lib = runWithTimeout(
        SpawnOptions{.argv = {"cc", "-shared", "-fPIC", "-Wl,-soname,libtavrinstub.so.0", "-o",
                              d + "/libtavrinstub.so.0.1.0", d + "/lib.c"}},
        120);
    EXPECT_FALSE(lib.error) << lib.output;
    // The "-l:" form links against that exact file name, so no unversioned link is needed at build
    // time. The $ORIGIN run path makes the loader search the executable's own folder, which still
    // holds after the install renames the staging folder.
    CommandOutput exe = runWithTimeout(
        SpawnOptions{.argv = {"cc", "-o", d + "/llama-server", d + "/main.c", "-L" + d,
                              "-l:libtavrinstub.so.0.1.0", "-Wl,-rpath,$ORIGIN"}},
        120);
    EXPECT_FALSE(exe.error) << exe.output;
    // Both strings are filled or neither is, so the tests can check `server` alone to learn
    // whether the compiler worked.
    if (!lib.error && !exe.error) {
      b.lib = readAll(d + "/libtavrinstub.so.0.1.0");
      b.server = readAll(d + "/llama-server");
    }
    fs::remove_all(dir);
    return b;
  }();
  return build;
}

// The release's layout of sharedBuild under `top`; `withLinks` false leaves the SONAME link out.
// The links come first, as an archiver may store them.
std::vector<ArchiveItem> releaseItems(const std::string& top, bool withLinks = true) {
  const SharedBuild& b = sharedBuild();
  std::vector<ArchiveItem> items;
  if (withLinks) {
    // The second link points to the first, and both come before the library they lead to and
    // before the entry of the folder they lie in. Unpacking therefore cannot count on a target or
    // a parent folder being there already.
    items.push_back({top + "/libtavrinstub.so.0", "libtavrinstub.so.0.1.0", ArchiveItem::kSymlink});
    items.push_back({top + "/libtavrinstub.so", "libtavrinstub.so.0", ArchiveItem::kSymlink});
  }
  items.push_back({top + "/", "", ArchiveItem::kDir});
  items.push_back({top + "/llama-server", b.server, ArchiveItem::kFile, 0755});
  items.push_back({top + "/libtavrinstub.so.0.1.0", b.lib, ArchiveItem::kFile, 0755});
  items.push_back({top + "/LICENSE", "MIT"});
  return items;
}

// Gives a test its own home folder and fake host. The base-class set-up runs first and its
// tear-down last, so the home folder outlives the host that serves the test.
class EngineInstall : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // The host has to be running before the variables below are set, because they are built from
    // its base URL. A failed ASSERT in SetUp makes the test body be skipped.
    ASSERT_TRUE(fake_.start().has_value());
    ::setenv("TAVRIN_GITHUB_API_BASE", (fake_.baseURL() + "/api").c_str(), 1);
    ::setenv("TAVRIN_GITHUB_DL_BASE", (fake_.baseURL() + "/dl").c_str(), 1);
    ::unsetenv("TAVRIN_ENGINE_BIN");
  }
  // The variables belong to the whole process, so they are cleared after a test. A
  // TAVRIN_ENGINE_BIN left behind would make later installs return that path without downloading
  // anything.
  void TearDown() override {
    fake_.stop();
    ::unsetenv("TAVRIN_GITHUB_API_BASE");
    ::unsetenv("TAVRIN_GITHUB_DL_BASE");
    ::unsetenv("TAVRIN_ENGINE_BIN");
    HomeTest::TearDown();
  }

  std::string url(const std::string& path) const { return fake_.baseURL() + path; }

  // The handler captures the shared pointer by value, so the bytes live as long as the route and
  // the caller may drop its own reference.
  void serve(const std::string& path, std::shared_ptr<const std::string> bytes) {
    fake_.route("*", path, [bytes](const FakeRequest&) {
      return FakeReply::text(200, *bytes, "application/octet-stream");
    });
  }
  void serve(const std::string& path, std::string bytes) {
    serve(path, std::make_shared<const std::string>(std::move(bytes)));
  }
  // Registers a lasting route, whereas listingWith queues a single reply. Use this one when the
  // number of listing requests does not matter to the test.
  void listing(const Json& releases) {
    fake_.route("GET", kListingPath,
                [releases](const FakeRequest&) { return FakeReply::json(200, releases); });
  }
  Json cpuAsset(const std::string& name, int64_t size, const std::string& digest = "",
                const std::string& dir = "/files/") const {
    Json a = {{"name", name}, {"size", size}, {"browser_download_url", url(dir + name)}};
    // Without a digest the field is absent, as opposed to present and empty, so the download has
    // nothing to compare with. The wrong-digest case further down passes one that cannot match.
    if (!digest.empty()) a["digest"] = "sha256:" + digest;
    return a;
  }
  // The next listing answer holds one release, b7001, with the given build archive (served from a
  // folder of its own, since routes cannot be taken back).
  void listingWith(const std::string& name, const std::string& bytes,
                   const std::string& digest = "") {
    // The first call serves from "/files/1/" and the second from "/files/2/", so a loop can offer
    // different bytes under the same archive name in each round.
    std::string dir = "/files/" + std::to_string(++served_) + "/";
    Json rel = {{"tag_name", "b7001"},
                {"draft", false},
                {"assets", {cpuAsset(name, static_cast<int64_t>(bytes.size()), digest, dir)}}};
    fake_.enqueue("GET", kListingPath, FakeReply::json(200, Json::array({rel})));
    serve(dir + name, bytes);
  }

  // Without `force` an installed build is returned before any request is made. Tests that start
  // from fakeOldBuild pass true, as otherwise the update under test would not run.
  Result<std::string> install(const std::string& variant, bool force = false) {
    return installEngineBuild(Context(), variant, progress_, force);
  }

  // A previous build of "cpu": a stand-in executable and its marker.
  std::string fakeOldBuild() {
    // The "old" folder is part of the build's layout and has nothing to do with the "cpu.old"
    // folder that a swap uses.
    std::string exe = home("engine/cpu/old/llama-server");
    writeText(exe, "#!/bin/sh\necho old\n");
    fs::permissions(exe, fs::perms(0755));
    // The marker stores the executable's full path under engine/cpu. If the folder is renamed to
    // cpu.old, that path points nowhere until the folder is renamed back, which the crash test
    // relies on.
    writeText(home("engine/cpu/tavrin-engine.json"),
              toJSONIndent(Json{{"variant", "cpu"}, {"tag", "b5000"}, {"exe", exe}}));
    return exe;
  }
  // Maps each path to its contents, so comparing two snapshots shows files added, removed or
  // changed. Whatever is not a regular file is recorded as "<dir>", and permissions are not
  // compared.
  std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      out[e.path().string()] = e.is_regular_file() ? readText(e.path().string()) : "<dir>";
    }
    return out;
  }
  // Compares the end of the line, so whatever a log line carries before the text does not matter.
  bool hasLogLine(const std::string& text) {
    for (const auto& l : progress_.get().log) {
      if (l.ends_with(text)) return true;
    }
    return false;
  }
  // Gives entries such as "GET /dl/...", joining method and path; query parameters have to be
  // checked on the request itself.
  std::vector<std::string> requestedPaths() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  FakeHttp fake_;
  Progress progress_;
  int served_ = 0;
};

TEST_F(EngineInstall, InstallsTheFirstQualifyingRelease) {
  const RealArchive arc = makeRealArchive(ArchiveFormat::kZip);
  const std::string name = "llama-b7001-bin-ubuntu-x64.zip";
  // The list runs from newest to oldest. b7003 has the right file but is a draft, b7002 has only a
  // Windows build, b7001 qualifies, and b7000 would qualify too but comes later. Only b7001's file
  // is served, so choosing another release would fail at the download.
  listing(Json::array({
      {{"tag_name", "b7003"},
       {"draft", true},
       {"assets", {cpuAsset("llama-b7003-bin-ubuntu-x64.zip", 5)}}},
      {{"tag_name", "b7002"},
       {"draft", false},
       {"assets", {cpuAsset("llama-b7002-bin-win-cpu-x64.zip", 5)}}},
      {{"tag_name", "b7001"},
       {"draft", false},
       {"assets", {cpuAsset(name, static_cast<int64_t>(arc.bytes->size()), arc.sha256)}}},
      {{"tag_name", "b7000"},
       {"draft", false},
       {"assets", {cpuAsset("llama-b7000-bin-ubuntu-x64.zip", 5)}}},
  }));
  serve("/files/" + name, arc.bytes);

  auto exe = install("cpu");
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  // The server was run from engine/cpu.new before the swap, yet the returned path and the marker
  // must name its place under engine/cpu.
  const std::string want = home("engine/cpu/build/bin/llama-server");
  EXPECT_EQ(*exe, want);
  EXPECT_EQ(readText(home("engine/cpu/tavrin-engine.json")),
            toJSONIndent(Json{{"variant", "cpu"}, {"tag", "b7001"}, {"exe", want}}));
  // The executable runs.
  CommandOutput help = runWithTimeout(SpawnOptions{.argv = {*exe, "--help"}}, 30);
  EXPECT_NE(help.output.find("--port"), std::string::npos);
  // Libraries from the archive's root end up beside the executable.
  EXPECT_TRUE(fs::is_regular_file(home("engine/cpu/build/bin/libruntime-stub.so.1")));
  EXPECT_FALSE(fs::exists(home("engine/cpu/libruntime-stub.so.1")));
  EXPECT_TRUE(fs::is_regular_file(home("engine/cpu/build/bin/libggml-stub.so.0")));
  // A finished install leaves nothing behind: the archives are dropped after the swap, staging has
  // become the target, and no old folder remains aside.
  EXPECT_TRUE(fs::is_empty(home("engine/_downloads")));
  EXPECT_FALSE(fs::exists(home("engine/cpu.new")));
  EXPECT_FALSE(fs::exists(home("engine/cpu.old")));

  // From here on the answers come from the marker on disk, with the tag "b7001" read as 7001.
  EXPECT_EQ(installedEngine("cpu"), want);
  EXPECT_EQ(engineBuildNum("cpu"), 7001);
  EXPECT_TRUE(listDevices(*exe).empty());  // this machine's build has no graphics backend
  EXPECT_TRUE(hasLogLine("Finding the latest Tavrin Engine build (CPU)…"));
  EXPECT_TRUE(hasLogLine("Downloading " + name));
  EXPECT_TRUE(hasLogLine("Tavrin Engine ready: b7001 (CPU)"));

  auto reqs = fake_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, kListingPath);
  EXPECT_EQ(reqs[0].param("per_page"), "25");
  EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("Tavrin/") + TAVRIN_VERSION);

  // Installed: no network use without force.
  size_t before = fake_.requestCount();
  auto again = installEngine(Context(), "cpu", progress_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, want);
  EXPECT_EQ(fake_.requestCount(), before);
}

TEST_F(EngineInstall, ABuildPackedLikeTheReleaseRuns) {
  ASSERT_FALSE(sharedBuild().server.empty());
  for (auto format : {ArchiveFormat::kTarGz, ArchiveFormat::kZip}) {
    const bool zip = format == ArchiveFormat::kZip;
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    // Clears the tar.gz round's build, so the zip round cannot pass thanks to a link or library
    // unpacked earlier.
    fs::remove_all(home("engine"));
    std::string arc = outside(zip ? "rel.zip" : "rel.tar.gz");
    ASSERT_TRUE(writeArchive(arc, format, releaseItems("llama-b7001")));
    listingWith(zip ? "llama-b7001-bin-ubuntu-x64.zip" : "llama-b7001-bin-ubuntu-x64.tar.gz",
                readText(arc));

    // The installer itself runs "--version" in staging, so a link lost in unpacking would already
    // fail this call.
    auto exe = install("cpu", /*force=*/true);
    ASSERT_TRUE(exe.has_value()) << exe.error().message();
    EXPECT_EQ(*exe, home("engine/cpu/llama-b7001/llama-server"));
    CommandOutput version = runWithTimeout(SpawnOptions{.argv = {*exe, "--version"}}, 30);
    EXPECT_FALSE(version.error) << version.output;
    EXPECT_EQ(version.output, "version: 7001 (stub)\n");
    // The link must still be a link with its relative target. An absolute target would name the
    // staging folder, which is gone once it has been renamed into place.
    EXPECT_EQ(fs::read_symlink(home("engine/cpu/llama-b7001/libtavrinstub.so.0")),
              "libtavrinstub.so.0.1.0");
    EXPECT_TRUE(hasLogLine("Tavrin Engine ready: b7001 (CPU)"));
  }
}

TEST_F(EngineInstall, ABuildThatDoesNotRunIsRefused) {
  ASSERT_FALSE(sharedBuild().server.empty());
  // Three ways to fail the "--version" run. Without the link the loader names the library it
  // cannot find; the script prints a line and exits with 132, and that line is quoted in the
  // error; the last file has an ELF signature but no program behind it. Its message is left open,
  // since an empty `said` is found in any text.
  struct Case {
    const char* label;
    std::vector<ArchiveItem> items;
    const char* said;  // part of the error text
  } cases[] = {
      {"library link missing", releaseItems("llama-b7001", /*withLinks=*/false),
       "libtavrinstub.so.0"},
      {"exits with an error",
       {{"llama-server", "#!/bin/sh\necho 'illegal instruction' >&2\nexit 132\n",
         ArchiveItem::kFile, 0755}},
       "illegal instruction"},
      {"not a program", {{"llama-server", "\177ELF garbage", ArchiveItem::kFile, 0755}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home("engine"));
    std::string oldExe = fakeOldBuild();
    // Taken after the old build is laid down and before the archive is offered, so it holds
    // exactly what a refused update must leave.
    auto before = snapshot(home("engine/cpu"));
    std::string arc = outside("bad.tar.gz");
    ASSERT_TRUE(writeArchive(arc, ArchiveFormat::kTarGz, c.items));
    const std::string name = "llama-b7001-bin-ubuntu-x64.tar.gz";
    listingWith(name, readText(arc));

    auto exe = install("cpu", /*force=*/true);
    ASSERT_FALSE(exe.has_value());
    EXPECT_TRUE(exe.error().message().starts_with("the downloaded engine does not run: "))
        << exe.error().message();
    EXPECT_NE(exe.error().message().find(c.said), std::string::npos) << exe.error().message();
    // The run check happens in engine/cpu.new, before the swap, so the old folder must not have
    // been touched at all.
    EXPECT_EQ(snapshot(home("engine/cpu")), before);
    EXPECT_EQ(installedEngine("cpu"), oldExe);
    EXPECT_EQ(engineBuildNum("cpu"), 5000);
    EXPECT_FALSE(fs::exists(home("engine/cpu.new")));
    EXPECT_FALSE(fs::exists(home("engine/_downloads/" + name)));
  }
}

// A crash between the swap's two renames leaves the old build only as engine/<v>.old.
TEST_F(EngineInstall, BuildLeftAsideByACrashIsPutBack) {
  std::string exe = fakeOldBuild();
  // Recreates the state between the two renames of swapIn: the old build has been moved aside and
  // the new one has not yet been moved in.
  fs::rename(home("engine/cpu"), home("engine/cpu.old"));
  EXPECT_EQ(installedEngine("cpu"), exe);
  EXPECT_TRUE(fs::exists(home("engine/cpu/tavrin-engine.json")));
  EXPECT_FALSE(fs::exists(home("engine/cpu.old")));

  // The same state once more, because engineBuildNum must also restore the folder when it is the
  // first to look.
  fs::rename(home("engine/cpu"), home("engine/cpu.old"));
  EXPECT_EQ(engineBuildNum("cpu"), 5000);
  EXPECT_FALSE(fs::exists(home("engine/cpu.old")));

  // An update that finds the orphan keeps it as the build to fall back on, and a failed update
  // leaves it in place.
  fs::rename(home("engine/cpu"), home("engine/cpu.old"));
  // These 5000 bytes are not a zip, so the forced update fails while unpacking. The install puts
  // the orphan back before it downloads; this order matters because swapIn begins by deleting
  // cpu.old, which here is the last good build.
  listingWith("llama-b7001-bin-ubuntu-x64.zip", std::string(5000, 'x'));
  ASSERT_FALSE(install("cpu", /*force=*/true).has_value());
  EXPECT_EQ(installedEngine("cpu"), exe);

  // Without a marker the folder is not a build.
  fs::remove_all(home("engine"));
  writeText(home("engine/cpu.old/llama-server"), "x");
  // restoreOrphanLocked asks for a marker inside cpu.old before it renames anything, so an
  // unmarked folder stays where it is and engine/cpu does not appear.
  EXPECT_FALSE(installedEngine("cpu").has_value());
  EXPECT_FALSE(fs::exists(home("engine/cpu")));
}

TEST_F(EngineInstall, ReleaseListingIsReadWithASmallCap) {
  // Twenty-five releases shaped like the real listing fit well within the cap.
  Json uploader = {{"login", "github-actions[bot]"}, {"url", std::string(900, 'u')}};
  // 25 releases with 40 assets make 1000 assets. Their 900-byte uploader URLs come to 900,000
  // bytes and the 25 bodies of 4000 bytes to 100,000; names, links and keys carry the total past
  // 1,048,576.
  Json releases = Json::array();
  for (int r = 0; r < 25; ++r) {
    Json assets = Json::array();
    for (int a = 0; a < 40; ++a) {
      Json as = cpuAsset(
          "llama-b" + std::to_string(7000 - r) + "-bin-x" + std::to_string(a) + ".zip", 1000);
      as["uploader"] = uploader;
      assets.push_back(as);
    }
    releases.push_back({{"tag_name", "b" + std::to_string(7000 - r)},
                        {"draft", false},
                        {"body", std::string(4000, 'b')},
                        {"assets", assets}});
  }
  // Guards the test data: if the listing shrank below 1 MiB, the next check would no longer show
  // that a listing of that size is accepted.
  ASSERT_GT(toJSON(releases).size(), 1u << 20);
  fake_.enqueue("GET", kListingPath, FakeReply::json(200, releases));
  EXPECT_EQ(fetchReleases(Context(), "ggml-org/llama.cpp").size(), 25u);

  // A listing many times that size is not read.
  Json huge = Json::array({{{"tag_name", "b7001"},
                            {"draft", false},
                            {"body", std::string(9 << 20, 'b')},
                            {"assets", Json::array()}}});
  // The body alone is 9 << 20 = 9,437,184 bytes. A listing over the cap yields an empty list, the
  // same as no releases.
  fake_.enqueue("GET", kListingPath, FakeReply::json(200, huge));
  EXPECT_TRUE(fetchReleases(Context(), "ggml-org/llama.cpp").empty());
}

TEST_F(EngineInstall, PinnedReleaseWhenTheListingIsUnreachable) {
  ::setenv("TAVRIN_GITHUB_API_BASE", ("http://127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  // Only the API base was pointed at a port from freePort; the download base still leads to the
  // fake host, so the pinned archive can be fetched when the listing cannot.
  const std::string name = "llama-b11582-bin-ubuntu-x64.tar.gz";
  serve(std::string(kPinnedDir) + name, makeRealArchive(ArchiveFormat::kTarGz).bytes);
  auto exe = install("cpu");
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_EQ(*exe, home("engine/cpu/build/bin/llama-server"));
  EXPECT_EQ(engineBuildNum("cpu"), 11582);
  auto paths = requestedPaths();
  // Checks the request as well as the build number, to show that the file came from the pinned
  // release's folder.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "GET " + std::string(kPinnedDir) + name),
            paths.end());
  CommandOutput help = runWithTimeout(SpawnOptions{.argv = {*exe, "--help"}}, 30);
  EXPECT_NE(help.output.find("--port"), std::string::npos);
}

TEST_F(EngineInstall, BadListingsFallBackToThePinnedRelease) {
  // The first three replies cannot be used as a listing. The last two are valid JSON without a
  // fitting asset: one release that has just a Windows build, and no release at all. They must
  // lead to the same fallback.
  struct Case {
    const char* label;
    FakeReply reply;
  } cases[] = {
      {"server error", FakeReply::text(500, "oops")},
      {"rate limit", FakeReply::json(403, {{"message", "API rate limit exceeded"}})},
      {"not JSON", FakeReply::text(200, "<html>hello</html>", "text/html")},
      {"no release with the build",
       FakeReply::json(200, Json::array({{{"tag_name", "b1"},
                                          {"draft", false},
                                          {"assets",
                                           {{{"name", "llama-b1-bin-win-cpu-x64.zip"},
                                             {"browser_download_url", "http://x/y"}}}}}}))},
      {"empty list", FakeReply::json(200, Json::array())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Forgets the earlier rounds' requests; otherwise `asked` could be satisfied by the pinned
    // download of a previous case.
    fake_.clearRecord();
    fake_.enqueue("GET", kListingPath, c.reply);
    // The pinned file is missing on the fake host: the install fails, after asking for it.
    auto exe = install("vulkan");
    ASSERT_FALSE(exe.has_value());
    // The 404 comes from the pinned download, so seeing it in the message shows that the bad
    // listing did not itself end the install.
    EXPECT_NE(exe.error().message().find("404"), std::string::npos) << exe.error().message();
    bool asked = false;
    for (const auto& r : fake_.requests()) {
      asked |= r.path == std::string(kPinnedDir) + "llama-b11582-bin-ubuntu-vulkan-x64.tar.gz";
    }
    EXPECT_TRUE(asked);
    EXPECT_FALSE(installedEngine("vulkan").has_value());
  }
}

TEST_F(EngineInstall, CorruptArchiveKeepsThePreviousBuild) {
  std::string oldExe = fakeOldBuild();
  auto before = snapshot(home("engine/cpu"));
  const std::string name = "llama-b7001-bin-ubuntu-x64.zip";
  // No digest is given, so the download has no checksum to fail and the damage first shows when
  // the archive is unpacked.
  listingWith(name, std::string(50000, 'x'));

  auto exe = install("cpu", /*force=*/true);
  ASSERT_FALSE(exe.has_value());
  EXPECT_TRUE(exe.error().message().starts_with("unpacking " + name + ": "))
      << exe.error().message();
  // The broken archive is deleted so that a later attempt has to fetch it again and cannot trip
  // over the same bytes.
  EXPECT_FALSE(fs::exists(home("engine/_downloads/" + name)));
  EXPECT_EQ(snapshot(home("engine/cpu")), before);
  EXPECT_EQ(installedEngine("cpu"), oldExe);
  EXPECT_EQ(engineBuildNum("cpu"), 5000);
}

TEST_F(EngineInstall, FailuresLeaveThePreviousBuild) {
  // The cases stop at different steps. Without a server, or with one that is only a link,
  // unpacking is done and findServerExe comes back empty, as it skips symbolic links. With a wrong
  // digest the archive is well formed, but the download refuses it before anything is unpacked.
  struct Case {
    const char* label;
    std::vector<ArchiveItem> items;
    std::string digest;  // "" none, "archive" the right one, else as given
    const char* error;   // start of the error text
  } cases[] = {
      {"no executable",
       {{"build/bin/llama-cli", "x"}, {"README.md", "r"}},
       "",
       "llama-server not found in the engine download"},
      {"executable only as a link",
       {{"llama-server", "/bin/true", ArchiveItem::kSymlink}},
       "",
       "llama-server not found in the engine download"},
      {"wrong digest",
       {{"llama-server", "#!/bin/sh\n"}},
       std::string(64, 'a'),
       "engine: llama-b7001-bin-ubuntu-x64.zip failed its checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home("engine"));
    std::string oldExe = fakeOldBuild();
    auto before = snapshot(home("engine/cpu"));
    std::string arc = outside("x.zip");
    ASSERT_TRUE(writeArchive(arc, ArchiveFormat::kZip, c.items));
    const std::string name = "llama-b7001-bin-ubuntu-x64.zip";
    listingWith(name, readText(arc), c.digest);

    auto exe = install("cpu", /*force=*/true);
    ASSERT_FALSE(exe.has_value());
    EXPECT_TRUE(exe.error().message().starts_with(c.error)) << exe.error().message();
    EXPECT_EQ(snapshot(home("engine/cpu")), before);
    EXPECT_EQ(installedEngine("cpu"), oldExe);
    // In the first two cases installLocked drops the archive itself. In the digest case it returns
    // before noting the file in its list, so the download must have left nothing under that name.
    EXPECT_FALSE(fs::exists(home("engine/_downloads/" + name)));
  }
}

TEST_F(EngineInstall, EscapingEntriesWriteNothingOutside) {
  std::string arc = outside("evil.tar.gz");
  // Mixes plain "..", links to follow, a hard link and a link pointing outward with two harmless
  // entries and a server that exits with 0. Unwanted entries must not make the install fail, so
  // the usable server is still put in place.
  ASSERT_TRUE(
      writeArchive(arc, ArchiveFormat::kTarGz,
                   {{"../evil", "x"},
                    {"../../evil", "x"},
                    {"bin/../../../evil", "x"},
                    {"etc", "/etc", ArchiveItem::kSymlink},
                    {"etc/tavrin-probe", "x"},
                    {"up", "../..", ArchiveItem::kSymlink},
                    {"up/evil", "x"},
                    {"hard", "/etc/hostname", ArchiveItem::kHardlink},
                    {"bin/evil", "../../evil", ArchiveItem::kSymlink},
                    {"bin/libx.so.0", "libx.so.0.1", ArchiveItem::kSymlink},
                    {"bin/libx.so.0.1", "lib"},
                    {"bin/llama-server", "#!/bin/sh\necho --port\n", ArchiveItem::kFile, 0755}}));
  listingWith("llama-b7001-bin-ubuntu-x64.tar.gz", readText(arc));
  auto exe = install("cpu");
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_EQ(*exe, home("engine/cpu/bin/llama-server"));
  // Staging is engine/cpu.new, so "../evil" would land at engine/evil. "../../evil",
  // "bin/../../../evil" and "up/evil" through the "../.." link would land two levels up, beside
  // the engine folder.
  for (const auto& p :
       {home("engine/evil"), home("evil"), outside("evil"), std::string("/etc/tavrin-probe")}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // Only the link to a name beside it is made.
  std::vector<std::string> links;
  // The iterator does not follow folder links by default, so a link that leads outside would be
  // listed here and not walked into.
  for (auto& e : fs::recursive_directory_iterator(home("engine"))) {
    if (e.is_symlink()) links.push_back(e.path().lexically_relative(home("engine")).string());
  }
  EXPECT_EQ(links, std::vector<std::string>{"cpu/bin/libx.so.0"});
}

TEST_F(EngineInstall, VariantsWithoutALinuxBuildOrUnknown) {
  // None of these ids is in the variant table, so findVariant refuses them before the listing is
  // asked for, which the request count of 0 confirms.
  for (const char* v : {"cuda13", "cuda12", "gpu9"}) {
    SCOPED_TRACE(v);
    auto r = install(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.error().message(), "unknown engine variant \"" + std::string(v) + "\"");
  }
  EXPECT_EQ(fake_.requestCount(), 0u);
}

TEST_F(EngineInstall, CustomServerCountsAsInstalledEverywhere) {
  ::setenv("TAVRIN_ENGINE_BIN", "/opt/mine/llama-server", 1);
  // The variable is looked at before the variant table, so even "cuda13", refused in the test
  // above, is answered. The path is returned as given, without a check that the file exists, and
  // `force` changes nothing.
  for (const char* v : {"cpu", "vulkan", "cuda13"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(installedEngine(v), "/opt/mine/llama-server");
    auto r = install(v, /*force=*/true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "/opt/mine/llama-server");
  }
  EXPECT_EQ(fake_.requestCount(), 0u);
}

TEST_F(EngineInstall, TwoInstallsOfOneVariantTakeTurns) {
  std::string arc = outside("small.zip");
  // The script has no commands and so exits with 0, which is enough to pass the "--version" check.
  ASSERT_TRUE(writeArchive(arc, ArchiveFormat::kZip, {{"llama-server", "#!/bin/sh\n"}}));
  listingWith("llama-b7001-bin-ubuntu-x64.zip", readText(arc));
  Result<std::string> a, b;
  Progress pa, pb;
  {
    // Both threads are joined when the block ends, so the results are read only after both
    // installs have returned. Each has its own Progress, and the variant's turn is what keeps them
    // apart.
    std::jthread ta([&] { a = installEngine(Context(), "cpu", pa); });
    std::jthread tb([&] { b = installEngine(Context(), "cpu", pb); });
  }
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*a, *b);
  size_t listings = 0;
  for (const auto& r : fake_.requests()) listings += r.path == kListingPath;
  // Whichever install comes second, whether it waited for its turn or started late, must find the
  // finished build. A second listing request would mean it installed the variant again.
  EXPECT_EQ(listings, 1u);
}

TEST_F(EngineInstall, MarkerReading) {
  // The two answers are independent: `installed` depends on the "exe" member and its file, `build`
  // on the tag alone. So "executable gone" is not installed yet still reports 7, and "bb12" is
  // installed yet reports 0.
  struct Case {
    const char* label;
    std::string marker;  // file text; "<none>" for no file
    bool exeExists;
    bool installed;
    // One leading "b" is dropped and the rest must be a whole number that is not negative: "  b42
    // " gives 42, "b12x" leaves an x unread, "b-12" parses as -12 and is rejected, and twenty
    // digits overflow an int. The rejected forms give 0.
    int build;
  } cases[] = {
      {"pinned tag", R"({"variant":"cpu","tag":"b11582","exe":"EXE"})", true, true, 11582},
      {"blanks around", R"({"tag":"  b42 ","exe":"EXE"})", true, true, 42},
      {"no letter", R"({"tag":"11582","exe":"EXE"})", true, true, 11582},
      {"two letters", R"({"tag":"bb12","exe":"EXE"})", true, true, 0},
      {"trailing text", R"({"tag":"b12x","exe":"EXE"})", true, true, 0},
      {"sign", R"({"tag":"b-12","exe":"EXE"})", true, true, 0},
      {"empty tag", R"({"tag":"","exe":"EXE"})", true, true, 0},
      {"huge", R"({"tag":"b99999999999999999999","exe":"EXE"})", true, true, 0},
      {"executable gone", R"({"tag":"b7","exe":"EXE"})", false, false, 7},
      {"no exe member", R"({"tag":"b7"})", true, false, 7},
      {"not JSON", "garbage", true, false, 0},
      {"no marker", "<none>", true, false, 0},
  };
  const std::string exe = home("engine/cpu/llama-server");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home("engine"));
    if (c.exeExists) writeText(exe, "x");
    if (c.marker != "<none>") {
      std::string text = c.marker;
      // The home folder is known only at run time, so EXE stands for the path until now. The
      // search respects case, which leaves the "exe" key alone, and texts without the word pass
      // through unchanged.
      if (auto at = text.find("EXE"); at != std::string::npos) text.replace(at, 3, exe);
      writeText(home("engine/cpu/tavrin-engine.json"), text);
    }
    EXPECT_EQ(installedEngine("cpu").has_value(), c.installed);
    EXPECT_EQ(engineBuildNum("cpu"), c.build);
  }
  // Ids outside the table never reach the file system.
  writeText(home("engine/x/tavrin-engine.json"), R"({"tag":"b1","exe":")" + exe + "\"}");
  // Joined to the engine folder, this id would lead back to engine/x, where a readable marker
  // names an executable that still exists from the last case. Nothing and 0 are thus due to the
  // table check alone.
  EXPECT_FALSE(installedEngine("../engine/x").has_value());
  EXPECT_EQ(engineBuildNum("../engine/x"), 0);
}

TEST_F(EngineInstall, DeviceListing) {
  // Writes an executable shell script that plays the server, since listDevices needs just a
  // program to run and its output.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = outside(name);
    writeText(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms(0755));
    return p;
  };
  // The script exits with 9 and prints nothing unless its first argument is --list-devices, so a
  // wrong call would give an empty list and fail the size check.
  std::string two = script("two",
                           "[ \"$1\" = --list-devices ] || exit 9\n"
                           "echo 'Available devices:'\n"
                           "echo '  Vulkan0: AMD Radeon RX 7600 (8176 MiB, 7900 MiB free)'\n"
                           "echo '  CUDA0: NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)'\n");
  auto gpus = listDevices(two);
  ASSERT_EQ(gpus.size(), 2u);
  // The line "Vulkan0: AMD Radeon RX 7600 (8176 MiB, 7900 MiB free)" splits into the name, the
  // total and the free memory; the source keeps the backend's name without its index.
  EXPECT_EQ(gpus[0].name, "AMD Radeon RX 7600");
  EXPECT_EQ(gpus[0].vendor, "amd");
  EXPECT_EQ(gpus[0].vram_mb, 8176);
  EXPECT_EQ(gpus[0].free_mb, 7900);
  EXPECT_EQ(gpus[0].source, "engine:Vulkan");
  EXPECT_EQ(gpus[1].source, "engine:CUDA");
  // A failing run that printed something is still read.
  std::string failing =
      script("failing", "echo '  Vulkan0: Intel Arc A770 (16032 MiB, 15000 MiB free)'\nexit 1\n");
  EXPECT_EQ(listDevices(failing).size(), 1u);
  // An empty list is returned only when the run failed and printed nothing. That holds for a
  // script that exits silently with 1 and, below, for a program that does not exist.
  EXPECT_TRUE(listDevices(script("silent", "exit 1\n")).empty());
  EXPECT_TRUE(listDevices(outside("missing")).empty());
}

}  // namespace
}  // namespace tavrin
