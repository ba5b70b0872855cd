// The project routes over a real loopback connection: previews, the projects list and files, the
// zip, workspace files, sharing, Netlify deploys and opening links and folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "platform/run_captured.h"
#include "platform/store_io.h"
#include "sites/netlify.h"
#include "sites/preview.h"
#include "sites/project_meta.h"
#include "sites/routes.h"
#include "sites/shares.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "tests/support/fake_netlify.h"
#include "tests/support/fifo.h"
#include "tests/support/route_server.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>Demo</title></head><body>hi</body></html>\n";

class ProjectRoutes : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    dir_ = projectsRoot() + "/demo";
    writeText(dir_ + "/index.html", std::string(kPage));
    writeText(dir_ + "/style.css", "body{color:red}");
    writeText(dir_ + "/.tavrin.json", "{}");
    writeText(dir_ + "/node_modules/x.js", "x");
    writeText(dir_ + "/a/.env", "SECRET=1");
    writeText(dir_ + "/.git/config", "[core]");
    writeText(dir_ + "/data.bin", std::string("\x89PNG\r\n\x1a\nrest", 12));
    fs::create_symlink("/etc", dir_ + "/etc");
    fs::create_directories(dir_ + "/empty");
    makeFifo(dir_ + "/pipe.html");
    server_ = std::make_unique<RouteServer>([](RouteGroup& g) { projectRoutes(g); });
  }
  void TearDown() override { stopAllShares(); }
  RawResponse call(const std::string& method, const std::string& target,
                   const std::string& body = "", const std::string& extra = "") {
    return server_->call(method, target, body, extra);
  }
  static std::string reporter() { return std::string(previewReporter()); }

  std::string dir_;
  std::unique_ptr<RouteServer> server_;
};

