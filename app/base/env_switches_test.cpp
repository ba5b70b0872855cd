/*
 * Holds the switch table to its rules: row order matches the enum, names are unique, and values
 * are read afresh at each call. The second test changes the real process environment and puts it
 * back. The last one scans the source tree and the README, so it needs both on disk where it runs.
 */
#include "base/env_switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error; for the README that
// makes every lookup in the last test fail.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EnvSwitches, TableIsInOrderAndNamesAreUnique) {
  std::set<std::string_view> names;
  size_t i = 0;
  for (const EnvSwitchRow& row : envSwitches()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(static_cast<size_t>(row.id), i++);
    EXPECT_TRUE(row.name.starts_with("TAVRIN_"));
    EXPECT_FALSE(row.meaning.empty());
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_EQ(envSwitchName(row.id), row.name);
  }
}

TEST(EnvSwitches, ReadsTheVariableWhenAsked) {
  struct Case {
    const char* value;  // null: unset
    std::optional<std::string> want;
    bool on;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {"", "", false},
      {" ", " ", true},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", true},
  };
  for (const EnvSwitchRow& row : envSwitches()) {
    const std::string name(row.name);
    const char* before = std::getenv(name.c_str());
    // The value is copied before the cases run, since setenv may invalidate the pointer in before.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " = " + (c.value ? c.value : "(unset)"));
      if (c.value) {
        ::setenv(name.c_str(), c.value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
      EXPECT_EQ(envSwitch(row.id), c.want);
      EXPECT_EQ(envSwitchText(row.id), c.want.value_or(""));
      EXPECT_EQ(envSwitchOn(row.id), c.on);
    }
    // A variable that was unset is removed again, not set to empty, because envSwitch tells the
    // two apart.
    if (saved) {
      ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// The program names a TAVRIN_ variable only in the tables that read them, and the README lists
// every switch.
TEST(EnvSwitches, OnlyTheTablesNameTheVariablesAndTheReadmeListsThem) {
  const fs::path root(TAVRIN_TEST_SOURCE_DIR);
  const std::set<std::string> tables = {"base/env_switches.cpp", "net/service_url.cpp",
                                        "runtime/cloud/providers.cpp"};
  std::vector<std::string> offenders;
  for (const auto& entry : fs::recursive_directory_iterator(root / "app")) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || p.extension() != ".cpp") continue;
    // generic_string uses '/' on every platform, so rel can match the entries in tables.
    const std::string rel = fs::relative(p, root / "app").generic_string();
    if (rel.ends_with("_test.cpp") || tables.contains(rel)) continue;
    // The leading quote limits the search to text right after a quote mark, so a bare mention in a
    // comment passes.
    if (readAll(p).find("\"TAVRIN_") != std::string::npos) offenders.push_back(rel);
  }
  EXPECT_TRUE(offenders.empty()) << "first: " << (offenders.empty() ? "" : offenders.front());
  const std::string readme = readAll(root / "README.md");
  for (const EnvSwitchRow& row : envSwitches()) {
    // The backticks make the match whole: listing TAVRIN_VIDEO_BROWSER_ARGS does not count as
    // listing TAVRIN_VIDEO_BROWSER.
    EXPECT_NE(readme.find("`" + std::string(row.name) + "`"), std::string::npos) << row.name;
  }
}

}  // namespace
}  // namespace tavrin
