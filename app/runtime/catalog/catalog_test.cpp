/*
 * Checks how catalog rows are judged by building made-up PCs from a RAM size and an optional card,
 * passing them to recommend or assess, and comparing each result as a short "speed/where" text.
 * The tables list verdicts by position, so they depend on the catalog order, strongest row first.
 * Further tests pin the id lookup, the exact JSON texts and the sampling settings per chat mode.
 * The last test writes files into a temporary directory that TAVRIN_HOME names, so the variable
 * has to be set before modelDownloaded is called.
 */
#include "runtime/catalog/catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/ids.h"

namespace tavrin {
namespace {

// A PC with `ramMB` of memory and, when `gpuMB` > 0, one dedicated card of that size.
Hardware catalogPC(int64_t ramMB, int64_t gpuMB = 0) {
  Hardware h;
  h.os = "linux/amd64";
  h.ram_total_mb = ramMB;
  if (gpuMB > 0) {
    h.gpus.push_back(GPU{.name = "card", .vendor = "nvidia", .vram_mb = gpuMB, .source = "sysfs"});
  }
  return h;
}

// "speed/where" of every row in catalog order.
std::vector<std::string> verdicts(const Recommendation& rec) {
  std::vector<std::string> out;
  for (const Fit& f : rec.fits) out.push_back(f.speed + "/" + f.where);
  return out;
}

// The reference points into `rec`, so it must not outlive it; a temporary Recommendation lasts
// just to the end of the full expression it stands in. An unknown id fails the test but still
// returns the first fit, which needs a non-empty list.
const Fit& fitOf(const Recommendation& rec, const std::string& id) {
  for (const Fit& f : rec.fits) {
    if (f.id == id) return f;
  }
  ADD_FAILURE() << "no fit for " << id;
  return rec.fits.front();
}

// These texts must match what verdicts() joins, speed first, then a slash, then where. A changed
// wording in either Fit member breaks every table that uses it.
const std::string kBig = "too-big/won't fit";
const std::string kTight = "slow/tight on memory";
const std::string kFast = "fast/all on your GPU";
const std::string kCPU = "good/CPU + system RAM";
const std::string kCPUSlow = "slow/CPU + system RAM";
const std::string kSplit = "slow/split between GPU and RAM";
const std::string kMoE = "good/GPU + system RAM";

// A stronger row can fit where a weaker one does not: with 16000 MB of RAM and an 8192 MB card,
// max-compact (13.1 GiB in all) still runs while swift-compact (16.5 GiB) is too big. Fitting is
// not enough to be recommended either: max-compact is slow there, so core wins.
TEST(Recommend, TableOfPCs) {
  struct Case {
    int64_t ram, gpu;
    std::string recommended;
    // max, max-compact, swift, swift-compact, core, lite, spark, mini
    std::vector<std::string> rows;
  } cases[] = {
      {7990, 0, "lite", {kBig, kBig, kBig, kBig, kBig, kTight, kTight, kTight}},
      {6000, 0, "spark", {kBig, kBig, kBig, kBig, kBig, kTight, kTight, kTight}},
      {0, 0, "spark", {kBig, kBig, kBig, kBig, kBig, kTight, kTight, kTight}},
      {16000, 0, "core", {kBig, kBig, kBig, kBig, kCPU, kCPU, kCPU, kCPU}},
      {32500, 0, "swift", {kCPUSlow, kCPUSlow, kCPU, kCPU, kCPU, kCPU, kCPU, kCPU}},
      {16000, 8192, "core", {kBig, kCPUSlow, kBig, kBig, kFast, kFast, kFast, kFast}},
      {32500, 12288, "swift", {kSplit, kSplit, kMoE, kMoE, kFast, kFast, kFast, kFast}},
      {32500, 16376, "max-compact", {kSplit, kFast, kMoE, kMoE, kFast, kFast, kFast, kFast}},
      {65000, 24564, "max", {kFast, kFast, kMoE, kFast, kFast, kFast, kFast, kFast}},
      {16000, 4096, "core", {kBig, kBig, kBig, kBig, kCPU, kSplit, kFast, kFast}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ram << " MB RAM, " << c.gpu << " MB GPU");
    Recommendation rec = recommend(catalogPC(c.ram, c.gpu));
    EXPECT_EQ(rec.id, c.recommended);
    EXPECT_EQ(verdicts(rec), c.rows);
    ASSERT_EQ(rec.fits.size(), 8u);
    for (const Fit& f : rec.fits) {
      // Checked on every row, so a second marked row fails as well as a missing mark.
      EXPECT_EQ(f.recommended, f.id == c.recommended) << f.id;
      // "slow" verdicts, tight memory included, still count as fitting; "too-big" is the one speed
      // that does not.
      EXPECT_EQ(f.fits, f.speed != "too-big") << f.id;
    }
  }
}

TEST(Assess, Notes) {
  auto low = recommend(catalogPC(7990));
  EXPECT_EQ(fitOf(low, "core").note, "Needs about 13 GB of RAM+VRAM.");
  EXPECT_EQ(fitOf(low, "lite").note,
            "Your PC is low on free memory; close other apps for best results.");
  EXPECT_EQ(fitOf(recommend(catalogPC(16000)), "max").note, "Needs about 24 GB of RAM+VRAM.");
  EXPECT_EQ(fitOf(recommend(catalogPC(16000)), "core").note, "");
  auto cpuOnly = recommend(catalogPC(32500));
  EXPECT_EQ(fitOf(cpuOnly, "swift").note, "Mixture-of-experts keeps CPU speed usable.");
  // The same dense row has no note when it runs wholly on the CPU; the warning about slower
  // replies below belongs to the split between card and RAM.
  EXPECT_EQ(fitOf(cpuOnly, "max").note, "");
  auto gpu = recommend(catalogPC(32500, 12288));
  EXPECT_EQ(fitOf(gpu, "max").note, "Dense model partly on CPU — expect slower replies.");
  EXPECT_EQ(fitOf(gpu, "swift").note, "");
  EXPECT_EQ(fitOf(gpu, "core").note, "");
}

TEST(Assess, TotalSizeTexts) {
  std::vector<std::string> want = {"17.2", "13.1", "21.7", "16.5", "6.4", "3.3", "1.5", "1.9"};
  std::vector<std::string> got;
  // A PC without memory serves here because the download size does not depend on the hardware. For
  // spark, 1561318368 bytes / 1024^3 = 1.454 GiB, which rounds to "1.5".
  for (const ModelSpec& m : modelCatalog()) got.push_back(assess(m, catalogPC(0)).total_gb);
  EXPECT_EQ(got, want);
}

// Each limit is tested with the last value that passes and the first that fails, so an off-by-one
// or a changed comparison shows up. The last pair shows that the floor counts by itself: spark
// needs 3.0 GiB, or 3072 MiB, yet a 3499 MiB card is left out and the row is judged on RAM.
TEST(Assess, ThresholdsOnBothSides) {
  struct Case {
    const char* what;
    Hardware hw;
    const char* id;
    std::string verdict;
  } cases[] = {
      // A dedicated GPU with exactly the row's need runs it whole.
      {"core at 8192 MiB", catalogPC(16000, 8192), "core", kFast},
      {"core at 8191 MiB", catalogPC(16000, 8191), "core", kSplit},
      // Splitting needs usable graphics memory of 60 % of the file: 4950 MiB for core.
      {"core split at 4950 MiB", catalogPC(16000, 4950), "core", kSplit},
      {"core split at 4949 MiB", catalogPC(16000, 4949), "core", kCPU},
      // Enough memory: 23746 MiB of RAM carries swift-compact on the CPU, 23745 does not.
      {"swift-compact at 23746 MiB", catalogPC(23746), "swift-compact", kCPU},
      {"swift-compact at 23745 MiB", catalogPC(23745), "swift-compact", kBig},
      // The dedicated-GPU floor is 3500 MiB.
      {"spark with a 3500 MiB card", catalogPC(8000, 3500), "spark", kFast},
      {"spark with a 3499 MiB card", catalogPC(8000, 3499), "spark", kTight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lookup result is dereferenced unchecked, so each id in the table must exist in the
    // catalog.
    Fit f = assess(*modelByID(c.id), c.hw);
    EXPECT_EQ(f.speed + "/" + f.where, c.verdict);
  }
}

// The line lies at 7 GiB, 7 * 1024 = 7168 MiB. Just below it the pick is spark, although lite
// ranks higher.
TEST(Recommend, SmallPCLine) {
  EXPECT_EQ(recommend(catalogPC(7167)).id, "spark");
  EXPECT_EQ(recommend(catalogPC(7168)).id, "lite");
}

TEST(Recommend, IntegratedMemoryNeverCounts) {
  // The integrated GPU reports 16384 MB, more than the 16376 MB card that runs max-compact whole
  // in the table above, so counting it would change the verdicts. The second card is dedicated but
  // lies under the 3500 MiB floor.
  Hardware h = catalogPC(16000);
  h.gpus.push_back(GPU{.name = "Radeon 780M",
                       .vendor = "amd",
                       .vram_mb = 16384,
                       .integrated = true,
                       .source = "sysfs"});
  h.gpus.push_back(GPU{.name = "small", .vendor = "nvidia", .vram_mb = 3000, .source = "sysfs"});
  EXPECT_EQ(verdicts(recommend(h)), verdicts(recommend(catalogPC(16000))));
}

TEST(Catalog, RowsAndLookup) {
  const auto& rows = modelCatalog();
  ASSERT_EQ(rows.size(), 8u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    ids.push_back(rows[i].id);
    if (i > 0) {
      // Strictly falling ranks also rule out two rows of equal rank, which would leave their order
      // open.
      EXPECT_LT(rows[i].rank, rows[i - 1].rank);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"max", "max-compact", "swift", "swift-compact", "core",
                                           "lite", "spark", "mini"}));
  ASSERT_NE(modelByID("core"), nullptr);
  EXPECT_EQ(modelByID("core")->file, "Qwen3.5-9B-UD-Q4_K_XL.gguf");
  // Compares addresses, not contents: both lookups must return the same stored row, not a fresh
  // copy.
  EXPECT_EQ(modelByID("core"), modelByID("core"));
  EXPECT_EQ(modelByID("Core"), nullptr);
  EXPECT_EQ(modelByID(""), nullptr);
}

TEST(Catalog, JSONLeavesOutEmptyOptionalMembers) {
  // spark has family, full_attn and min_build set, so its text shows every key and their order. An
  // empty mmproj and a zero mmproj_size are still written; max below covers the keys that are left
  // out.
  EXPECT_EQ(toJSON(Json(*modelByID("spark"))),
            R"({"id":"spark","name":"Tavrin Spark","base":"MiniCPM5-2B","tagline":"Much smarter )"
            R"(than Mini at almost the same size and speed — the best brain for PCs without a )"
            R"(graphics card.","repo":"openbmb/MiniCPM5-2B-GGUF","file":"MiniCPM5-2B-Q4_K_M.gguf",)"
            R"("size":1561318368,"mmproj":"","mmproj_size":0,"moe":false,"effort":false,)"
            R"("need_vram_gb":3.0,"rank":14,"family":"minicpm5","full_attn":true,)"
            R"("min_build":11582})");
  Json max = *modelByID("max");
  EXPECT_FALSE(max.contains("family"));
  EXPECT_FALSE(max.contains("full_attn"));
  EXPECT_FALSE(max.contains("min_build"));
  Fit f = assess(*modelByID("max"), catalogPC(65000, 24564));
  // Set by hand because assess judges a single row, while the mark comes from comparing rows in
  // recommend.
  f.recommended = true;
  EXPECT_EQ(toJSON(Json(f)),
            R"({"id":"max","fits":true,"speed":"fast","where":"all on your GPU","note":"",)"
            R"("recommended":true,"total_gb":"17.2"})");
}

