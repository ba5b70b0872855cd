// Project shares: the read-only server, the public tunnel with a fake tool, and the LAN address
// (also inside a network namespace of its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "fetch/download.h"
#include "net/http_client.h"
#include "platform/dir_files.h"
#include "platform/lan_address.h"
#include "platform/process.h"
#include "platform/run_captured.h"
#include "platform/tcp_socket.h"
#include "sites/project_zip.h"
#include "sites/routes.h"
#include "sites/shares.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "tests/support/fake_tunnel.h"
#include "tests/support/fakehttp.h"
#include "tests/support/path_swapper.h"
#include "tests/support/proc_status.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/route_server.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSharedPage =
    "<!doctype html><html><head><title>Demo</title></head></html>\n";
constexpr std::string_view kAddress = "https://quiet-lake-42.trycloudflare.com/";

RawResponse request(int port, const std::string& method, const std::string& target) {
  RawConn conn(port);
  EXPECT_TRUE(conn.ok());
  conn.send(method + " " + target + " HTTP/1.1\r\nHost: 192.0.2.7:" + std::to_string(port) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto r = conn.readResponse(method == "HEAD", 10s);
  EXPECT_TRUE(r.has_value()) << method << " " << target;
  return r.value_or(RawResponse{});
}

// Some tests run a part of themselves in a child of this binary: run with this variable set to
// "tunnel", "netns" or "mountns", the binary registers the matching ShareChild test, which the
// parent picks with --gtest_filter.
constexpr const char* kChildEnv = "TAVRIN_SHARE_CHILD";

// The child's output up to and including `mark` (a whole line), or all of it when the child
// ended or `limit` passed first.
std::string readUntil(ChildProcess& child, std::string_view mark, std::chrono::seconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find(mark) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         child.readSome(out, 1s)) {
  }
  return out;
}

class Share : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    dir_ = projectsRoot() + "/demo";
    writeText(dir_ + "/index.html", std::string(kSharedPage));
    writeText(dir_ + "/.tavrin.json", "{}");
    tool_ = pathIn({"engine", "cloudflared"});
    setSharePaceForTest({.tunnelWait = 20s});
  }
  void TearDown() override {
    stopAllShares();
    setSharePaceForTest({});
  }
  // Every tunnel the fake recorded has ended.
  bool toolsGone() {
    return waitUntil([&] {
      for (int pid : fakeTunnelPids(tool_)) {
        if (!processGone(pid)) return false;
      }
      return true;
    });
  }
  std::string dir_, tool_;
};

TEST_F(Share, ServesTheProjectReadOnly) {
  auto share = ensureShareServer("demo");
  ASSERT_TRUE(share.has_value()) << share.error().message();
  auto again = ensureShareServer("demo");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->port, share->port);

  RawResponse post = request(share->port, "POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "read-only\n");
  RawResponse get = request(share->port, "GET", "/");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, kSharedPage);
  EXPECT_EQ(get.headers.get("Cache-Control"), "no-store");
  EXPECT_FALSE(get.headers.has("Content-Security-Policy"));
  RawResponse index = request(share->port, "GET", "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.headers.get("Location"), "./");
  EXPECT_EQ(request(share->port, "GET", "/.tavrin.json").status, 404);
  EXPECT_EQ(request(share->port, "GET", "/%2e%2e/%2e%2e/settings.json").status, 404);
  // A climb is cleaned away and stays inside the project.
  EXPECT_EQ(request(share->port, "GET", "/a/%2e%2e/../index.html?x").status, 301);
  EXPECT_EQ(request(share->port, "GET", "/a/%2e%2e/..").body, kSharedPage);

  stopShare("demo");
  EXPECT_TRUE(shareURLs("demo").empty());
  auto refused = connectLoopback(share->port);
  EXPECT_FALSE(refused.has_value());
  if (refused) closeSocket(*refused);
}

