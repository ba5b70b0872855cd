/*
 * Checks which model-server build is chosen, from the cards and the stored setting down to the
 * release file names. Hand-built Hardware records go through preferredVariant, which may name a
 * CUDA build, and through pickVariant, which must end on a row that has a build here. Both read
 * the setting engine_variant before they look at the cards, so their tests share a fixture that
 * initialises the settings first. The tests of the chain and of the table need no settings and
 * work on plain strings.
 */
#include "runtime/install/variants.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "runtime/install/engine_variants.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

// The defaults describe a dedicated card whose driver text is empty, so the AMD and Intel rows can
// leave both out; the driver version matters for "nvidia" alone.
GPU variantCard(std::string name, std::string vendor, int64_t mb, std::string driver = "",
                bool integrated = false) {
  GPU g;
  g.name = std::move(name);
  g.vendor = std::move(vendor);
  g.vram_mb = mb;
  g.driver = std::move(driver);
  g.integrated = integrated;
  g.source = "sysfs";
  return g;
}

// Everything but the cards is fixed, so a different result between two rows can come only from
// their GPUs.
Hardware variantPC(std::vector<GPU> gpus) {
  Hardware h;
  h.os = "linux/amd64";
  h.cores = 8;
  h.ram_total_mb = 16384;
  h.gpus = std::move(gpus);
  return h;
}

class PickVariant : public HomeTest {
 protected:
  // The base set-up has to come first, so that the settings are initialised in the home it
  // prepares.
  void SetUp() override {
    HomeTest::SetUp();
    initSettings();
  }
  // Stores the text as given, unknown ids included; an empty one hands the choice back to the
  // hardware.
  void force(const std::string& v) {
    updateSettings([&](Settings& s) { s.engine_variant = v; });
  }
};

// Asks preferredVariant, so "cuda12" and "cuda13" are right answers here although the table has no
// such rows. The "cpu" rows are those where bestGPU yields no card. The drivers sit on both sides
// of the limits 528 and 580. An RTX 5070 on 566.14 passes 528 but its name matches the newest
// generation, which leaves "vulkan"; on 581.08 the test for 580 returns "cuda13" before the name
// is looked at.
TEST_F(PickVariant, ByCardAndDriver) {
  struct Case {
    const char* label;
    std::vector<GPU> gpus;
    const char* want;
  } cases[] = {
      {"no adapter", {}, "cpu"},
      {"integrated only", {variantCard("Intel UHD 770", "intel", 8192, "", true)}, "cpu"},
      {"small card", {variantCard("GeForce GTX 1050", "nvidia", 2048, "566.14")}, "cpu"},
      {"RTX 5070 on 566",
       {variantCard("NVIDIA GeForce RTX 5070", "nvidia", 12227, "566.14")},
       "vulkan"},
      {"RTX 5070 on 581",
       {variantCard("NVIDIA GeForce RTX 5070", "nvidia", 12227, "581.08")},
       "cuda13"},
      {"RTX 4070 on 566",
       {variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "566.14")},
       "cuda12"},
      {"RTX 4070 on 527",
       {variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "527.56")},
       "vulkan"},
      {"RTX 4070 on 528",
       {variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "528.02")},
       "cuda12"},
      {"RTX 4070 on 580",
       {variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "580.65.06")},
       "cuda13"},
      {"Linux driver form",
       {variantCard("NVIDIA GeForce RTX 3060", "nvidia", 12288, "550.54.14")},
       "cuda12"},
      {"RTX5090 without blank",
       {variantCard("NVIDIA GeForce RTX5090", "nvidia", 32607, "575.1")},
       "vulkan"},
      {"RTX PRO", {variantCard("NVIDIA RTX PRO 6000", "nvidia", 97887, "570.1")}, "vulkan"},
      {"Blackwell", {variantCard("NVIDIA Blackwell B200", "nvidia", 97887, "570.1")}, "vulkan"},
      {"unreadable driver",
       {variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "")},
       "vulkan"},
      {"AMD card", {variantCard("AMD Radeon RX 7600", "amd", 8176)}, "vulkan"},
      {"Intel Arc", {variantCard("Intel Arc A770", "intel", 16384)}, "vulkan"},
      // The larger card decides.
      {"AMD beside a smaller NVIDIA",
       {variantCard("NVIDIA GeForce RTX 3050", "nvidia", 4096, "566.14"),
        variantCard("AMD Radeon RX 7900", "amd", 24560)},
       "vulkan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(preferredVariant(variantPC(c.gpus)), c.want);
  }
}

