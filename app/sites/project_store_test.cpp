// The project store as the sites use it: names, paths, listings, the zip, metadata and deletion.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/clock.h"
#include "platform/fs.h"
#include "platform/run_captured.h"
#include "sites/project_meta.h"
#include "sites/project_zip.h"
#include "sites/projects.h"
#include "store/project_files.h"
#include "tests/support/fifo.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ProjectStore : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    projects_ = projectsRoot();
  }
  std::string project(const std::string& rel) const { return projects_ + "/" + rel; }
  void file(const std::string& rel, std::string_view text = "x") {
    fs::create_directories(fs::path(project(rel)).parent_path());
    writeText(project(rel), std::string(text));
  }
  static std::vector<std::string> paths(const std::vector<ProjectFile>& files) {
    std::vector<std::string> out;
    for (const ProjectFile& f : files) out.push_back(f.path);
    return out;
  }
  std::string read(const std::string& path) {
    auto r = readFile(path);
    return r ? *r : "<" + r.error().message() + ">";
  }

  std::string projects_;
};

TEST_F(ProjectStore, ProjectNames) {
  fs::create_directories(project("My Site"));
  fs::create_directories(project("abc"));
  file("plain");
  struct Case {
    std::string name, want, error;
  } cases[] = {
      {"My Site!", "My Site", ""},
      {"  abc ", "abc", ""},
      {std::string("a\x01\tb\0c\x7f", 7), "abc", ""},
      {"", "", "bad project name"},
      {"   ", "", "bad project name"},
      {".", "", "bad project name"},
      {"..", "", "bad project name"},
      {"/..", "", "bad project name"},
      {"../x", "", "project not found"},
      {"....", "", "project not found"},
      {"plain", "", "project not found"},
      {"nope", "", "project not found"},
      {std::string(300, 'a'), "", "project not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = projectDir(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_EQ(*dir, project(c.want));
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().message(), c.error);
    }
  }
  EXPECT_EQ(cleanProjectName("../x"), "..x");
  EXPECT_EQ(cleanProjectName(" My Site! "), "My Site");
}

TEST_F(ProjectStore, ProjectOfAndInside) {
  fs::create_directories(project("shop/images"));
  fs::create_directories(at("sibling"));
  struct Of {
    std::string path, project, rest;
  } ofs[] = {
      {project("shop/images/a.png"), "shop", "images/a.png"},
      {project("shop"), "", ""},
      {projects_, "", ""},
      {at("a.png"), "", ""},
      {project("../a.png"), "", ""},
      {"/etc/hostname", "", ""},
  };
  for (const Of& c : ofs) {
    SCOPED_TRACE(c.path);
    ProjectPath p = projectOf(c.path);
    EXPECT_EQ(p.project, c.project);
    EXPECT_EQ(p.rest, c.rest);
  }
  struct In {
    std::string root, path;
    bool want;
  } ins[] = {
      {ws_, ws_, true},
      {ws_, at("Projects/shop/x"), true},
      {ws_, at("..notes"), true},
      {ws_, fs::path(ws_).parent_path().string(), false},
      {at("Projects"), at("Projects/../sibling"), false},
      {ws_, at("../sibling"), false},
      {ws_, "Projects/shop", false},
  };
  for (const In& c : ins) {
    SCOPED_TRACE(c.root + " | " + c.path);
    EXPECT_EQ(inside(c.root, c.path), c.want);
  }
}

TEST_F(ProjectStore, EntryPages) {
  file("a/about/Index.HTML");
  file("a/b.html");
  file("a/z.txt");
  file("b/home.htm");
  file("c/index.html");
  file("c/a.html");
  fs::create_directories(project("d"));
  EXPECT_EQ(entryFile(project("a")), "about/Index.HTML");
  EXPECT_EQ(entryFile(project("b")), "");
  EXPECT_EQ(entryFile(project("c")), "index.html");
  EXPECT_EQ(entryFile(project("d")), "");
}

TEST_F(ProjectStore, ListsOnlyRegularVisibleFilesAndZipsThem) {
  file("site/.git/HEAD");
  file("site/node_modules/lib/index.js");
  file("site/.env", "SECRET=1");
  file("site/index.html", "<h1>hello</h1>");
  ASSERT_TRUE(makeFifo(project("site/pipe")));
  fs::create_symlink("/etc/hostname", project("site/host"));
  fs::create_symlink(project("site/loop"), project("site/loop"));
  fs::create_directory_symlink("/etc", project("site/etc"));

  const std::string dir = project("site");
  EXPECT_EQ(paths(listProjectFiles(dir)), std::vector<std::string>{"index.html"});

  const std::string zip = at("site.zip");
  const auto start = std::chrono::steady_clock::now();
  auto bytes = zipProject(dir);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  writeText(zip, *bytes);
  CapturedRun run = runCaptured({.argv = {"unzip", "-Z1", zip}}, std::chrono::seconds(10));
  ASSERT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(run.output, "index.html\n");
  run = runCaptured({.argv = {"unzip", "-p", zip, "index.html"}}, std::chrono::seconds(10));
  EXPECT_EQ(run.output, "<h1>hello</h1>");
}

