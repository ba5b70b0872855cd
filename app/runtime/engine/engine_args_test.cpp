/*
 * Checks the argument list by exact comparison once and then flag by flag, with tables of RAM
 * sizes on both sides of each threshold. The fixture runs on HomeTest, whose home() gives the
 * expected paths, and holds the settings that a test changes before calling engineArgs. Hardware
 * is made up by argsPC, so results don't depend on the machine running the tests. The last test
 * covers the port picker and needs no fixture.
 */
#include "runtime/engine/engine_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/tcp_socket.h"
#include "runtime/catalog/model_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Only the core count and the RAM matter to engineArgs; the cores come back as the value of -tb.
Hardware argsPC(int64_t ramMB, int cores = 8) {
  Hardware h;
  h.os = "linux/amd64";
  h.cores = cores;
  h.ram_total_mb = ramMB;
  return h;
}

const ModelSpec& row(const char* id) {
  const ModelSpec* m = modelByID(id);
  EXPECT_NE(m, nullptr) << id;
  return *m;
}

// The value after `flag`, or "(absent)".
std::string valueOf(const Args& a, const std::string& flag) {
  // Finds the first occurrence only, so a repeated flag such as --lora needs a comparison of the
  // list itself. A flag in last place has no value and counts as absent.
  auto it = std::find(a.begin(), a.end(), flag);
  if (it == a.end() || it + 1 == a.end()) return "(absent)";
  return *(it + 1);
}
bool hasFlag(const Args& a, const std::string& flag) {
  return std::find(a.begin(), a.end(), flag) != a.end();
}

// The path variables are process-wide and would redirect modelPath and mmprojPath in later tests,
// so they are cleared even when a test fails halfway. GoogleTest builds a new fixture per test, so
// settings starts from its defaults each time.
class EngineArgs : public HomeTest {
 protected:
  void TearDown() override {
    ::unsetenv("TAVRIN_MODEL_PATH");
    ::unsetenv("TAVRIN_MMPROJ_PATH");
    HomeTest::TearDown();
  }
  Settings settings;
};

// Compares the whole vector, so a moved, added or missing flag fails here. The numbers follow from
// the inputs: 8192 MB / 16 = 512 for the cache, 16384 tokens through the compact branch, and 10
// minutes * 60 = 600 seconds.
TEST_F(EngineArgs, FullListInItsFixedOrder) {
  settings.idle_unload_min = 10;
  Args a = engineArgs(row("spark"), "cpu", 18555, true, true, {"/a/one.gguf", "/a/two.gguf"},
                      settings, argsPC(8192, 12));
  Args want = {"-m",
               home("models/MiniCPM5-2B-Q4_K_M.gguf"),
               "--host",
               "127.0.0.1",
               "--port",
               "18555",
               "--alias",
               "tavrin",
               "--jinja",
               "--no-webui",
               "-np",
               "1",
               "--reasoning-format",
               "deepseek",
               "--cache-ram",
               "512",
               "--slot-save-path",
               home("engine/slots"),
               "-c",
               "16384",
               "-ngl",
               "0",
               "-tb",
               "12",
               "-ctk",
               "q8_0",
               "-ctv",
               "q8_0",
               "--mmproj",
               home("models/MiniCPM5-2B-Q4_K_M.mmproj.gguf"),
               "--lora",
               "/a/one.gguf",
               "--lora",
               "/a/two.gguf",
               "--lora-init-without-apply",
               "--sleep-idle-seconds",
               "600"};
  EXPECT_EQ(a, want);
  // The folder is a side effect of building the list; nothing in this test creates it.
  EXPECT_TRUE(fs::is_directory(home("engine/slots")));
}

TEST_F(EngineArgs, CacheRam) {
  // Covers the cap (65536 / 8 = 8192, cut to 4096) and the switch of divisor for a full_attn
  // model: 16383 / 16 rounds down to 1023, while 16384 / 8 gives 2048. Zero RAM gives 0.
  struct Case {
    const char* model;
    int64_t ram;
    const char* want;
  } cases[] = {
      {"core", 16384, "2048"},  {"core", 65536, "4096"},  {"spark", 8192, "512"},
      {"spark", 16384, "2048"}, {"spark", 16383, "1023"}, {"mini", 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.ram));
    EXPECT_EQ(valueOf(engineArgs(row(c.model), "cpu", 1, false, true, {}, settings, argsPC(c.ram)),
                      "--cache-ram"),
              c.want);
  }
}