// No CUDA build exists for Linux: an NVIDIA card starts on the next build along the chain rather
// than trying to install one that cannot be had.
TEST_F(PickVariant, SkipsVariantsWithoutABuildForThisSystem) {
  // An empty setting leaves the choice to the hardware. Driver 550.54.14 makes preferredVariant
  // say "cuda12"; findVariant has no row for it, so withBuild moves along the chain to "vulkan".
  struct Case {
    const char* label;
    std::vector<GPU> gpus;
    const char* setting;
    const char* want;
  } cases[] = {
      {"cuda12 card",
       {variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "550.54.14")},
       "",
       "vulkan"},
      {"cuda13 card",
       {variantCard("NVIDIA GeForce RTX 5070", "nvidia", 12227, "581.08")},
       "",
       "vulkan"},
      {"AMD card", {variantCard("AMD Radeon RX 7600", "amd", 8176)}, "", "vulkan"},
      {"no card", {}, "", "cpu"},
      {"forced cpu", {variantCard("AMD Radeon RX 7600", "amd", 8176)}, "cpu", "cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    force(c.setting);
    std::string got = pickVariant(variantPC(c.gpus));
    EXPECT_EQ(got, c.want);
    // Must stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(findVariant(got), nullptr);
    EXPECT_FALSE(findVariant(got)->asset.empty());
  }
  // The user's own choice stands: a build may have been put in place by hand.
  force("vulkan");
  // Without a card the automatic choice would be "cpu", so "vulkan" can only come from the
  // setting.
  EXPECT_EQ(pickVariant(variantPC({})), "vulkan");
  // A CUDA choice stored before this system stopped offering one counts as "auto".
  for (const char* stored : {"cuda12", "cuda13"}) {
    // findVariant returns null for both ids, so forcedVariant yields nothing and the hardware
    // decides: "vulkan" with the card, "cpu" without.
    force(stored);
    EXPECT_EQ(pickVariant(variantPC(
                  {variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "550.54.14")})),
              "vulkan");
    EXPECT_EQ(pickVariant(variantPC({})), "cpu");
  }
}

// On a PC without a card an ignored setting also ends in "cpu", so of these rows only "vulkan"
// tells a forced choice from an automatic one. Ids are compared exactly, which makes "CUDA12" as
// unknown as "custom".
TEST_F(PickVariant, ForcedSettingWinsWhenItNamesARow) {
  struct Case {
    const char* setting;
    const char* want;  // on a PC without a dedicated GPU
  } cases[] = {
      {"cuda12", "cpu"},    {"vulkan", "vulkan"}, {"cuda13", "cpu"},    {"cpu", "cpu"},
      {"auto", "cpu"},      {"", "cpu"},          {"custom", "cpu"},    {"CUDA12", "cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    force(c.setting);
    EXPECT_EQ(preferredVariant(variantPC({})), c.want);
  }
  // The counterpart with a card: driver 566.14 would give "cuda12" by itself, so "cpu" shows that
  // the setting was taken.
  force("cpu");
  EXPECT_EQ(preferredVariant(
                variantPC({variantCard("NVIDIA GeForce RTX 4070", "nvidia", 12282, "566.14")})),
            "cpu");
}

// An id outside the known ones is not kept as the first entry: "custom" and the empty id give just
// "cpu".
TEST(FallbackChain, WalksDownToTheCPU) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fallbackChain("cuda13"), (V{"cuda13", "vulkan", "cpu"}));
  EXPECT_EQ(fallbackChain("cuda12"), (V{"cuda12", "vulkan", "cpu"}));
  EXPECT_EQ(fallbackChain("vulkan"), (V{"vulkan", "cpu"}));
  EXPECT_EQ(fallbackChain("cpu"), (V{"cpu"}));
  EXPECT_EQ(fallbackChain("custom"), (V{"cpu"}));
  EXPECT_EQ(fallbackChain(""), (V{"cpu"}));
}