TEST_F(ProjectStore, ZipStreamsInBlocksAndStopsWhenTheOutputGoes) {
  std::string big(50000, 'a');  // letters in no pattern Deflate can shrink much
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  file("site/a.txt", big);
  file("site/b/c.txt", "c");
  std::string out;
  size_t pieces = 0, largest = 0;
  auto ok = writeZip(
      [&](std::string_view piece) {
        ++pieces;
        largest = std::max(largest, piece.size());
        out.append(piece);
        return true;
      },
      project("site"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(largest, 4096u);
  writeText(at("s.zip"), out);
  CapturedRun run = runCaptured({.argv = {"unzip", "-p", at("s.zip"), "a.txt"}},
                                std::chrono::seconds(10), 1 << 20);
  EXPECT_EQ(run.output, big);

  size_t calls = 0;
  auto gone = writeZip([&](std::string_view) { return ++calls < 2; }, project("site"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("writing zip: ")) << gone.error().message();
}

TEST_F(ProjectStore, ZipEntriesAreDeflatedAndDatedInLocalTime) {
  file("site/index.html", std::string(2000, 'x'));
  fs::last_write_time(project("site/index.html"),
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                          std::chrono::seconds(1700000000))));  // 2023-11-14 22:13:20 UTC
  const char* oldTZ = std::getenv("TZ");
  const std::string saved = oldTZ ? oldTZ : "";
  ::setenv("TZ", "UTC-9", 1);  // nine hours east: 2023-11-15 07:13:20
  ::tzset();
  auto bytes = zipProject(project("site"));
  if (oldTZ) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_GT(bytes->size(), 30u);
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at])) |
           static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at + 1])) << 8;
  };
  EXPECT_EQ(bytes->substr(0, 4), std::string("PK\x03\x04"));
  EXPECT_EQ(u16(8), 8u);  // Deflate
  const unsigned time = u16(10), date = u16(12);
  EXPECT_EQ(time >> 11, 7u);
  EXPECT_EQ((time >> 5) & 63, 13u);
  EXPECT_EQ((time & 31) * 2, 20u);
  EXPECT_EQ((date >> 9) + 1980, 2023u);
  EXPECT_EQ((date >> 5) & 15, 11u);
  EXPECT_EQ(date & 31, 15u);
}

TEST_F(ProjectStore, LinksInsideTheProjectAreListed) {
  file("site/css/a.css", "body{}");
  fs::create_symlink("css/a.css", project("site/style.css"));
  fs::create_symlink("../other/x", project("site/out"));
  file("other/x");
  EXPECT_EQ(paths(listProjectFiles(project("site"))),
            (std::vector<std::string>{"css/a.css", "style.css"}));
  auto bytes = zipProject(project("site"));
  ASSERT_TRUE(bytes.has_value());
  writeText(at("s.zip"), *bytes);
  CapturedRun run = runCaptured({.argv = {"unzip", "-Z1", at("s.zip")}}, std::chrono::seconds(10));
  EXPECT_EQ(run.output, "css/a.css\nstyle.css\n");
}

TEST_F(ProjectStore, CapsTheListInWalkOrderThenSortsByPath) {
  // The walk enters "a" before it reaches "a.txt", which sorts first by path: the cap cuts it.
  for (int i = 0; i < 2049; ++i) {
    file(fmt::format("big/a/f{:04}", i));
  }
  file("big/a.txt");
  const std::vector<ProjectFile> files = listProjectFiles(project("big"));
  ASSERT_EQ(files.size(), 2001u);
  EXPECT_EQ(files.front().path, "a/f0000");
  EXPECT_EQ(files.back().path, "a/f2000");
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  auto list = listProjects();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].files, 2001);
}