TEST_F(EngineArgs, CPUContextAndCompactCache) {
  // Rows sit in pairs around the limits 7168, 12288 and 24576. At 8192 MB spark gets 16384 tokens
  // only with the compact cache and drops to 8192 when that is disallowed. At 6000 MB it keeps the
  // compact cache but not the larger context. The rows with a setting show that it replaces the
  // token count and leaves the cache choice alone.
  struct Case {
    const char* model;
    int64_t ram;
    bool compactAllowed;
    int64_t setting;
    const char* ctx;
    bool compact;
  } cases[] = {
      {"mini", 8192, true, 0, "16384", false},   {"core", 8192, true, 0, "8192", false},
      {"spark", 8192, true, 0, "16384", true},   {"spark", 8192, false, 0, "8192", false},
      {"lite", 8192, true, 0, "16384", false},  // 2.7 GiB, below 4 GiB
      {"mini", 7167, true, 0, "8192", false},    {"mini", 7168, true, 0, "16384", false},
      {"mini", 6000, true, 0, "8192", false},    {"core", 6000, true, 0, "8192", false},
      {"spark", 6000, true, 0, "8192", true},    {"core", 12287, true, 0, "8192", false},
      {"core", 12288, true, 0, "16384", false},  {"core", 24575, true, 0, "16384", false},
      {"spark", 24575, true, 0, "16384", true},  {"core", 24576, true, 0, "32768", false},
      {"mini", 32000, true, 0, "32768", false},  {"spark", 32000, true, 0, "32768", false},
      {"max", 32000, true, 0, "32768", false},   {"core", 8192, true, 12000, "12000", false},
      {"spark", 8192, true, 4096, "4096", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.ram) +
                 (c.compactAllowed ? "" : " compact off") + " setting " +
                 std::to_string(c.setting));
    settings.context_size = c.setting;
    Args a =
        engineArgs(row(c.model), "cpu", 1, false, c.compactAllowed, {}, settings, argsPC(c.ram, 6));
    EXPECT_EQ(valueOf(a, "-c"), c.ctx);
    EXPECT_EQ(valueOf(a, "-ngl"), "0");
    EXPECT_EQ(valueOf(a, "-tb"), "6");
    EXPECT_EQ(hasFlag(a, "-ctk"), c.compact);
    EXPECT_EQ(hasFlag(a, "-ctv"), c.compact);
    EXPECT_FALSE(hasFlag(a, "--fit-ctx"));
  }
}

TEST_F(EngineArgs, GPUBuildsFitTheContextUnlessSet) {
  // Every variant other than "cpu" takes the same path, including "custom".
  for (const char* variant : {"vulkan", "cuda12", "cuda13", "custom"}) {
    SCOPED_TRACE(variant);
    // Reset on each pass, because the previous variant left 32768 here.
    settings.context_size = 0;
    Args a = engineArgs(row("spark"), variant, 1, false, true, {}, settings, argsPC(8192));
    EXPECT_EQ(valueOf(a, "--fit-ctx"), "16384");
    // The same model and RAM would get the compact cache on the cpu build; here both cache flags
    // must stay out.
    for (const char* absent : {"-c", "-ngl", "-tb", "-ctk", "-ctv"})
      EXPECT_FALSE(hasFlag(a, absent)) << absent;
    settings.context_size = 32768;
    a = engineArgs(row("spark"), variant, 1, false, true, {}, settings, argsPC(8192));
    EXPECT_EQ(valueOf(a, "-c"), "32768");
    EXPECT_FALSE(hasFlag(a, "--fit-ctx"));
  }
}

TEST_F(EngineArgs, OptionalTail) {
  Args none = engineArgs(row("core"), "cpu", 1, false, true, {}, settings, argsPC(16384));
  for (const char* absent :
       {"--lora", "--lora-init-without-apply", "--mmproj", "--sleep-idle-seconds"}) {
    EXPECT_FALSE(hasFlag(none, absent)) << absent;
  }
  // With nothing optional the list ends at the thread count, 8 by argsPC's default, which also
  // shows that no cache type flags follow.
  EXPECT_EQ(Args(none.end() - 2, none.end()), (Args{"-tb", "8"}));

  Args one =
      engineArgs(row("core"), "vulkan", 1, false, true, {"/x/a.gguf"}, settings, argsPC(16384));
  // The flag that keeps adapters unapplied comes once, after the last file.
  EXPECT_EQ(Args(one.end() - 3, one.end()),
            (Args{"--lora", "/x/a.gguf", "--lora-init-without-apply"}));
}

TEST_F(EngineArgs, FilePaths) {
  EXPECT_EQ(modelPath(row("core")), home("models/Qwen3.5-9B-UD-Q4_K_XL.gguf"));
  EXPECT_EQ(mmprojPath(row("core")), home("models/Qwen3.5-9B-UD-Q4_K_XL.mmproj.gguf"));
  EXPECT_EQ(slotDir(), home("engine/slots"));
  // A file name without the .gguf ending keeps its whole name and gets the vision suffix appended,
  // whereas for core the suffix takes the place of .gguf.
  ModelSpec odd;
  odd.file = "weights.bin";
  EXPECT_EQ(mmprojPath(odd), home("models/weights.bin.mmproj.gguf"));

  ::setenv("TAVRIN_MODEL_PATH", "/models/tiny.gguf", 1);
  ::setenv("TAVRIN_MMPROJ_PATH", "/models/tiny-vision.gguf", 1);
  // The variables override the path for each catalog row, whatever its file name.
  for (const auto& m : modelCatalog()) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(modelPath(m), "/models/tiny.gguf");
    EXPECT_EQ(mmprojPath(m), "/models/tiny-vision.gguf");
  }
  // Vision is on here because --mmproj is left out otherwise, even with the variable set.
  Args a = engineArgs(row("max"), "vulkan", 1, true, true, {}, settings, argsPC(16384));
  EXPECT_EQ(valueOf(a, "-m"), "/models/tiny.gguf");
  EXPECT_EQ(valueOf(a, "--mmproj"), "/models/tiny-vision.gguf");
}

TEST(FreePort, GivesAnEphemeralPort) {
  int p = freePort();
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 65536);
  // 18080 is the fallback and lies outside the system's ephemeral range.
  EXPECT_NE(p, 18080);
}

}  // namespace
}  // namespace tavrin
