// The house's layers, read from the #include lines of every file under app/. A folder may include
// its own folder and the folders before it in kLayers; only app/platform/ may include OS headers.
// Within a folder listed in kSubLayers, a file may include its own sub-folder, the sub-folders
// before it and the folder's root, which counts as below all of them. kLayers and kSubLayers are
// the one place that states each order.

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

// The folders whose sub-folders keep an order too, each lowest first. The folder's root is below
// them all unless the order names it, as "". Tests (*_test.cpp) are left out: one beside a lower
// sub-folder may drive the whole folder, as a turn does.
struct SubLayers {
  std::string_view folder;
  std::vector<std::string_view> order;
};
const std::array<SubLayers, 6> kSubLayers = {{
    // request: what one model request carries and what every part of the loop shares; instant:
    // answers without the model; upkeep: work beside the chats; loop: the run of a turn; turn:
    // starting turns and their routes.
    {"agent", {"request", "instant", "upkeep", "loop", "turn"}},
    // The model runtime from the PC up to the setup runner, the state snapshot and the routes.
    {"runtime", {"hardware", "catalog", "install", "engine", "gate", "cloud", "upgrade", "setup"}},
    // The tools, each on the record and args at the root; the tool table over them all.
    {"tools", {"docs", "web", "files", "command", "checks", "mcp", "table"}},
    // Pixels and codecs; the drawing server; print art, mockups and the drawing tools; the routes
    // at the root over them all.
    {"images", {"pixels", "engine", "print", ""}},
    // The books (ledger, history, notebook, pace) under the mission engine at the root; the
    // business's sales poll, letter and tools over it.
    {"missions", {"books", "", "business"}},
    // Phone channels, voice, video, social accounts.
    {"media", {"phone", "voice", "video", "social"}},
}};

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

// The rank of a sub-folder of `folder` in kSubLayers (the root is ""; 0 when the order does not
// name it); nullopt when the folder has no sub-folder order, or the sub-folder is not in it.
std::optional<size_t> subLayerOf(std::string_view folder, std::string_view sub) {
  for (const SubLayers& s : kSubLayers) {
    if (s.folder != folder) continue;
    if (sub.empty() && std::find(s.order.begin(), s.order.end(), "") == s.order.end()) return 0;
    auto it = std::find(s.order.begin(), s.order.end(), sub);
    if (it == s.order.end()) return std::nullopt;
    return static_cast<size_t>(it - s.order.begin()) + 1;
  }
  return std::nullopt;
}

bool hasSubLayers(std::string_view folder) {
  return std::any_of(kSubLayers.begin(), kSubLayers.end(),
                     [&](const SubLayers& s) { return s.folder == folder; });
}

// The sub-folder of a path below app/ ("agent/loop/run_agent.h" -> "loop"); empty for a file at
// its folder's root.
std::string subFolderOf(std::string_view path) {
  auto first = path.find('/');
  if (first == std::string_view::npos) return "";
  auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return "";
  return std::string(path.substr(first + 1, second - first - 1));
}

// The sub-folder problems of one file in `folder`/`sub` (sub empty: the folder's root).
std::vector<std::string> subProblemsOf(std::string_view folder, std::string_view sub,
                                       const std::vector<Include>& incs) {
  if (!hasSubLayers(folder)) return {};
  auto own = subLayerOf(folder, sub);
  if (!own) return {"sub-folder \"" + std::string(sub) + "\" is not in the sub-folder table"};
  std::vector<std::string> out;
  for (const Include& inc : incs) {
    if (inc.system || !inc.path.starts_with(std::string(folder) + "/")) continue;
    const std::string theirSub = subFolderOf(inc.path);
    auto theirs = subLayerOf(folder, theirSub);
    if (!theirs) {
      out.push_back("includes \"" + inc.path + "\" from a sub-folder not in the sub-folder table");
    } else if (*theirs > *own) {
      out.push_back("includes \"" + inc.path + "\" from a higher sub-folder");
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

TEST(Layering, SubFolderRulesCatchIncludesAgainstTheOrder) {
  struct Case {
    std::string_view folder;
    std::string_view sub;
    std::vector<Include> incs;
    size_t problems;
  };
  const Case cases[] = {
      // Down, sideways within the sub-folder, and to the root: fine.
      {"agent",
       "turn",
       {{"agent/loop/run_agent.h"}, {"agent/turn/open_api.h"}, {"agent/turn.h"}},
       0},
      {"agent", "request", {{"agent/turn.h"}, {"base/json.h"}, {"tools/tool.h"}}, 0},
      // Up from a sub-folder, and from the root into any sub-folder.
      {"agent", "request", {{"agent/loop/run_agent.h"}}, 1},
      {"agent", "", {{"agent/request/stream.h"}}, 1},
      {"runtime", "engine", {{"runtime/gate/brain_gate.h"}, {"runtime/catalog/catalog.h"}}, 1},
      {"tools", "files", {{"tools/command/run_command.h"}, {"tools/args.h"}}, 1},
      // A root the order names sits where it says.
      {"missions", "", {{"missions/books/ledger.h"}}, 0},
      {"missions", "", {{"missions/business/sales.h"}}, 1},
      {"missions", "business", {{"missions/mission.h"}, {"missions/books/ledger.h"}}, 0},
      {"missions", "books", {{"missions/mission.h"}}, 1},
      // A sub-folder missing from the table, as the includer or as the included.
      {"agent", "misc", {}, 1},
      {"agent", "loop", {{"agent/misc/x.h"}}, 1},
      // Folders without an order of their sub-folders are not checked here.
      {"sites", "anything", {{"sites/other/x.h"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + std::string(c.sub) + " " +
                 (c.incs.empty() ? "" : c.incs.front().path));
    EXPECT_EQ(subProblemsOf(c.folder, c.sub, c.incs).size(), c.problems);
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
    const std::vector<Include> incs = includesOf(p);
    for (const std::string& problem : problemsOf(folder, incs)) {
      problems.push_back(rel.string() + ": " + problem);
    }
    if (p.filename().string().ends_with("_test.cpp")) continue;
    for (const std::string& problem : subProblemsOf(folder, subFolderOf(rel.string()), incs)) {
      problems.push_back(rel.string() + ": " + problem);
    }
  }
  EXPECT_GT(files, 100u);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace tavrin