// The patterns are anchored at both ends, so a ".part" file is no match, and the CPU pattern does
// not take the Vulkan archive, whose name has "vulkan-" before "x64".
TEST(EngineVariants, LinuxReleaseNames) {
  struct Case {
    const char* variant;
    const char* file;
    bool matches;
  } cases[] = {
      {"cpu", "llama-b7012-bin-ubuntu-x64.zip", true},
      {"cpu", "llama-b7012-bin-ubuntu-x64.tar.gz", true},
      {"cpu", "llama-b7012-bin-ubuntu-vulkan-x64.zip", false},
      {"cpu", "llama-b7012-bin-win-cpu-x64.zip", false},
      {"cpu", "llama-b7012-bin-ubuntu-x64.zip.part", false},
      {"cpu", "llama-b7012-bin-ubuntu-arm64.zip", false},
      {"vulkan", "llama-b7012-bin-ubuntu-vulkan-x64.zip", true},
      {"vulkan", "llama-b7012-bin-ubuntu-vulkan-x64.tar.gz", true},
      {"vulkan", "llama-b7012-bin-ubuntu-x64.tar.gz", false},
      {"vulkan", "llama-b7012-bin-win-vulkan-x64.zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.file);
    const VariantSpec* v = findVariant(c.variant);
    ASSERT_NE(v, nullptr);
    std::string tag;
    // The pattern's only group captures the build tag, "b7012" from
    // "llama-b7012-bin-ubuntu-x64.zip".
    EXPECT_EQ(RE2::FullMatch(c.file, RE2(v->asset), &tag), c.matches);
    if (c.matches) {
      EXPECT_EQ(tag, "b7012");
    }
  }
  // The table holds only builds this system can get: no Linux CUDA build exists.
  std::vector<std::string> ids;
  // Collecting the ids in table order lets one comparison prove the order as well as the absence
  // of further rows.
  for (const VariantSpec& v : engineVariants()) {
    ids.push_back(v.id);
    EXPECT_FALSE(v.asset.empty()) << v.id;
    EXPECT_FALSE(v.pinned.empty()) << v.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"vulkan", "cpu"}));
  for (const char* id : {"cuda13", "cuda12"}) EXPECT_EQ(findVariant(id), nullptr) << id;
  EXPECT_EQ(findVariant("custom"), nullptr);
  EXPECT_EQ(findVariant("vulkan")->label, "Vulkan (any GPU)");
}

// "lib.so" fails because the pattern wants at least one character between "lib" and ".so". After
// ".so" only groups of a dot and digits may follow: ".0.9.4" is three of them, while ".1a" and
// ".part" fit none.
TEST(EngineVariants, LibraryNames) {
  struct Case {
    const char* name;
    bool lib;
  } cases[] = {
      {"libllama.so", true},      {"libggml-base.so.0", true}, {"libggml.so.0.9.4", true},
      {"libmtmd.so.part", false}, {"libllama.so.old", false},  {"libllama.so.tmp", false},
      {"llama.so", false},        {"libllama.a", false},       {"llama-server", false},
      {"lib.so", false},          {"ggml-cuda.dll", false},    {"libx.so.1a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEngineLibrary(c.name), c.lib);
  }
}

}  // namespace
}  // namespace tavrin
