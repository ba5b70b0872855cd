/*
 * Feeds fixed texts to the four parsers and compares the results, without running any tool. The
 * listing tests mix good lines with near misses and check the count first, since the later checks
 * index into the vector. The version and vendor tests walk tables of input and expected result.
 */
#include "runtime/hardware/hardware_parse.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(ParseNvidiaSMI, ReadsRowsAndSkipsShortOnes) {
  std::string out =
      "NVIDIA GeForce RTX 4090, 24564, 23012, 566.14\r\n"
      "garbage line\n"
      "NVIDIA GeForce RTX 3060,12288,11000\n"
      "\n"
      "  Tesla T4 , [N/A], -5 , 550.54.14 , extra\n"
      "NVIDIA A100, 81920MiB, 1e3, \n";
  auto gpus = parseNvidiaSMI(out);
  // Of the six lines, "garbage line" and the blank one have a single field and the RTX 3060 line
  // has three, so rows one, five and six remain.
  ASSERT_EQ(gpus.size(), 3u);
  // This row ends in "\r\n"; the driver matches only because trimming takes the "\r" off the last
  // field.
  EXPECT_EQ(gpus[0], (GPU{.name = "NVIDIA GeForce RTX 4090",
                          .vendor = "nvidia",
                          .vram_mb = 24564,
                          .free_mb = 23012,
                          .driver = "566.14",
                          .integrated = false,
                          .source = "nvidia-smi"}));
  // Non-numeric or signed memory fields count as 0; extra fields are ignored.
  EXPECT_EQ(gpus[1].name, "Tesla T4");
  EXPECT_EQ(gpus[1].vram_mb, 0);
  EXPECT_EQ(gpus[1].free_mb, 0);
  EXPECT_EQ(gpus[1].driver, "550.54.14");
  EXPECT_EQ(gpus[2].name, "NVIDIA A100");
  // A unit stuck to the number spoils the whole field; the leading 81920 is not used.
  EXPECT_EQ(gpus[2].vram_mb, 0);
  // The blank after the last comma still counts as a fourth field, so the row is kept with an
  // empty driver.
  EXPECT_EQ(gpus[2].driver, "");
  EXPECT_TRUE(parseNvidiaSMI("").empty());
  // The number does not fit int64_t: the memory falls to 0 but the row stays.
  EXPECT_EQ(parseNvidiaSMI("x, 99999999999999999999999, 1, 2")[0].vram_mb, 0);
}

// The count of dot-separated parts picks the rule. "560" is one part and gives 0, "1.2.x.4" joins
// to "x4", which is no number, and "566.14." has an empty third part that is not looked at.
TEST(NvidiaDriverMajor, Forms) {
  struct Case {
    const char* version;
    int major;
  } cases[] = {
      {"32.0.15.6614", 566},  // Windows form: joined "156614", 3 characters 5 from the end
      {"31.0.15.5222", 552},
      {"1.2.3.4", 34},  // joined text of 4 characters or fewer is read whole
      {"566.14", 566},
      {"550.54.14", 550},  // Linux form
      {"560", 0},
      {"", 0},
      {"abc.14", 0},
      {"-566.14", 0},
      {"1.2.x.4", 0},
      {"1.2.3.4.5", 0},
      {"99999999999999999999.1", 0},
      {"566.14.", 566},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(nvidiaDriverMajor(c.version), c.major);
  }
}

// The Quadro, GeForce and RTX A4000 rows lack the word "nvidia" and are recognised by product word
// alone.
TEST(VendorOf, Names) {
  struct Case {
    const char* name;
    const char* vendor;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090", "nvidia"},
      {"Quadro P2000", "nvidia"},
      {"GeForce GTX 1060", "nvidia"},
      {"RTX A4000", "nvidia"},
      {"AMD Radeon RX 7600", "amd"},
      {"Radeon 780M", "amd"},
      {"Intel(R) Arc(TM) A770 Graphics", "intel"},
      {"llvmpipe", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vendorOf(c.name), c.vendor);
  }
}

TEST(ParseEngineDevices, ListingLines) {
  std::string out =
      "ggml_vulkan: Found 2 Vulkan devices:\n"
      "Available devices:\n"
      "    Vulkan0: AMD Radeon RX 7600 (8176 MiB, 7900 MiB free)\n"
      "  CUDA1: NVIDIA GeForce RTX 3060   (12288 MiB, 11000 MiB free)\r\n"
      "  Vulkan2: broken (12 GiB, 11 GiB free)\n"
      "  0Vulkan: AMD (1 MiB, 1 MiB free)\n"
      "  SYCL0: Intel(R) Arc(TM) A770 Graphics (16225 MiB,16225 MiB free)\n";
  auto gpus = parseEngineDevices(out);
  // The two heading lines have no sizes, Vulkan2 counts in GiB, and 0Vulkan has its digit before
  // the letters; the other three lines match.
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0], (GPU{.name = "AMD Radeon RX 7600",
                          .vendor = "amd",
                          .vram_mb = 8176,
                          .free_mb = 7900,
                          .driver = "",
                          .integrated = false,
                          .source = "engine:Vulkan"}));
  // The extra blanks before the parenthesis stay out of the name, and the "\r" after it does no
  // harm because the pattern has no end anchor.
  EXPECT_EQ(gpus[1].name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(gpus[1].vendor, "nvidia");
  EXPECT_EQ(gpus[1].source, "engine:CUDA");
  EXPECT_EQ(gpus[2].vendor, "intel");
  EXPECT_EQ(gpus[2].vram_mb, 16225);
  EXPECT_EQ(gpus[2].source, "engine:SYCL");
  EXPECT_TRUE(parseEngineDevices("no devices\n").empty());
}

}  // namespace
}  // namespace tavrin