// A share serves the folder that was shared: once the project folder is replaced by a link or by
// another folder, nothing more is served and the share ends.
TEST_F(Share, AReplacedFolderEndsTheShare) {
  const std::string other = home_.outside("elsewhere");
  writeText(other + "/index.html", "private page");
  const std::function<void()> replacements[] = {
      [&] {
        fs::rename(dir_, dir_ + ".old");
        fs::create_directory_symlink(other, dir_);
      },
      [&] {
        fs::rename(dir_, dir_ + ".old");
        writeText(dir_ + "/index.html", "another page");
      },
  };
  for (const auto& replace : replacements) {
    fs::remove_all(dir_ + ".old");
    writeText(dir_ + "/index.html", std::string(kSharedPage));
    auto share = ensureShareServer("demo");
    ASSERT_TRUE(share.has_value()) << share.error().message();
    EXPECT_EQ(request(share->port, "GET", "/").body, kSharedPage);
    replace();
    EXPECT_EQ(request(share->port, "GET", "/").status, 404);
    EXPECT_TRUE(waitUntil([] { return shareURLs("demo").empty(); }));
    EXPECT_TRUE(waitUntil([&] {
      auto fd = connectLoopback(share->port);
      if (fd) closeSocket(*fd);
      return !fd.has_value();
    }));
    fs::remove_all(dir_);  // a link is removed, not followed
  }
  // Sharing again after a replacement shares the folder that stands now.
  writeText(dir_ + "/index.html", "first");
  auto first = ensureShareServer("demo");
  ASSERT_TRUE(first.has_value());
  fs::rename(dir_, dir_ + ".gone");
  writeText(dir_ + "/index.html", "second");
  auto second = ensureShareServer("demo");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(request(second->port, "GET", "/").body, "second");
}

// The bytes of the entry `name` of the zip `bytes`; "" when it has none.
std::string zipEntry(const std::string& zipPath, const Result<std::string>& bytes,
                     const std::string& name) {
  EXPECT_TRUE(bytes.has_value());
  writeText(zipPath, bytes.value_or(""));
  return runCaptured({.argv = {"unzip", "-p", zipPath, name}}, 20s).output;
}

// A folder of the project swapped again and again for a link to a private folder elsewhere, while
// the share, the preview and both zips read through it: every answer holds the project's picture
// or nothing, never a byte of the private file.
TEST_F(Share, AFolderSwappedForALinkNeverLeadsOut) {
  const std::string outside = home_.outside("private");
  writeText(outside + "/x.png", "PRIVATE-BYTES");
  writeText(dir_ + "/img/x.png", "the-picture");
  fs::create_directory_symlink(outside, dir_ + "/.swap");
  auto share = ensureShareServer("demo");
  ASSERT_TRUE(share.has_value()) << share.error().message();
  RouteServer app([](RouteGroup& g) { projectRoutes(g); });
  int served = 0;
  std::vector<std::string> leaked;
  auto check = [&](int status, const std::string& body, const char* by) {
    if (body.find("PRIVATE") != std::string::npos) leaked.push_back(by);
    if (status == 200 && body == "the-picture") ++served;
  };
  {
    PathSwapper swapper(dir_ + "/img", dir_ + "/.swap");
    for (int i = 0; i < 600; ++i) {
      RawResponse shared = request(share->port, "GET", "/img/x.png");
      check(shared.status, shared.body, "share");
      RawResponse previewed = app.call("GET", "/preview/demo/img/x.png");
      check(previewed.status, previewed.body, "preview");
      if (i % 30 == 0) {
        check(200, zipEntry(home_.outside("p.zip"), zipProject(dir_), "img/x.png"), "zip");
        check(200, zipEntry(home_.outside("s.zip"), zipSite(dir_), "img/x.png"), "site zip");
      }
    }
    EXPECT_EQ(swapper.error(), 0);
    EXPECT_GT(swapper.swaps(), 0);
  }
  EXPECT_EQ(leaked, std::vector<std::string>{});
  EXPECT_GT(served, 0);
}

// The project folder itself swapped for a link to a private folder while the share serves: the
// share ends, and nothing of the other folder is served before it does.
TEST_F(Share, TheSharedFolderSwappedForALinkServesNothingElse) {
  const std::string outside = home_.outside("private");
  writeText(outside + "/index.html", "PRIVATE-PAGE");
  const std::string swap = projectsRoot() + "/.swap";
  fs::create_directory_symlink(outside, swap);
  for (int trial = 0; trial < 10; ++trial) {
    auto share = ensureShareServer("demo");
    ASSERT_TRUE(share.has_value()) << share.error().message();
    {
      PathSwapper swapper(dir_, swap);
      for (int i = 0; i < 200; ++i) {
        RawConn conn(share->port);
        if (!conn.ok()) break;  // the share has ended
        conn.send("GET / HTTP/1.1\r\nHost: 192.0.2.7\r\nConnection: close\r\n\r\n");
        auto r = conn.readResponse(false, 10s);
        if (!r) break;
        EXPECT_EQ(r->body.find("PRIVATE"), std::string::npos) << "trial " << trial;
        if (r->status == 404) break;
      }
      EXPECT_EQ(swapper.error(), 0);
    }
    stopShare("demo");
  }
}

