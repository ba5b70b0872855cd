// The fake image server in-process: readiness after its load delay, pictures of the asked size on
// the backdrop the prompt names, progress while it draws, and its ways of failing.
#include "tests/support/fake_sd_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/test_client.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TestResponse draw(const std::string& base, const std::string& prompt, int w, int h, int n = 1) {
  TestRequest r;
  r.method = "POST";
  r.path = "/sdapi/v1/txt2img";
  r.body = toJSON(Json{{"batch_size", n}, {"cfg_scale", 1.0}, {"height", h}, {"prompt", prompt},
                       {"seed", -1}, {"steps", 4}, {"width", w}});
  return sendTestRequest(base, r);
}

TEST(FakeSdServer, ReadyAfterTheLoadThenDrawsTheAskedSizeOnTheNamedBackdrop) {
  const auto loadTime = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  FakeSdServer sd({.loadTime = loadTime, .stepTime = 1ms});
  ASSERT_TRUE(sd.start());
  TestRequest models;
  models.path = "/sdapi/v1/sd-models";
  // The load time runs from start(), after t0: an answer back within it must say "loading". A busy
  // machine may only get its first answer later, when ready is right.
  const int first = sendTestRequest(sd.baseURL(), models).status;
  if (std::chrono::steady_clock::now() - t0 < loadTime) {
    EXPECT_EQ(first, 503);
  }
  EXPECT_TRUE(waitUntil([&] { return sendTestRequest(sd.baseURL(), models).status == 200; }, 60s));

  struct Case {
    const char* prompt;
    uint32_t backdrop;
  };
  for (const Case& c : {Case{"A fox. Plain green background, flat.", 0x00FF00},
                        Case{"A fox on a solid magenta background", 0xFF00FF},
                        Case{"Black background. A fox.", 0x000000},
                        Case{"A green fox. White background.", 0xFFFFFF},
                        Case{"A fox", 0xFFFFFF}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(promptBackdrop(c.prompt), c.backdrop);
  }
  TestResponse r = draw(sd.baseURL(), "Cat. Plain magenta background.", 96, 64, 2);
  ASSERT_EQ(r.status, 200);
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["images"].size(), 2u);
  auto png = base64Decode((*j)["images"][0].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(be32(*png, 16), 96u);
  EXPECT_EQ(be32(*png, 20), 64u);
  // The first pixel of the first row (stored block: zlib header 2, block header 5, filter 1).
  EXPECT_EQ(png->substr(41 + 8, 3), std::string("\xff\x00\xff", 3));
}

TEST(FakeSdServer, ProgressWhileDrawing) {
  FakeSdServer sd({.stepTime = 100ms});
  ASSERT_TRUE(sd.start());
  std::thread drawing([&] { draw(sd.baseURL(), "x", 8, 8); });
  TestRequest p;
  p.path = "/sdapi/v1/progress";
  ASSERT_TRUE(waitUntil(
      [&] {
        auto j = parseJSON(sendTestRequest(sd.baseURL(), p).body);
        return j && (*j)["current_image"].is_string() &&
               (*j)["state"]["sampling_steps"] == 4 && (*j)["progress"].get<double>() > 0;
      },
      5s));
  drawing.join();
}

TEST(FakeSdServer, WaysOfFailing) {
  SdOptions o;
  o.stepTime = 0ms;
  o.faults.maxSide = 768;
  FakeSdServer big(o);
  ASSERT_TRUE(big.start());
  EXPECT_EQ(draw(big.baseURL(), "x", 769, 8).status, 500);
  EXPECT_EQ(draw(big.baseURL(), "x", 768, 8).status, 200);

  o.faults = {.txt2imgStatus = 400, .txt2imgError = "bad", .txt2imgMessage = "no"};
  FakeSdServer failing(o);
  ASSERT_TRUE(failing.start());
  TestResponse r = draw(failing.baseURL(), "x", 8, 8);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parseJSON(r.body).value_or(Json())["message"], "no");

  o.faults = {.dataURL = true, .noProgress = true};
  FakeSdServer dataURL(o);
  ASSERT_TRUE(dataURL.start());
  r = draw(dataURL.baseURL(), "x", 8, 8);
  EXPECT_TRUE(
      parseJSON(r.body).value_or(Json())["images"][0].get<std::string>().starts_with("data:image/png;base64,"));
  TestRequest p;
  p.path = "/sdapi/v1/progress";
  EXPECT_EQ(sendTestRequest(dataURL.baseURL(), p).status, 404);
}

}  // namespace
}  // namespace tavrin
