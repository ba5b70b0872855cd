#include "runtime/install/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A killed run's download, install and update temporaries go at the next start; what a later run
// resumes or uses stays.
TEST(DownloadLeftovers, StartSweepsWhatInterruptedRunsLeft) {
  TempHome home;
  struct Case {
    std::string path;
    bool kept;
  } cases[] = {
      {"tavrin-update-3kf9a2", false},             // the self-update's checked copy
      {"engine/cpu.new/bin/llama-server", false},  // an install's staging folder
      {"engine/vulkan.new/x", false},
      {"engine/_downloads/b.zip.part.json.999999999.4.tmp", false},  // its writer is gone
      {"engine/_downloads/b.zip.part", true},                        // resumed by the next install
      {"engine/_downloads/b.zip.part.json", true},
      {"engine/cpu/bin/llama-server", true},
      {"engine/cpu.old/bin/llama-server", true},  // put back by the engine when needed
      {"models/m.gguf.part", true},
      {"models/m.gguf.part.json", true},
      {"settings.json", true},
      {"tavrin-updates.json", true},
  };
  for (const Case& c : cases) writeText(home.path(c.path), "x");
  EXPECT_EQ(removeDownloadLeftovers(), 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(home.path(c.path)), c.kept);
  }
  EXPECT_FALSE(fs::exists(home.path("engine/cpu.new")));
  EXPECT_TRUE(fs::is_directory(home.path("engine/_downloads")));
  EXPECT_EQ(removeDownloadLeftovers(), 0);
}

}  // namespace
}  // namespace tavrin