TEST(SamplingFor, Cases) {
  const ModelSpec* spark = modelByID("spark");
  const ModelSpec* core = modelByID("core");
  const ModelSpec* max = modelByID("max");
  struct Case {
    const char* what;
    const ModelSpec* row;
    const char* mode;
    const char* json;
  } cases[] = {
      {"minicpm5 fast", spark, "fast",
       R"({"min_p":0.0,"presence_penalty":0.0,"temperature":0.7,"top_k":0,"top_p":0.95})"},
      {"minicpm5 other", spark, "think",
       R"({"min_p":0.0,"presence_penalty":0.0,"temperature":1.0,"top_k":0,"top_p":0.95})"},
      {"fast", core, "fast",
       R"({"min_p":0.0,"presence_penalty":1.5,"temperature":0.7,"top_k":20,"top_p":0.8})"},
      {"fast without a row", nullptr, "fast",
       R"({"min_p":0.0,"presence_penalty":1.5,"temperature":0.7,"top_k":20,"top_p":0.8})"},
      {"row without effort", core, "auto",
       R"({"min_p":0.0,"presence_penalty":0.0,"temperature":0.6,"top_k":20,"top_p":0.95})"},
      {"row with effort", max, "think",
       R"({"min_p":0.0,"presence_penalty":0.0,"temperature":1.0,"top_k":20,"top_p":0.95})"},
      {"no row", nullptr, "",
       R"({"min_p":0.0,"presence_penalty":0.0,"temperature":1.0,"top_k":20,"top_p":0.95})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json s = samplingFor(c.row, c.mode);
    EXPECT_EQ(toJSON(s), c.json);
    EXPECT_TRUE(s["top_k"].is_number_integer());
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(ModelDownloaded, NeedsTheExactCatalogSize) {
  // The new id gives each run its own directory, so files left by an earlier run cannot satisfy
  // the check.
  std::string home = ::testing::TempDir() + "/model-downloaded-" + newID();
  std::filesystem::create_directories(home + "/models");
  ::setenv("TAVRIN_HOME", home.c_str(), 1);
  // A copy of the row, so the size can shrink to 10 bytes without touching the shared catalog. No
  // download record is written, which leaves the size as the one thing that can match.
  ModelSpec m = modelCatalog().front();
  m.size = 10;
  std::string path = home + "/models/" + m.file;
  EXPECT_FALSE(modelDownloaded(m));
  { std::ofstream(path) << std::string(9, 'x'); }
  // The temporary stream above is destroyed at the end of its statement, which flushes and closes
  // the file before its length is read here.
  EXPECT_FALSE(modelDownloaded(m));  // one byte short
  { std::ofstream(path) << std::string(10, 'x'); }
  EXPECT_TRUE(modelDownloaded(m));
  std::filesystem::remove_all(home);
  ::unsetenv("TAVRIN_HOME");
}

}  // namespace
}  // namespace tavrin
