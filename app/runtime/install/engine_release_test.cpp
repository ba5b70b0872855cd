#include "runtime/install/engine_release.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"

namespace tavrin {
namespace {

const char* kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json asset(const std::string& name, int64_t size = 100, const std::string& digest = "") {
  Json a = {{"name", name}, {"size", size}, {"browser_download_url", "https://dl.example/" + name}};
  if (!digest.empty()) a["digest"] = digest;
  return a;
}

Json release(const std::string& tag, std::vector<Json> assets, bool draft = false) {
  return Json{{"tag_name", tag}, {"draft", draft}, {"assets", assets}};
}

std::vector<GhRelease> parse(const Json& j) {
  auto r = parseReleases(toJSON(j));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : std::vector<GhRelease>{};
}

TEST(ParseReleases, RefusesWhatIsNotAList) {
  for (const char* body : {"", "<html>rate limited</html>",
                           "{\"message\":\"API rate limit exceeded\"}", "null", "[1,"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parseReleases(body).has_value());
  }
}

TEST(ParseReleases, ReadsMembersAndDigests) {
  auto r = parse(Json::array(
      {release("b7000",
               {asset("a.zip", 5, std::string("sha256:") + kHex),
                asset("b.zip", 6,
                      "sha256:ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"),
                asset("c.zip", -4, "sha512:00"), asset("d.zip", 7, "sha256:abc")}),
       Json{{"tag_name", 7}, {"draft", "yes"}, {"assets", "none"}}}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].tag_name, "b7000");
  ASSERT_EQ(r[0].assets.size(), 4u);
  EXPECT_EQ(r[0].assets[0].size, 5);
  EXPECT_EQ(r[0].assets[0].browser_download_url, "https://dl.example/a.zip");
  EXPECT_EQ(r[0].assets[0].sha256, kHex);
  EXPECT_EQ(r[0].assets[1].sha256,
            "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(r[0].assets[2].size, 0);
  EXPECT_EQ(r[0].assets[2].sha256, "");
  EXPECT_EQ(r[0].assets[3].sha256, "");
  // Wrongly typed members keep their defaults.
  EXPECT_EQ(r[1].tag_name, "");
  EXPECT_FALSE(r[1].draft);
  EXPECT_TRUE(r[1].assets.empty());
}

TEST(PickRelease, FirstQualifyingReleaseWins) {
  const VariantSpec& cpu = *findVariant("cpu");
  auto releases = parse(Json::array({
      release("b7003", {asset("llama-b7003-bin-ubuntu-x64.zip")}, /*draft=*/true),
      release("b7002", {asset("llama-b7002-bin-win-cpu-x64.zip"),
                        asset("llama-b7002-bin-ubuntu-vulkan-x64.zip")}),
      release("b7001",
              {asset("llama-b7001-bin-ubuntu-x64.zip", 10),
               asset("llama-b7001-bin-ubuntu-x64.tar.gz", 20, std::string("sha256:") + kHex)}),
      release("b7000", {asset("llama-b7000-bin-ubuntu-x64.zip")}),
  }));
  auto got = pickRelease(releases, cpu);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tag, "b7001");
  EXPECT_FALSE(got->pinned);
  // The last matching asset of the release is the build.
  EXPECT_EQ(got->build.name, "llama-b7001-bin-ubuntu-x64.tar.gz");
  EXPECT_EQ(got->build.size, 20);
  EXPECT_EQ(got->build.sha256, kHex);
  EXPECT_FALSE(got->runtime.has_value());

  auto vulkan = pickRelease(releases, *findVariant("vulkan"));
  ASSERT_TRUE(vulkan.has_value());
  EXPECT_EQ(vulkan->tag, "b7002");

  EXPECT_FALSE(pickRelease({}, cpu).has_value());
}

TEST(PickRelease, VariantNeedingARuntimeSkipsReleasesWithoutIt) {
  VariantSpec cuda{"cudaX", "CUDA X", R"(^llama-(b\d+)-bin-cuda-x\.zip$)", R"(^cudart-x\.zip$)",
                   "",      ""};
  auto releases = parse(Json::array({
      release("b2", {asset("llama-b2-bin-cuda-x.zip")}),
      release("b1", {asset("cudart-x.zip", 3), asset("llama-b1-bin-cuda-x.zip", 4)}),
  }));
  auto got = pickRelease(releases, cuda);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tag, "b1");
  ASSERT_TRUE(got->runtime.has_value());
  EXPECT_EQ(got->runtime->name, "cudart-x.zip");
}

TEST(PickRelease, AssetWithoutDownloadAddressDoesNotCount) {
  Json a = asset("llama-b9-bin-ubuntu-x64.zip");
  a.erase("browser_download_url");
  auto releases = parse(
      Json::array({release("b9", {a}), release("b8", {asset("llama-b8-bin-ubuntu-x64.zip")})}));
  auto got = pickRelease(releases, *findVariant("cpu"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tag, "b8");
}

TEST(PinnedAssets, NamesAndDownloadHost) {
  ::setenv("TAVRIN_GITHUB_DL_BASE", "http://127.0.0.1:9/dl/", 1);
  auto cpu = pinnedAssets(*findVariant("cpu"));
  auto vulkan = pinnedAssets(*findVariant("vulkan"));
  ::unsetenv("TAVRIN_GITHUB_DL_BASE");
  EXPECT_TRUE(cpu.pinned);
  EXPECT_EQ(cpu.tag, "b11582");
  EXPECT_EQ(cpu.build.name, "llama-b11582-bin-ubuntu-x64.tar.gz");
  EXPECT_EQ(cpu.build.size, 0);
  EXPECT_EQ(cpu.build.browser_download_url,
            "http://127.0.0.1:9/dl/ggml-org/llama.cpp/releases/download/b11582/"
            "llama-b11582-bin-ubuntu-x64.tar.gz");
  EXPECT_FALSE(cpu.runtime.has_value());
  EXPECT_EQ(vulkan.build.name, "llama-b11582-bin-ubuntu-vulkan-x64.tar.gz");
  EXPECT_EQ(pinnedAssets(*findVariant("cpu")).build.browser_download_url,
            "https://github.com/ggml-org/llama.cpp/releases/download/b11582/"
            "llama-b11582-bin-ubuntu-x64.tar.gz");
}

}  // namespace
}  // namespace tavrin