TEST_F(Share, BadProjectsAreNotShared) {
  EXPECT_EQ(ensureShareServer("..").error().message(), "bad project name");
  EXPECT_EQ(ensureShareServer("nope").error().message(), "project not found");
  stopShare("nope");
  EXPECT_TRUE(shareURLs("nope").empty());
}

TEST_F(Share, PublicLinkStartsOneTool) {
  writeFakeTunnel(tool_, TunnelMode::kAddress);
  Progress progress;
  auto url = startPublic(Context(), "demo", progress);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(*url, kAddress);
  int port = ensureShareServer("demo")->port;
  EXPECT_EQ(readText(tool_ + ".args"),
            "tunnel --no-autoupdate --url http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(shareURLs("demo").at("public"), kAddress);
  EXPECT_EQ(*startPublic(Context(), "demo", progress), kAddress);
  EXPECT_EQ(fakeTunnelPids(tool_).size(), 1u);

  stopAllShares();
  EXPECT_TRUE(toolsGone());
  EXPECT_TRUE(shareURLs("demo").empty());
}

TEST_F(Share, OverlappingRequestsShareOneStart) {
  writeFakeTunnel(tool_, TunnelMode::kAddress);
  auto one = std::async(std::launch::async, [] {
    Progress p;
    return startPublic(Context(), "demo", p);
  });
  auto two = std::async(std::launch::async, [] {
    Progress p;
    return startPublic(Context(), "demo", p);
  });
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fakeTunnelPids(tool_).size(), 1u);
}

TEST_F(Share, ToolOutputs) {
  struct Case {
    TunnelMode mode;
    std::string want;  // the address, or the error text
  } cases[] = {
      {TunnelMode::kPath, std::string(kAddress)},
      {TunnelMode::kLongLine, std::string(kAddress)},
      {TunnelMode::kOtherHost, "the tunnel didn't come up (is the PC online?)"},
      {TunnelMode::kExit, "the tunnel didn't come up (is the PC online?)"},
      {TunnelMode::kSilent, "the tunnel didn't come up (is the PC online?)"},
  };
  setSharePaceForTest({.tunnelWait = 500ms});
  for (const Case& c : cases) {
    writeFakeTunnel(tool_, c.mode);
    Progress progress;
    auto url = startPublic(Context(), "demo", progress);
    EXPECT_EQ(url ? *url : url.error().message(), c.want) << static_cast<int>(c.mode);
    // The LAN share stays whatever the tunnel did.
    EXPECT_TRUE(ensureShareServer("demo").has_value());
    stopShare("demo");
    EXPECT_TRUE(toolsGone());
  }
}

TEST_F(Share, AnExitedTunnelIsForgotten) {
  writeFakeTunnel(tool_, TunnelMode::kShortLived);
  Progress progress;
  ASSERT_TRUE(startPublic(Context(), "demo", progress).has_value());
  ASSERT_TRUE(waitUntil([] { return !shareURLs("demo").contains("public"); }));
  auto again = startPublic(Context(), "demo", progress);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(fakeTunnelPids(tool_).size(), 2u);
}

TEST_F(Share, ACallerWhoLeavesKillsTheTool) {
  writeFakeTunnel(tool_, TunnelMode::kSilent);
  auto [ctx, cancel] = withTimeout(Context(), 1s);
  Progress progress;
  auto url = startPublic(ctx, "demo", progress);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(), "context deadline exceeded");
  EXPECT_TRUE(toolsGone());
  EXPECT_TRUE(ensureShareServer("demo").has_value());
}

