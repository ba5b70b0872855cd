// The house's layers, read from the #include lines of every file under app/. A folder may include
// its own folder and the folders before it in kLayers; only app/platform/ may include OS headers.
// kLayers is the one place that states the order.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Lowest first. A lower layer that must reach a higher one offers a hook the higher one sets.
constexpr std::array<std::string_view, 18> kLayers = {
    "base",  // errors, Context, Channel, JSON, text, ids, pace, the log sink, process-wide values
    "platform",  // the only code that knows the OS
    "store",     // data directory, settings, workspace paths, log and crash files
    "http",      // the loopback server, its router, page files and the event hub
    "net",       // the outbound HTTP client
    "fetch",     // progress records, downloads, archives
    "chat",      // chats and memory
    "updates",   // self-update and the copies of the program on this PC
    "instance",  // single instance (it upgrades the older copies it stops)
    "tools",     // the tool record, tool table and tools
    "runtime",   // hardware, catalog, model-server install and engine, the brain gate
    "agent",     // the conversation loop
    "missions",  // missions and business operations
    "images",    // image engine
    "sites",     // sites and projects
    "launch",    // business launch
    "media",     // video, voice, channels
    "program",   // start-up, shutdown, the route table, the desktop wiring (and app/main.cpp)
};

// Headers only app/platform/ may include.
constexpr std::string_view kOsHeaders =
    R"(unistd\.h|sys/.*|fcntl\.h|poll\.h|signal\.h|pthread\.h|netinet/.*|arpa/.*|dlfcn\.h|)"
    R"(dirent\.h|spawn\.h|termios\.h|ifaddrs\.h|netdb\.h)";

std::optional<size_t> layerOf(std::string_view folder) {
  auto it = std::find(kLayers.begin(), kLayers.end(), folder);
  if (it == kLayers.end()) return std::nullopt;
  return static_cast<size_t>(it - kLayers.begin());
}

struct Include {
  std::string path;
  bool system = false;  // <...>
};

std::vector<Include> includesOf(const fs::path& file) {
  static const RE2 kLine(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
  std::vector<Include> out;
  std::ifstream in(file);
  std::string line, open, path;
  while (std::getline(in, line)) {
    if (RE2::PartialMatch(line, kLine, &open, &path)) out.push_back({path, open == "<"});
  }
  return out;
}

// The problems of one file: `folder` is its top folder under app/ ("program" for app/main.cpp).
std::vector<std::string> problemsOf(std::string_view folder, const std::vector<Include>& incs) {
  static const RE2 kOs{std::string(kOsHeaders)};
  std::vector<std::string> out;
  auto own = layerOf(folder);
  if (!own) return {"folder \"" + std::string(folder) + "\" is not in the layer table"};
  for (const Include& inc : incs) {
    if (inc.system) {
      if (folder != "platform" && RE2::FullMatch(inc.path, kOs)) {
        out.push_back("includes the OS header <" + inc.path + ">");
      }
      continue;
    }
    auto slash = inc.path.find('/');
    if (slash == std::string::npos) continue;
    std::string top = inc.path.substr(0, slash);
    if (top == "tests") continue;  // test support, for *_test.cpp files
    auto theirs = layerOf(top);
    if (!theirs) {
      out.push_back("includes \"" + inc.path + "\" from a folder not in the layer table");
    } else if (*theirs > *own) {
      out.push_back("includes \"" + inc.path + "\" from a higher layer");
    }
  }
  return out;
}

TEST(Layering, RulesCatchUpwardIncludesAndOsHeaders) {
  struct Case {
    std::string_view folder;
    std::vector<Include> incs;
    size_t problems;
  };
  const Case cases[] = {
      {"runtime", {{"agent/growth.h"}}, 1},
      {"runtime", {{"net/http_client.h"}, {"base/json.h"}, {"runtime/engine/engine.h"}}, 0},
      {"chat", {{"unistd.h", true}}, 1},
      {"chat", {{"sys/stat.h", true}, {"vector", true}}, 1},
      {"platform", {{"unistd.h", true}, {"base/error.h"}}, 0},
      {"platform", {{"store/settings.h"}}, 1},
      {"base", {{"platform/fs.h"}}, 1},
      {"program", {{"media/loops.h"}, {"agent/growth.h"}}, 0},
      {"http", {{"core/log.h"}}, 1},
      {"nowhere", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + (c.incs.empty() ? "" : c.incs.front().path));
    EXPECT_EQ(problemsOf(c.folder, c.incs).size(), c.problems);
  }
}

TEST(Layering, EveryFileUnderAppKeepsTheOrder) {
  const fs::path app = fs::path(TAVRIN_TEST_SOURCE_DIR) / "app";
  ASSERT_TRUE(fs::is_directory(app)) << app;
  size_t files = 0;
  std::vector<std::string> problems;
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".h" && p.extension() != ".cpp")) continue;
    fs::path rel = fs::relative(p, app);
    std::string folder = rel.has_parent_path() ? rel.begin()->string() : "program";
    ++files;
    for (const std::string& problem : problemsOf(folder, includesOf(p))) {
      problems.push_back(rel.string() + ": " + problem);
    }
  }
  EXPECT_GT(files, 100u);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace tavrin