TEST_F(ProjectStore, ProjectsListRows) {
  fs::create_directories(project("empty"));
  file("shop/index.html");
  file("blog/posts/one.html");
  file("node_modules/x.js");
  file(".hidden/index.html");
  file("notes.txt");
  fs::last_write_time(project("blog/posts/one.html"),
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(writeMeta(project("shop"), {.netlify_url = "https://shop.example"}).has_value());

  auto list = listProjects();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "shop");
  EXPECT_EQ(list[0].entry, "index.html");
  EXPECT_EQ(list[0].netlify, "https://shop.example");
  EXPECT_TRUE(list[0].shares.empty());
  EXPECT_EQ(list[1].name, "blog");
  EXPECT_EQ(list[1].entry, "posts/one.html");
  EXPECT_EQ(list[2].name, "empty");
  EXPECT_EQ(list[2].files, 0);
  EXPECT_EQ(list[2].updated, 0);
  EXPECT_EQ(list[2].entry, "");
  EXPECT_TRUE(listProjectFiles(project("empty")).empty());
  EXPECT_EQ(toJSON(projectInfoJSON(list[2])),
            R"({"name":"empty","files":0,"updated":0,"entry":"","shares":{}})");
  EXPECT_EQ(toJSON(projectInfoJSON(list[0])).find(R"("netlify":"https://shop.example")") ==
                std::string::npos,
            false);
  EXPECT_EQ(recentProjectNames(2), "shop, blog");
}

// A new project goes to a folder that is missing, empty or marked as the caller's own; a
// folder marked for another kind of project, a plain file or a link is passed over.
TEST_F(ProjectStore, FreeFolderNames) {
  file("site/site.json", "{}");
  file("brand/brand.json", "{}");
  file("mine/index.html");
  file("mine-2/index.html");
  file("plain");
  fs::create_directories(project("empty"));
  fs::create_directory_symlink(project("empty"), project("link"));
  struct Case {
    std::string name, marker, want;
  } cases[] = {
      {"site", "site.json", "site"},    {"site", "brand.json", "site-2"},
      {"brand", "brand.json", "brand"}, {"brand", "site.json", "brand-2"},
      {"mine", "site.json", "mine-3"},  {"plain", "site.json", "plain-2"},
      {"empty", "site.json", "empty"},  {"link", "site.json", "link-2"},
      {"new", "brand.json", "new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(freeProjectFolder(c.name, c.marker), c.want) << c.name << " " << c.marker;
  }
}

TEST_F(ProjectStore, DeletingMovesToTheTrash) {
  file("shop/index.html");
  TestClock clock(1700000000);
  ScopedTestClock use(clock);
  EXPECT_EQ(deleteProject("shop"), at(".trash/shop-1700000000"));
  EXPECT_FALSE(fs::exists(project("shop")));
  EXPECT_TRUE(fs::is_regular_file(at(".trash/shop-1700000000/index.html")));

  std::vector<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(ws_)) before.push_back(e.path());
  EXPECT_EQ(deleteProject("nope"), "");
  EXPECT_EQ(deleteProject(".."), "");
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(ws_)) after.push_back(e.path());
  EXPECT_EQ(before, after);
}

TEST_F(ProjectStore, MetadataFile) {
  const std::string dir = project("site");
  fs::create_directories(dir);
  const std::string path = dir + "/.tavrin.json";
  EXPECT_TRUE(readMeta(dir).has_value());  // missing: empty

  ASSERT_TRUE(writeMeta(dir, {.netlify_site_id = "id1", .netlify_admin = "https://a"}));
  EXPECT_EQ(read(path),
            "{\n  \"netlify_site_id\": \"id1\",\n  \"netlify_admin\": \"https://a\"\n}");
  ASSERT_TRUE(writeMeta(dir, {}));
  EXPECT_EQ(read(path), "{}");

  for (std::string bad : {std::string("{"), std::string("[]"),
                          std::string(R"({"netlify_site_id":5})"), std::string(300000, '[')}) {
    SCOPED_TRACE(bad.substr(0, 20));
    writeText(path, bad);
    auto m = readMeta(dir);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->netlify_site_id, "");
  }
  writeText(path, std::string(5 << 20, '['));
  EXPECT_FALSE(readMeta(dir).has_value());  // over the limit: cannot be read
  EXPECT_EQ(readMetaOrEmpty(dir).netlify_url, "");
}

TEST_F(ProjectStore, BrokenMetadataIsKeptAndUnreadableIsNeverReplaced) {
  const std::string dir = project("site");
  fs::create_directories(dir);
  const std::string path = dir + "/.tavrin.json";
  writeText(path, "{");
  ASSERT_TRUE(writeMeta(dir, {.netlify_url = "https://x"}));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tavrin.json.broken-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), "{");
  EXPECT_EQ(read(path), "{\n  \"netlify_url\": \"https://x\"\n}");

  const std::string held = R"({"netlify_site_id":"keep"})";
  writeText(path, held);
  {
    FileFaultForTest fault(FileStep::kRead, path, EACCES);
    auto m = readMeta(dir);
    ASSERT_FALSE(m.has_value());
    EXPECT_FALSE(writeMeta(dir, {.netlify_site_id = "second"}).has_value());
    EXPECT_EQ(readMetaOrEmpty(dir).netlify_site_id, "");
  }
  EXPECT_EQ(read(path), held);
}

}  // namespace
}  // namespace tavrin