// The program, killed with SIGKILL while it holds a public link, takes the tool down with it.
TEST_F(Share, NoTunnelOutlivesTheProgram) {
  writeFakeTunnel(tool_, TunnelMode::kAddress);
  // The child works in this home (its variables are inherited) and shares "demo" publicly.
  auto child = spawnProcess(SpawnOptions{.argv = {"/proc/self/exe", "--gtest_filter=ShareChild.*"},
                                         .env = {{kChildEnv, "tunnel"}},
                                         .unsetEnv = {"GTEST_OUTPUT"}});
  ASSERT_TRUE(child) << child.error().message();
  const std::string out = readUntil(**child, "shared\n", 60s);
  ASSERT_NE(out.find("shared\n"), std::string::npos) << out;
  const std::vector<int> pids = fakeTunnelPids(tool_);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_FALSE(processGone(pids[0]));

  ::kill((*child)->pid(), SIGKILL);
  EXPECT_EQ((*child)->wait().describe(), "signal: killed");
  EXPECT_TRUE(toolsGone()) << "the tunnel outlived the program";
  for (int pid : pids) {
    if (!processGone(pid)) ::kill(pid, SIGKILL);
  }
}

class ShareDownload : public Share {
 protected:
  void SetUp() override {
    Share::SetUp();
    script_ = fakeTunnelScript(TunnelMode::kAddress);
    for (const char* method : {"GET", "HEAD"}) {
      github_.route(method, "/dl/tool", [this](const FakeRequest&) {
        return FakeReply::text(200, script_, "application/octet-stream");
      });
    }
    github_.route("GET", "/repos/cloudflare/cloudflared/releases",
                  [this](const FakeRequest&) { return listing_; });
    ASSERT_TRUE(github_.start().has_value());
    ::setenv("TAVRIN_GITHUB_API_BASE", github_.baseURL().c_str(), 1);
    std::string sample = home_.outside("sample");
    writeText(sample, script_);
    digest_ = *sha256File(Context(), sample, nullptr);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_GITHUB_API_BASE");
    Share::TearDown();
  }
  FakeReply listingWith(const std::string& digest) {
    Json asset = {{"name", tunnelAssetName()},
                  {"size", script_.size()},
                  {"browser_download_url", github_.baseURL() + "/dl/tool"}};
    if (!digest.empty()) asset["digest"] = "sha256:" + digest;
    return FakeReply::json(200, Json::array({Json{{"tag_name", "2025.1.0"},
                                                  {"assets", Json::array({asset})}}}));
  }
  FakeHttp github_;
  FakeReply listing_;
  std::string script_, digest_;
};

TEST_F(ShareDownload, TheToolIsCheckedBeforeUse) {
  const std::string kOffline =
      "couldn't download the tunnel tool: the PC seems offline (the release listing couldn't be "
      "fetched)";
  struct Case {
    FakeReply listing;
    std::string error;  // "" for success
  } cases[] = {
      {FakeReply::text(500, "oops"), kOffline},
      {FakeReply::text(200, "not json"), kOffline},
      {FakeReply::json(200, Json::array({Json{{"tag_name", "2025.1.0"},
                                              {"assets", Json::array()}}})),
       "couldn't download the tunnel tool: no " + tunnelAssetName() + " in the release listing"},
      {listingWith(""), "couldn't download the tunnel tool: no checksum in the release listing"},
      {listingWith(std::string(64, 'a')), "checksum"},
      {listingWith(digest_), ""},
  };
  for (const Case& c : cases) {
    listing_ = c.listing;
    Progress progress;
    auto url = startPublic(Context(), "demo", progress);
    if (c.error.empty()) {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(*url, kAddress);
      EXPECT_EQ(fs::status(tool_).permissions() & fs::perms::all, fs::perms(0755));
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_NE(url.error().message().find(c.error), std::string::npos) << url.error().message();
      EXPECT_FALSE(fs::exists(tool_));
    }
    stopShare("demo");
  }
}

// With no internet the listing cannot be fetched at all: the answer says the PC seems offline.
TEST_F(ShareDownload, NoListingReadsAsOffline) {
  ::setenv("TAVRIN_GITHUB_API_BASE", "http://127.0.0.1:1", 1);
  Progress progress;
  auto url = startPublic(Context(), "demo", progress);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(),
            "couldn't download the tunnel tool: the PC seems offline (the release listing "
            "couldn't be fetched)");
  EXPECT_FALSE(fs::exists(tool_));
}

