/*
 * Pins down the tier table, the choice by hardware and the handling of the install marker. The
 * table is compared with a second copy of its visible values, so a changed row has to be changed
 * here as well. Hardware comes from a probe with given RAM and card sizes, and model files are
 * created with the right length but no content, because only their size is examined. The marker
 * tests write installed.json as raw text, so they can also hold forms the program itself would not
 * write.
 */
#include "images/engine/image_tiers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs.h"
#include "tests/support/hardware_tree.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ImageTiers : public HomeTest {
 protected:
  void writeMarker(const std::string& text) { writeText(imgDir({"installed.json"}), text); }
  std::string program(const std::string& rel) {
    const std::string path = imgDir({rel});
    // The content is never run; the execute permission set below is what makes the file count as a
    // program.
    writeText(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(ImageTiers, TableRowsInOrderWithTheirFilesAndSizes) {
  struct Row {
    const char* id;
    const char* name;
    int side;
    int steps;
    bool cpu, legacy;
    int64_t bytes;
    std::array<std::string, 3> files;
  };
  // The bytes are the sum of the three file sizes. For pro: 6,577,440,704 + 2,497,281,120 +
  // 335,304,388 = 9,410,026,212.
  const Row rows[] = {
      {"pro", "Studio quality", 1024, 8, false, false, 9'410'026'212,
       {"z_image_turbo-Q8_0.gguf", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "ae.safetensors"}},
      {"standard", "High quality", 1024, 8, false, false, 6'696'835'812,
       {"z_image_turbo-Q4_K.gguf", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "ae.safetensors"}},
      {"lite", "Light", 768, 8, false, false, 5'365'861'092,
       {"z_image_turbo-Q3_K.gguf", "Qwen3-4B-Instruct-2507-Q3_K_S.gguf", "ae.safetensors"}},
      {"flash-plus", "Fast HD (no graphics card, 16 GB+)", 640, 4, true, false, 5'207'178'964,
       {"flux-2-klein-4b-Q4_0.gguf", "Qwen3-4B-Q4_K_M.gguf",
        "full_encoder_small_decoder.safetensors"}},
      {"flash", "Fast (no graphics card)", 512, 4, true, false, 4'596'895'444,
       {"flux-2-klein-4b-Q4_0.gguf", "Qwen3-4B-Q3_K_S.gguf",
        "full_encoder_small_decoder.safetensors"}},
      {"mini", "Compact (previous)", 640, 8, false, true, 4'814'744'292,
       {"z_image_turbo-Q2_K.gguf", "Qwen3-4B-Instruct-2507-Q3_K_S.gguf", "ae.safetensors"}},
  };
  // Stops the test on a different number of rows, since the loop indexes both tables with the same
  // i.
  ASSERT_EQ(imageTiers().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ImageTier& t = imageTiers()[i];
    SCOPED_TRACE(t.id);
    EXPECT_EQ(t.id, rows[i].id);
    EXPECT_EQ(t.name, rows[i].name);
    EXPECT_EQ(t.side, rows[i].side);
    EXPECT_EQ(t.steps, rows[i].steps);
    EXPECT_EQ(t.cfg, 1.0);
    EXPECT_EQ(t.cpu, rows[i].cpu);
    EXPECT_EQ(t.legacy, rows[i].legacy);
    EXPECT_EQ(t.bytes(), rows[i].bytes);
    EXPECT_EQ(t.files(), rows[i].files);
    // files[2] is the decoder. For the Z-Image rows this also shows that the folders
    // split_files/vae are dropped from the local path.
    EXPECT_EQ(t.vaePath(), home("images-engine/models/" + rows[i].files[2]));
  }
  EXPECT_EQ(imageTier("flash-plus").model, "FLUX.2 klein 4B");
  EXPECT_EQ(imageTier("pro").model, "Z-Image-Zedur");
}

TEST_F(ImageTiers, LookupsFallBackToFlash) {
  EXPECT_FALSE(tierByID("").second);
  // Ids are case-sensitive, so "Pro" is not the pro row.
  EXPECT_FALSE(tierByID("Pro").second);
  EXPECT_TRUE(tierByID("mini").second);
  EXPECT_EQ(imageTier("").id, "flash");
  EXPECT_EQ(imageTier("x").id, "flash");
  EXPECT_EQ(imageTier("lite").id, "lite");
}

TEST_F(ImageTiers, JSONFormsLeaveOutWhatIsNotShown) {
  // The exact text fixes the order of the keys and shows what is left out: the repositories, the
  // decoder path, and legacy when it is false.
  EXPECT_EQ(toJSON(Json(imageTier("flash"))),
            R"j({"id":"flash","name":"Fast (no graphics card)","model":"FLUX.2 klein 4B",)j"
            R"j("diffusion":"flux-2-klein-4b-Q4_0.gguf","diff_size":2460378560,)j"
            R"j("llm":"Qwen3-4B-Q3_K_S.gguf","llm_size":1886997792,"vae_size":249519092,)j"
            R"j("side":512,"steps":4,"cfg":1.0,"cpu":true})j");
  EXPECT_EQ(Json(imageTier("mini")).value("legacy", false), true);
  // An empty cli is still written, while an empty variant and a false chosen are not.
  EXPECT_EQ(toJSON(Json(ImgMarker{.tier = "lite", .server = "/s", .cli = ""})),
            R"({"tier":"lite","server":"/s","cli":""})");
  EXPECT_EQ(toJSON(Json(ImgMarker{"lite", "/s", "/c", "cpu", true})),
            R"({"tier":"lite","server":"/s","cli":"/c","variant":"cpu","chosen":true})");
}

TEST_F(ImageTiers, PickByTheBestCardElseByMemory) {
  HardwareTree tree;
  struct Case {
    int64_t ramMB;
    std::vector<int64_t> vram;
    const char* want;
  };
  // The values sit on both sides of each limit: 11264 MB is 11 GiB, 6144 MB is 6 GiB and 15360 MB
  // is 15 GiB. A card of 3500 MB still decides the tier, while with one of 3499 MB the RAM does.
  // With two cards the larger one counts, in either order, and not their sum: 8192 + 4096 MB would
  // be 12 GiB and give pro.
  const Case cases[] = {
      {16384, {11264}, "pro"},        {16384, {11263}, "standard"}, {16384, {6144}, "standard"},
      {16384, {6143}, "lite"},        {16384, {3500}, "lite"},      {15360, {512}, "flash-plus"},
      {15359, {3499}, "flash"},       {15360, {}, "flash-plus"},    {15359, {}, "flash"},
      {8192, {8192, 4096}, "standard"}, {8192, {4096, 8192}, "standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ramMB << " MB, " << c.vram.size() << " cards");
    const Hardware hw = tree.probe(c.ramMB, c.vram);
    EXPECT_EQ(pickImageTier(hw).id, c.want);
  }
}

TEST_F(ImageTiers, MissingBytesCountsFilesOfOtherSizesOrAbsent) {
  const ImageTier plus = imageTier("flash-plus");
  // Nothing has been written yet, so all three files are missing.
  EXPECT_EQ(plus.missingBytes(), plus.bytes());
  const ImageTier flash = imageTier("flash");
  const auto names = flash.files();
  // In the order of files(), so that sizes[i] belongs to names[i].
  const int64_t sizes[] = {flash.diffSize, flash.llmSize, flash.vaeSize};
  for (size_t i = 0; i < 3; ++i) {
    const std::string path = imgDir({"models", names[i]});
    writeText(path, "");
    fs::resize_file(path, static_cast<uintmax_t>(sizes[i]));  // sparse: no blocks written
  }
  EXPECT_EQ(flash.missingBytes(), 0);
  // flash-plus shares its diffusion model and decoder with flash, so only its own, larger text
  // encoder remains to be fetched.
  EXPECT_EQ(plus.missingBytes(), 2'497'281'312);
  // A file cut short counts as missing in full, not just by the bytes it lacks.
  fs::resize_file(imgDir({"models", names[0]}), 5);
  EXPECT_EQ(flash.missingBytes(), flash.diffSize);
}

TEST_F(ImageTiers, MarkersThatDoNotCountAsInstalled) {
  const std::string server = program("engine/b1/sd-server");
  const std::string plainFile = imgDir({"engine/b1/readme"});
  writeText(plainFile, "x");
  // A folder normally carries the execute permission too, so this case shows that the permission
  // alone is not enough.
  fs::create_directories(imgDir({"engine/b1/folder"}));
  struct Case {
    const char* what;
    std::string text;
    bool read;
    bool installed;
  };
  // The two flags are separate: a marker can be read correctly and still not count as installed
  // because neither of its paths leads to a program.
  const Case cases[] = {
      {"empty", "", false, false},
      {"a list", "[]", false, false},
      {"a tier that is a number", R"({"tier":5})", false, false},
      {"a server that is a folder",
       R"({"tier":"lite","server":")" + imgDir({"engine/b1/folder"}) + R"(","cli":""})", true,
       false},
      {"a server that is not executable",
       R"({"tier":"lite","server":")" + plainFile + R"(","cli":""})", true, false},
      {"both paths empty", R"({"tier":"lite","server":"","cli":""})", true, false},
      {"a relative server", R"({"tier":"lite","server":"sd-server","cli":""})", true, false},
      {"installed", R"({"tier":"lite","server":")" + server + R"(","cli":""})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeMarker(c.text);
    EXPECT_EQ(readImgMarker().second, c.read);
    EXPECT_EQ(imgInstalled().second, c.installed);
    EXPECT_EQ(readText(imgDir({"installed.json"})), c.text) << "the marker is left as it is";
  }
  // Without a marker the result is an empty one, with no tier filled in.
  fs::remove(imgDir({"installed.json"}));
  EXPECT_FALSE(imgInstalled().second);
  EXPECT_EQ(imgInstalled().first.tier, "");
}

TEST_F(ImageTiers, AnUnreadableMarkerIsNotInstalledAndStaysUntouched) {
  // The server is a real executable, so only the failed read can make the result false.
  const std::string server = program("engine/b1/sd-server");
  const std::string text = R"({"tier":"flash","server":")" + server + R"("})";
  writeMarker(text);
  fs::permissions(imgDir({"installed.json"}), fs::perms::none);
  // Root reads through mode 000: the read fails as it would for anyone else.
  FileFaultForTest denied(FileStep::kRead, imgDir({"installed.json"}), EACCES);
  EXPECT_FALSE(readImgMarker().second);
  EXPECT_FALSE(imgInstalled().second);
  // The permissions are compared as well, to show that reading neither repairs nor replaces the
  // file.
  EXPECT_EQ(fs::status(imgDir({"installed.json"})).permissions(), fs::perms::none);
}

TEST_F(ImageTiers, UnknownTierFallsBackAndTheToolAloneCounts) {
  const std::string cli = program("engine/b1/sd-cli");
  // The path of sd-server is written into the marker, but the file is never created; only sd-cli
  // exists.
  writeMarker(R"({"tier":"quantum","server":")" + imgDir({"engine/b1/sd-server"}) +
              R"(","cli":")" + cli + R"("})");
  auto [m, installed] = imgInstalled();
  EXPECT_TRUE(installed) << "sd-server is gone but sd-cli remains";
  // The marker keeps the unknown "quantum"; the fallback to flash happens in the lookup.
  EXPECT_EQ(imageTier(m.tier).id, "flash");
  EXPECT_FALSE(m.chosen);
}

TEST_F(ImageTiers, EngineVariant) {
  HardwareTree tree;
  // The returned hardware is not needed: the call sets what detectHardware() finds inside
  // engineVariant().
  tree.probe(16384, {8192});
  // The path wins over the 8 GiB card, which would otherwise give "vulkan".
  EXPECT_EQ(engineVariant({.server = imgDir({"bin-cpu/sd-server"})}), "cpu");
  EXPECT_EQ(engineVariant({.server = imgDir({"BIN-CPU/sd-server"})}), "cpu");
  EXPECT_EQ(engineVariant({.server = imgDir({"engine/x/sd-server"})}), "vulkan");
  // A stored variant wins over the path, even when the two disagree.
  EXPECT_EQ(engineVariant({.server = imgDir({"bin-cpu/sd-server"}), .variant = "vulkan"}),
            "vulkan");
  tree.probe(16384, {});
  // The same path gave "vulkan" above; only the card has gone.
  EXPECT_EQ(engineVariant({.server = imgDir({"engine/x/sd-server"})}), "cpu");
}

}  // namespace
}  // namespace tavrin
