/*
 * Checks the model file functions against real files in a temporary home. The tests lay out files
 * of chosen sizes, download records and adapters, then compare what the functions report or
 * remove. The settings, the environment variables and the home are shared state, so the fixture
 * loads the settings before each test and clears its variables afterwards. Expected file names and
 * addresses come partly from the real catalog rows "mini" and "lite", so changing those rows can
 * break the literal strings here.
 */
#include "runtime/catalog/model_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fetch/download_record.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ModelFiles : public ::testing::Test {
 protected:
  // The home is a member and so is already constructed when the settings are loaded here.
  void SetUp() override { initSettings(); }
  // The environment belongs to the whole process, so a variable left set would reach the next
  // test.
  void TearDown() override {
    ::unsetenv("TAVRIN_HF_BASE");
    ::unsetenv("TAVRIN_MMPROJ_PATH");
  }
  // A sparse file of `size` bytes.
  void sized(const std::string& rel, int64_t size) {
    // resize_file works only on an existing file, so an empty one is written first.
    writeText(home_.path(rel), "");
    fs::resize_file(home_.path(rel), static_cast<uintmax_t>(size));
  }
  TempHome home_;
};

TEST_F(ModelFiles, DownloadedMeansExactlyTheCatalogSize) {
  const ModelSpec& mini = *modelByID("mini");
  const ModelSpec& lite = *modelByID("lite");
  sized("models/" + mini.file, mini.size);
  // One byte short of the catalog size, with no record beside it, must count as not downloaded.
  sized("models/" + lite.file, lite.size - 1);
  EXPECT_EQ(listDownloaded(), std::vector<std::string>{"mini"});
  sized("models/" + lite.file, lite.size);
  EXPECT_EQ(listDownloaded(), (std::vector<std::string>{"lite", "mini"}));  // catalog order
}

// The hub may hold another size than the catalog (a re-upload); the download keeps the hub's, and
// its record says the file is complete.
TEST_F(ModelFiles, AVerifiedFileOfTheHubsSizeIsDownloaded) {
  const ModelSpec& mini = *modelByID("mini");
  const std::string path = home_.path("models/" + mini.file);
  // The file is 4096 bytes longer than the catalog says, so the size comparison alone cannot
  // accept it and the record decides each case.
  const int64_t hubSize = mini.size + 4096;
  struct Case {
    const char* name;
    std::optional<std::string> record;  // nullopt: none
    bool want;
  } cases[] = {
      {"no record", std::nullopt, false},
      {"record of this length",
       fmt::format(R"({{"length": {}, "sha256": "{}"}})", hubSize, std::string(64, 'a')), true},
      {"record without a digest", fmt::format(R"({{"length": {}, "sha256": ""}})", hubSize), true},
      {"record of another length", fmt::format(R"({{"length": {}}})", hubSize - 1), false},
      {"record of a negative length", R"({"length": -1})", false},
      {"broken record", "{\"length\": ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sized("models/" + mini.file, hubSize);
    // Clears the record of the previous round; without this the "no record" case would depend on
    // its place in the table.
    fs::remove(path + ".json");
    if (c.record) writeText(path + ".json", *c.record);
    EXPECT_EQ(modelDownloaded(mini), c.want);
    EXPECT_EQ(listDownloaded(),
              c.want ? std::vector<std::string>{"mini"} : std::vector<std::string>{});
  }
  // A record with no file beside it is nothing.
  ASSERT_TRUE(writeDownloadRecord(path, hubSize, ""));
  // The record stays while the model file goes, so a valid record alone is what gets tested.
  fs::remove(path);
  EXPECT_FALSE(modelDownloaded(mini));
}

TEST_F(ModelFiles, AdaptersAreTheGgufFilesByName) {
  EXPECT_TRUE(listAdapters().empty());  // no folder
  for (const char* f : {"b.gguf", "a.gguf", "notes.txt", "c.gguf.part"}) {
    writeText(home_.path(std::string("adapters/") + f), "x");
  }
  // A folder whose name ends in ".gguf" shows that the ending is not enough: only regular files
  // are listed.
  fs::create_directories(home_.path("adapters/dir.gguf"));
  EXPECT_EQ(listAdapters(), (std::vector<std::string>{"a.gguf", "b.gguf"}));
}

TEST_F(ModelFiles, FileURLs) {
  const ModelSpec& mini = *modelByID("mini");
  EXPECT_EQ(modelFileURL(mini, mini.file),
            "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/main/"
            "Qwen3.5-2B-UD-Q4_K_XL.gguf?download=true");
  ::setenv("TAVRIN_HF_BASE", "http://127.0.0.1:9/x/", 1);
  // The base ends in "/" and the expected address still has a single slash before the file name;
  // the repository part is gone.
  EXPECT_EQ(modelFileURL(mini, mini.mmproj), "http://127.0.0.1:9/x/mmproj-F16.gguf");
  ::setenv("TAVRIN_HF_BASE", "  ", 1);
  // A variable holding only blanks counts as not given, so the address falls back to the hub.
  EXPECT_TRUE(modelFileURL(mini, mini.file).starts_with("https://huggingface.co/unsloth/"));
}

TEST_F(ModelFiles, DeleteRemovesAnotherModelButNeverTheActiveOne) {
  updateSettings([](Settings& s) { s.model_id = "mini"; });
  const ModelSpec& mini = *modelByID("mini");
  const ModelSpec& lite = *modelByID("lite");
  // Placed outside the data directory and named by the variable, so a delete that used mmprojPath
  // in place of ownMmprojPath would remove it and fail the test.
  const std::string shared = home_.outside("shared.mmproj.gguf");
  writeText(shared, "p");
  ::setenv("TAVRIN_MMPROJ_PATH", shared.c_str(), 1);
  std::vector<std::string> liteFiles = {"models/" + lite.file,
                                        "models/" + lite.file + ".json",
                                        "models/" + lite.file + ".part",
                                        "models/" + lite.file + ".part.json",
                                        "models/Qwen3.5-4B-UD-Q4_K_XL.mmproj.gguf",
                                        "models/Qwen3.5-4B-UD-Q4_K_XL.mmproj.gguf.json"};
  for (const auto& f : liteFiles) writeText(home_.path(f), "x");
  writeText(home_.path("models/" + mini.file), "m");

  // The selected model, an unknown id and an empty id share one error, and the checks after the
  // loop show that none of the three removed a file.
  for (const char* id : {"mini", "nope", ""}) {
    SCOPED_TRACE(id);
    auto r = deleteModel(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "can't delete the active brain");
  }
  EXPECT_TRUE(fs::exists(home_.path("models/" + mini.file)));
  for (const auto& f : liteFiles) EXPECT_TRUE(fs::exists(home_.path(f))) << f;

  ASSERT_TRUE(deleteModel("lite"));
  for (const auto& f : liteFiles) EXPECT_FALSE(fs::exists(home_.path(f))) << f;
  EXPECT_TRUE(fs::exists(shared));   // the projector given from outside is not ours to remove
  EXPECT_TRUE(deleteModel("lite"));  // nothing left to remove is no failure
}

}  // namespace
}  // namespace tavrin