TEST(ShareLan, ChoiceOfAddress) {
  auto addr = [](std::string name, uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool up = true,
                 bool loopback = false) {
    InterfaceAddress i{.name = std::move(name), .up = up, .loopback = loopback, .hasMask = true,
                       .ipv4 = true};
    i.addr[0] = a, i.addr[1] = b, i.addr[2] = c, i.addr[3] = d;
    return i;
  };
  struct Case {
    std::vector<InterfaceAddress> list;
    std::string want;
  } cases[] = {
      {{addr("lo", 127, 0, 0, 1, true, true), addr("eth0", 192, 168, 1, 5)}, "192.168.1.5"},
      {{addr("docker0", 172, 17, 0, 1), addr("veth9", 10, 88, 0, 2), addr("lan0", 10, 77, 0, 2)},
       "10.77.0.2"},
      {{addr("virbr0", 192, 168, 122, 1), addr("br-1a2b", 172, 18, 0, 1),
        addr("vmnet8", 192, 168, 9, 1), addr("vboxnet0", 192, 168, 56, 1),
        addr("vEthernet (WSL)", 172, 20, 0, 1), addr("VMware1", 10, 0, 0, 1)},
       ""},
      {{addr("wlan0", 8, 8, 8, 8), addr("wlan0", 172, 31, 255, 1)}, "172.31.255.1"},
      {{addr("eth0", 172, 32, 0, 1), addr("eth1", 10, 1, 1, 1, false)}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pickLanIP(c.list), c.want);
}

// Runs the ShareChild test `part` of this binary under `unshare` with `flags`, and passes when it
// passed; skipped when namespaces are refused here or the child skipped.
void runChildInNamespace(const char* part, std::vector<std::string> flags) {
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::string> argv = {"unshare"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--map-root-user", exe, "--gtest_filter=ShareChild.*"});
  CapturedRun run = runCaptured(
      SpawnOptions{.argv = argv, .env = {{kChildEnv, part}}, .unsetEnv = {"GTEST_OUTPUT"}}, 120s);
  if (run.startError) GTEST_SKIP() << "no unshare command: " << run.startError->message();
  if (run.output.find("[==========]") == std::string::npos && run.output.starts_with("unshare:")) {
    GTEST_SKIP() << "namespaces are refused here: " << run.output;
  }
  if (size_t at = run.output.find("Skipped\n"); at != std::string::npos) {
    GTEST_SKIP() << run.output.substr(at + 8, run.output.find('\n', at + 8) - at - 8);
  }
  EXPECT_TRUE(run.status && run.status->ok()) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// In a network namespace of its own with a LAN adapter among container and VM ones, the share's
// LAN address is the adapter's and answers there; without it the route refuses and keeps no
// share. The namespace part runs as ShareChild.LanInANamespace under `unshare`.
TEST(ShareLan, InANetworkNamespace) { runChildInNamespace("netns", {"--net"}); }

// A folder mounted over the shared one is another folder, even at the same path with the same
// inode number: the share stops rather than serve it. Runs as ShareChild.MountOverTheFolder in a
// mount namespace of its own.
TEST(ShareMount, AnotherDiskAtTheSamePlaceEndsTheShare) {
  runChildInNamespace("mountns", {"--mount"});
}

// Runs `program` with `args`; its output when it failed, else "".
std::string runTool(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  CapturedRun run = runCaptured(SpawnOptions{.argv = args}, 20s);
  if (run.startError) return run.startError->message();
  if (!run.status || !run.status->ok()) return run.output.empty() ? "failed" : run.output;
  return "";
}

std::string ip(std::vector<std::string> args) { return runTool("ip", std::move(args)); }

// The adapters of the namespace test, the LAN one last so the others come first in the list.
std::string makeAdapters() {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "docker0", "type", "bridge"},
      {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
      {"link", "set", "docker0", "up"},
      {"link", "add", "veth9", "type", "veth", "peer", "name", "veth9-peer"},
      {"addr", "add", "10.88.0.2/24", "dev", "veth9"},
      {"link", "set", "veth9", "up"},
      {"link", "add", "lan0", "type", "veth", "peer", "name", "lan0-peer"},
      {"addr", "add", "10.77.0.2/24", "dev", "lan0"},
      {"link", "set", "lan0", "up"},
      {"link", "set", "lan0-peer", "up"},
  };
  for (const auto& step : steps) {
    if (std::string why = ip(step); !why.empty()) {
      std::string cmd = "ip";
      for (const std::string& a : step) cmd += " " + a;
      return cmd + ": " + why;
    }
  }
  return "";
}

void lanInANamespace() {
  if (std::string why = makeAdapters(); !why.empty()) {
    GTEST_SKIP() << "can't set up the namespace's adapters: " << why;
  }
  TempHome home;
  initSettings();
  writeText(projectsRoot() + "/demo/index.html", std::string(kSharedPage));
  RouteServer server([](RouteGroup& g) { projectRoutes(g); });

  EXPECT_EQ(lanIP(), "10.77.0.2");
  RawResponse r = server.call("POST", "/api/projects/demo/share", R"({"Mode":"lan"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Json::parse(r.body);
  const int port = ensureShareServer("demo")->port;
  const std::string url = "http://10.77.0.2:" + std::to_string(port) + "/";
  EXPECT_EQ(j["url"], url);
  EXPECT_EQ(j["shares"]["lan"], url);
  auto got = httpClient().send(Context(), HttpRequest{.url = url, .timeout = 20s, .direct = true});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, kSharedPage);
  stopShare("demo");

  ASSERT_EQ(ip({"link", "del", "lan0"}), "");
  EXPECT_EQ(lanIP(), "");
  RawResponse none = server.call("POST", "/api/projects/demo/share", R"({"Mode":"lan"})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(Json::parse(none.body)["error"], "this PC isn't on a local network");
  EXPECT_TRUE(shareURLs("demo").empty());
  stopAllShares();
}

// Unmounts, when it goes, everything mounted at the folders it was given (so the home that holds
// them can be removed).
struct Unmounts {
  std::vector<std::string> at;
  ~Unmounts() {
    for (const std::string& a : at) {
      // Each folder may hold several mounts; a folder with none left just fails.
      while (runTool("umount", {a}).empty()) {
      }
    }
  }
};

void mountOverTheFolder() {
  TempHome home;
  initSettings();
  const std::string dir = projectsRoot() + "/demo";
  const std::string other = home.path("other-disk");
  Unmounts unmounts{{dir, other}};
  for (const std::string& at : {dir, other}) {
    fs::create_directories(at);
    if (std::string why = runTool("mount", {"-t", "tmpfs", "tavrin-test", at}); !why.empty()) {
      GTEST_SKIP() << "can't mount a tmpfs: " << why;
    }
  }
  writeText(dir + "/index.html", std::string(kSharedPage));
  writeText(other + "/index.html", "private page");
  auto shared = statFolder(dir);
  auto mounted = statFolder(other);
  ASSERT_TRUE(shared.has_value() && mounted.has_value());
  if (shared->inode != mounted->inode) {
    GTEST_SKIP() << "the roots of two file systems have different inode numbers here";
  }
  auto share = ensureShareServer("demo");
  ASSERT_TRUE(share.has_value()) << share.error().message();
  EXPECT_EQ(request(share->port, "GET", "/").body, kSharedPage);

  ASSERT_EQ(runTool("mount", {"--bind", other, dir}), "");
  ASSERT_EQ(readText(dir + "/index.html"), "private page");
  RawResponse after = request(share->port, "GET", "/");
  EXPECT_EQ(after.status, 404);
  EXPECT_NE(after.body, "private page");
  EXPECT_TRUE(waitUntil([] { return shareURLs("demo").empty(); }));
  stopAllShares();
}

// The child's part of NoTunnelOutlivesTheProgram: shares "demo" of the inherited home publicly,
// says so and waits to be killed.
void holdATunnel() {
  initSettings();
  Progress progress;
  auto url = startPublic(Context(), "demo", progress);
  std::printf("%s\n", url ? "shared" : url.error().message().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}

class ShareChild : public ::testing::Test {
 public:
  explicit ShareChild(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

[[maybe_unused]] const bool kChildTests = [] {
  const char* which = std::getenv(kChildEnv);
  if (!which) return false;
  const std::string_view part = which;
  struct Part {
    std::string_view part;
    const char* test;
    void (*body)();
  };
  static constexpr Part kParts[] = {{"tunnel", "HoldATunnel", holdATunnel},
                                    {"netns", "LanInANamespace", lanInANamespace},
                                    {"mountns", "MountOverTheFolder", mountOverTheFolder}};
  const Part* found = nullptr;
  for (const Part& p : kParts) {
    if (p.part == part) found = &p;
  }
  if (!found) return false;
  void (*body)() = found->body;
  ::testing::RegisterTest("ShareChild", found->test, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ShareChild* { return new ShareChild(body); });
  return true;
}();

}  // namespace
}  // namespace tavrin