TEST_F(ProjectRoutes, PreviewPages) {
  const std::string page(kPage);
  const std::string injected = page.substr(0, page.find("<head>") + 6) + reporter() +
                               page.substr(page.find("<head>") + 6);
  for (const char* target : {"/preview/demo/", "/preview/demo/index.html"}) {
    RawResponse r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, injected) << target;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.get("Content-Security-Policy"),
              "sandbox allow-scripts allow-forms allow-modals allow-popups; frame-ancestors 'self'");
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "SAMEORIGIN");
  }
  RawResponse css = call("GET", "/preview/demo/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(call("GET", "/preview/demo/data.bin").headers.get("Content-Type"), "image/png");

  RawResponse part = call("GET", "/preview/demo/style.css", "", "Range: bytes=0-9\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "body{color");
  RawResponse later = call("GET", "/preview/demo/style.css", "",
                           "If-Modified-Since: " + css.headers.get("Last-Modified") + "\r\n");
  EXPECT_EQ(later.status, 304);

  for (const char* target :
       {"/preview/demo/.tavrin.json", "/preview/demo/node_modules/x.js", "/preview/demo/a/.env",
        "/preview/demo/.git/config", "/preview/demo/etc/passwd", "/preview/demo/etc",
        "/preview/demo/empty/", "/preview/demo/pipe.html", "/preview/demo/missing.js",
        "/preview/nope/", "/preview/demo/%2e%2e/%2e%2e/settings.json"}) {
    RawResponse r = call("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

TEST_F(ProjectRoutes, ReporterPlacement) {
  struct Case {
    std::string page, want;
  } cases[] = {
      {"<HTML><HEAD><title>x</title>", "<HTML><HEAD>" + reporter() + "<title>x</title>"},
      {"<html><head class=x><title>x</title>", reporter() + "<html><head class=x><title>x</title>"},
      {"just text", reporter() + "just text"},
  };
  for (const Case& c : cases) {
    writeText(dir_ + "/p.html", c.page);
    EXPECT_EQ(call("GET", "/preview/demo/p.html").body, c.want);
  }
  writeText(dir_ + "/old.htm", "<head>");
  EXPECT_EQ(call("GET", "/preview/demo/old.htm").body, "<head>");
  std::string big(20 << 20, 'x');
  writeText(dir_ + "/big.html", "<head>" + big);
  RawResponse r = call("GET", "/preview/demo/big.html");
  EXPECT_EQ(r.body.size(), big.size() + 6 + reporter().size());
  fs::permissions(dir_ + "/p.html", fs::perms::none);
  // An account that reads every file (root) cannot see this case.
  if (readText(dir_ + "/p.html").empty()) {
    RawResponse locked = call("GET", "/preview/demo/p.html");
    EXPECT_EQ(locked.status, 500);
    EXPECT_NE(locked.body.find("permission denied"), std::string::npos) << locked.body;
  }
}

TEST_F(ProjectRoutes, GuardRefusesOtherHostsAndOrigins) {
  RawResponse origin = call("GET", "/preview/demo/", "", "Origin: http://evil.example\r\n");
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.body, "forbidden\n");
  // The sandboxed preview frame (Origin "null") reads its page's files, and nothing else.
  EXPECT_EQ(call("GET", "/preview/demo/style.css", "", "Origin: null\r\n").status, 200);
  EXPECT_EQ(call("GET", "/api/projects", "", "Origin: null\r\n").status, 403);
  EXPECT_EQ(call("GET", "/api/file?path=Projects/demo/style.css", "", "Origin: null\r\n").status, 403);
  RawConn conn(server_->port());
  conn.send("GET /api/projects HTTP/1.1\r\nHost: 192.0.2.2:" + std::to_string(server_->port()) +
            "\r\nConnection: close\r\n\r\n");
  auto r = conn.readResponse(false, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403);
}

TEST_F(ProjectRoutes, ListFilesZipAndDelete) {
  RawResponse list = call("GET", "/api/projects");
  EXPECT_EQ(list.status, 200);
  Json projects = Json::parse(list.body);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "demo");

  Json files = Json::parse(call("GET", "/api/projects/demo/files").body);
  EXPECT_EQ(files["name"], "demo");
  EXPECT_EQ(files["dir"], dir_);
  EXPECT_EQ(files["entry"], "index.html");
  EXPECT_EQ(files["shares"], Json::object());
  EXPECT_EQ(files["netlify"], "");
  EXPECT_EQ(files["netlify_admin"], "");
  RawResponse missing = call("GET", "/api/projects/nope/files");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["error"], "project not found");

  RawResponse zip = call("GET", "/api/projects/demo/zip");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(zip.headers.get("Content-Disposition"), "attachment; filename=\"demo.zip\"");
  EXPECT_TRUE(zip.body.starts_with("PK"));
  EXPECT_EQ(zip.body.find(".tavrin.json"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/projects/nope/zip").body, "404 page not found\n");

  RawResponse none = call("DELETE", "/api/projects/nope");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, list.body);
  RawResponse gone = call("DELETE", "/api/projects/demo");
  EXPECT_EQ(Json::parse(gone.body), Json::array());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ProjectRoutes, WorkspaceFiles) {
  RawResponse saved =
      call("POST", "/api/file", R"({"path":"site/new/page.html","content":"<b>hi</b>"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(Json::parse(saved.body)["ok"], true);
  EXPECT_EQ(readText(at("site/new/page.html")), "<b>hi</b>");

  RawResponse page = call("GET", "/api/file?path=site/new/page.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(page.body, "<b>hi</b>");
  RawResponse down = call("GET", "/api/file?download=1&path=site/new/page.html");
  EXPECT_EQ(down.headers.get("Content-Disposition"),
            "attachment; filename=\"page.html\"; filename*=UTF-8''page.html");
  writeText(at("pic.png"), "\x89PNG");
  EXPECT_EQ(call("GET", "/api/file?path=pic.png").headers.get("Content-Type"), "image/png");

  EXPECT_EQ(call("GET", "/api/file?path=/etc/passwd").body,
            "only files inside the Tavrin workspace can be opened here\n");
  fs::create_symlink("/etc/passwd", at("passwd-link"));
  EXPECT_EQ(call("GET", "/api/file?path=passwd-link").status, 403);
  EXPECT_EQ(call("GET", "/api/file?path=nothing.txt").status, 404);
  RawResponse outside = call("POST", "/api/file", R"({"Path":"/tmp/x-evil","Content":"x"})");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(Json::parse(outside.body)["error"], "outside workspace");
  EXPECT_EQ(call("POST", "/api/file", R"({"Path":"passwd-link","Content":"x"})").status, 403);
}

// A download is bytes to save whatever its name or content: a page named with a line feed and a
// quote still arrives as an attachment, never as a page of this origin.
TEST_F(ProjectRoutes, DownloadsNeverRunAsPages) {
  const std::string name = "x\n\"é%.html";
  writeText(at(name), "<script>fetch('/api/settings')</script>");
  RawResponse r = call("GET", "/api/file?download=1&path=x%0A%22%C3%A9%25.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "<script>fetch('/api/settings')</script>");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.headers.get("Content-Disposition"),
            "attachment; filename=\"x_____.html\"; filename*=UTF-8''x%0A%22%C3%A9%25.html");
}

// A body that does not carry both the path and the content as text is refused, and the file it
// names keeps its text.
TEST_F(ProjectRoutes, AWrongSaveBodyLeavesTheFileAlone) {
  const std::string kept = readText(dir_ + "/index.html");
  const char* bodies[] = {
      R"({"Path":"Projects/demo/index.html","Content":12})",
      R"({"Path":"Projects/demo/index.html","Content":{"text":"x"}})",
      R"({"Path":"Projects/demo/index.html","Content":null})",
      R"({"Path":"Projects/demo/index.html"})",
      R"({"Content":"x"})",
      R"({"Path":"","Content":"x"})",
      R"({"Path":["Projects/demo/index.html"],"Content":"x"})",
      R"(["Projects/demo/index.html","x"])",
      R"({"Path":"Projects/demo/index.html","Content":"x")",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    RawResponse r = call("POST", "/api/file", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["error"], "bad request");
  }
  EXPECT_EQ(readText(dir_ + "/index.html"), kept);
  EXPECT_EQ(call("POST", "/api/file", R"({"Path":"Projects/demo/index.html","Content":""})").status,
            200);
  EXPECT_EQ(readText(dir_ + "/index.html"), "");
}

TEST_F(ProjectRoutes, ShareModes) {
  RawResponse stop = call("POST", "/api/projects/demo/share", R"({"Mode":"stop"})");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"shares\":{}}\n");
  RawResponse bad = call("POST", "/api/projects/nope/share", "not json");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(Json::parse(bad.body)["error"], "project not found");
  // "LAN", "Stop" and an undecodable body all mean the local network.
  for (const char* body : {R"({"Mode":"LAN"})", R"({"mode":"Stop"})", "{"}) {
    RawResponse r = call("POST", "/api/projects/demo/share", body);
    Json j = Json::parse(r.body);
    if (r.status == 200) {
      EXPECT_TRUE(j["url"].get<std::string>().starts_with("http://"));
      EXPECT_EQ(j["shares"]["lan"], j["url"]);
    } else {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(j["error"], "this PC isn't on a local network");
      EXPECT_TRUE(shareURLs("demo").empty());
    }
  }
}

TEST_F(ProjectRoutes, OpenOnlyWebLinks) {
  std::string bin = home_.outside("bin");
  std::string record = home_.outside("opened");
  writeText(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + record + "'\n");
  fs::permissions(bin + "/xdg-open", fs::perms(0755));
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  for (const char* url : {"file:///etc/passwd", "javascript:x", "HTTP://x", "https://ok.example/"}) {
    RawResponse r = call("POST", "/api/open-url", Json{{"URL", url}}.dump());
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(call("POST", "/api/projects/demo/folder").body, "{\"ok\":true}\n");
  EXPECT_EQ(call("POST", "/api/projects/nope/folder").body, "{\"ok\":true}\n");
  EXPECT_TRUE(waitUntil([&] {
    std::string t = readText(record);
    return t.find("https://ok.example/") != std::string::npos && t.find(dir_) != std::string::npos;
  }));
  ::setenv("PATH", oldPath.c_str(), 1);
  std::string opened = readText(record);
  EXPECT_EQ(opened.find("passwd"), std::string::npos);
  EXPECT_EQ(opened.find("javascript"), std::string::npos);
  EXPECT_EQ(opened.find("HTTP://"), std::string::npos);
}

class NetlifyRoute : public ProjectRoutes {
 protected:
  RawResponse deploy(const std::string& token) {
    return call("POST", "/api/projects/demo/netlify", Json{{"Token", token}}.dump());
  }
  FakeNetlify netlify_;
};

TEST_F(NetlifyRoute, DeploysAndRemembersTheSite) {
  RawResponse first = deploy(" t ");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json::parse(first.body), (Json{{"url", "https://site-1.netlify.app"},
                                           {"admin", "https://app.netlify.com/sites/site-1"}}));
  auto reqs = netlify_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/sites");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/zip");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Tavrin/" TAVRIN_VERSION);
  EXPECT_TRUE(reqs[0].body.starts_with("PK"));
  EXPECT_NE(reqs[0].body.find("index.html"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find(".tavrin.json"), std::string::npos);
  ProjectMeta meta = readMetaOrEmpty(dir_);
  EXPECT_EQ(meta.netlify_site_id, "site-1");
  EXPECT_EQ(meta.netlify_url, "https://site-1.netlify.app");

  // The saved token serves the next deploy, which goes to the saved site.
  ASSERT_EQ(deploy("").status, 200);
  EXPECT_EQ(netlify_.requests().at(1).path, "/api/v1/sites/site-1/deploys");
  EXPECT_EQ(netlify_.requests().at(1).header("Authorization"), "Bearer t");

  // A forgotten site is made anew in the same call.
  netlify_.script(FakeReply::text(404, "Not Found"));
  RawResponse fresh = deploy("");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(Json::parse(fresh.body)["url"], "https://site-2.netlify.app");
  EXPECT_EQ(netlify_.requests().at(3).path, "/api/v1/sites");
  EXPECT_EQ(readMetaOrEmpty(dir_).netlify_site_id, "site-2");
}

// The site's zip goes out from a file of its own: every byte of a large picture arrives, and the
// file is gone afterwards.
TEST_F(NetlifyRoute, ALargeSiteArrivesWholeAndLeavesNoFile) {
  std::string picture(6 << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : picture) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  writeText(dir_ + "/img/big.png", picture);
  RawResponse r = deploy("t");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sent = home_.outside("sent.zip"), out = home_.outside("unpacked");
  writeText(sent, netlify_.requests().at(0).body);
  CapturedRun unpacked = runCaptured({.argv = {"unzip", "-q", sent, "-d", out}}, 20s);
  ASSERT_TRUE(unpacked.status && unpacked.status->ok()) << unpacked.output;
  EXPECT_EQ(readText(out + "/img/big.png"), picture);
  EXPECT_EQ(readText(out + "/index.html"), kPage);
  for (const auto& e : fs::directory_iterator(dataDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("netlify-site")) << e.path();
  }
}

// A deploy killed mid-upload leaves its zip; the next start removes it and nothing else.
TEST_F(NetlifyRoute, ASiteZipLeftByAKilledDeployIsRemovedAtStart) {
  const fs::path root = dataDir();
  writeText((root / "netlify-site-3f9a").string(), std::string(4096, 'z'));
  writeText((root / "netlify-sites.json").string(), "{}");
  EXPECT_EQ(removeDeployLeftovers(), 1);
  EXPECT_FALSE(fs::exists(root / "netlify-site-3f9a"));
  EXPECT_TRUE(fs::exists(root / "netlify-sites.json"));
  EXPECT_EQ(removeDeployLeftovers(), 0);
}

TEST_F(NetlifyRoute, TheSiteGoesAndTheReplyNamesLinksThatStayedHome) {
  writeText(dir_ + "/index.html", "<a href=\"PRICING.md\">prices</a><img src=\"pic.png\">");
  writeText(dir_ + "/pic.png", "\x89PNG");
  writeText(dir_ + "/PRICING.md", "margins");
  writeText(dir_ + "/brand.json", "{}");
  RawResponse r = deploy("t");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["unpublished_links"], Json::array({"PRICING.md"}));
  writeText(home_.outside("sent.zip"), netlify_.requests().at(0).body);
  CapturedRun names =
      runCaptured({.argv = {"unzip", "-Z1", home_.outside("sent.zip")}}, std::chrono::seconds(10));
  EXPECT_EQ(names.output, "index.html\npic.png\nstyle.css\n");
  // The share's reply says the same.
  RawResponse shared = call("POST", "/api/projects/demo/share", R"({"Mode":"lan"})");
  if (shared.status == 200) {
    EXPECT_EQ(Json::parse(shared.body)["unpublished_links"], Json::array({"PRICING.md"}));
  }
}

TEST_F(NetlifyRoute, Failures) {
  RawResponse none = deploy("");
  EXPECT_EQ(Json::parse(none.body)["error"], "add a Netlify access token first");
  EXPECT_TRUE(netlify_.requests().empty());

  // What to do, for the owner; Netlify's own answer only in the log.
  std::string body = std::string(299, 'a') + "\xc3\xa9" + std::string(199, 'b');
  netlify_.script(FakeReply::text(401, body));
  RawResponse denied = deploy("t");
  ASSERT_EQ(denied.status, 500) << denied.body;
  std::string error = Json::parse(denied.body).value("error", "");
  EXPECT_EQ(error,
            "Netlify didn't accept the access token — make a new one in Netlify (User settings → "
            "Applications) and paste it again");
  EXPECT_EQ(fs::status(pathIn({"settings.json"})).permissions() & fs::perms::all,
            fs::perms(0600));
  EXPECT_EQ(getSettings().netlify_token, "t");

  writeMeta(dir_, {.netlify_site_id = "old"}).value();
  netlify_.script(FakeReply::text(404, "gone"));
  netlify_.script(FakeReply::text(404, "still gone"));
  RawResponse twice = deploy("");
  EXPECT_EQ(Json::parse(twice.body).value("error", ""), "Netlify refused the deploy (HTTP 404)")
      << twice.body;

  // The answer breaks off before its body is whole.
  FakeReply cut = FakeReply::text(200, std::string(100, 'x'));
  cut.dropAfter = 10;
  netlify_.script(cut);
  RawResponse unreachable = deploy("");
  EXPECT_TRUE(Json::parse(unreachable.body).value("error", "").starts_with(
      "couldn't reach Netlify: "))
      << unreachable.body;
}

// A success status is not enough: a first deploy needs the site's id and address, a later one an
// address (the answer's or the saved one). Otherwise nothing is recorded.
TEST_F(NetlifyRoute, AnAnswerWithoutASiteIsAFailure) {
  struct Case {
    ProjectMeta saved;
    std::string answer;
    std::string url;  // the address answered; "" when the deploy must fail
  } cases[] = {
      {{}, "not json", ""},
      {{}, "<html><body>502 Bad Gateway</body></html>", ""},
      {{}, R"({"url":"https://x.netlify.app","admin_url":"https://a"})", ""},
      {{}, R"({"id":"s1"})", ""},
      {{}, "[]", ""},
      {{}, std::string(5 << 20, ' ') + R"({"id":"s1","url":"https://x.netlify.app"})", ""},
      {{}, R"({"id":"s1","url":"http://x.netlify.app"})", "http://x.netlify.app"},
      {{.netlify_site_id = "s1", .netlify_url = "https://old.netlify.app"}, R"({"id":"d7"})",
       "https://old.netlify.app"},
      {{.netlify_site_id = "s1", .netlify_url = "https://old.netlify.app"}, "<html>gateway</html>",
       ""},
      {{.netlify_site_id = "s1"}, R"({"id":"d7"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 80));
    fs::remove(dir_ + "/.tavrin.json");
    if (!c.saved.netlify_site_id.empty()) writeMeta(dir_, c.saved).value();
    netlify_.script(FakeReply::text(200, c.answer, "application/json"));
    RawResponse r = deploy("t");
    Json j = Json::parse(r.body);
    ProjectMeta after = readMetaOrEmpty(dir_);
    if (c.url.empty()) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(j.value("error", ""),
                "Netlify answered 200 without a site: " + c.answer.substr(0, 300));
      EXPECT_EQ(after.netlify_site_id, c.saved.netlify_site_id);
      EXPECT_EQ(after.netlify_url, c.saved.netlify_url);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(j.value("url", ""), c.url);
      EXPECT_EQ(after.netlify_site_id, "s1");
      EXPECT_EQ(after.netlify_url, c.url);
    }
  }
}

// Netlify's answers are data: an id that is not letters, digits and "-" is refused, and a saved
// one of other characters never reaches a request's path.
TEST_F(NetlifyRoute, SiteIDsAreNeverPastedAsPaths) {
  for (const char* id : {"../../v1/accounts/x?", "a/b", "a b", "%2e%2e", "", "é"}) {
    SCOPED_TRACE(id);
    fs::remove(dir_ + "/.tavrin.json");
    const std::string answer = Json{{"id", id}, {"ssl_url", "https://x.netlify.app"}}.dump();
    netlify_.script(FakeReply::text(200, answer, "application/json"));
    RawResponse r = deploy("t");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json::parse(r.body).value("error", ""),
              "Netlify answered 200 without a site: " + answer);
    EXPECT_EQ(readMetaOrEmpty(dir_).netlify_site_id, "");
  }
  writeMeta(dir_, {.netlify_site_id = "../../v1/accounts/x?",
                   .netlify_url = "https://old.netlify.app"})
      .value();
  const size_t before = netlify_.requests().size();
  RawResponse r = deploy("t");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(netlify_.requests().at(before).path, "/api/v1/sites");
  EXPECT_EQ(readMetaOrEmpty(dir_).netlify_site_id, "site-1");
  EXPECT_EQ(Json::parse(r.body)["url"], "https://site-1.netlify.app");
}

// A site record that cannot be saved is answered: after a deploy (the next publish would make
// another site) and when a deleted site cannot be forgotten (the retry would deploy to it again).
TEST_F(NetlifyRoute, AnUnsavedSiteRecordIsAnError) {
  const std::string record = dir_ + "/.tavrin.json";
  const std::string full = "writing " + record + ": no space left on device";
  {
    WriteFaultForTest fault(WriteStep::kWrite, record, ENOSPC);
    RawResponse r = deploy("t");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json::parse(r.body).value("error", ""),
              "published at https://site-1.netlify.app, but its Netlify record couldn't be "
              "saved: " +
                  full);
  }
  writeMeta(dir_, {.netlify_site_id = "old"}).value();
  netlify_.script(FakeReply::text(404, "gone"));
  {
    WriteFaultForTest fault(WriteStep::kWrite, record, ENOSPC);
    RawResponse r = deploy("");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json::parse(r.body).value("error", ""), full);
  }
  EXPECT_EQ(netlify_.requests().size(), 2u);
  EXPECT_EQ(readMetaOrEmpty(dir_).netlify_site_id, "old");
}

}  // namespace
}  // namespace tavrin
