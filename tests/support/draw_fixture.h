// DrawTest: the engine fixture for drawing and the picture tools: a fixture PC without a graphics
// card (it recommends flash-plus), short image timings, the fake image server in this process
// (outside()) or started by the program from the install marker (installFake), and the engine's
// state reset afterwards. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "images/engine/image_server.h"
#include "images/engine/image_tiers.h"
#include "platform/process.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/hardware_tree.h"
#include "tests/support/proc_status.h"
#include "tests/support/wait.h"

namespace tavrin {

class DrawTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* v : kOwnEnv) ::unsetenv(v);
    ImagesPace pace;
    pace.loadPoll = std::chrono::milliseconds(20);
    pace.loadLimit = std::chrono::seconds(20);
    pace.cleanupDelay = std::chrono::milliseconds(0);
    pace.drawPoll = std::chrono::milliseconds(15);
    pace.resumeTick = std::chrono::milliseconds(20);
    setImagesPaceForTest(pace);
    tree_.probe(1 << 20, {});
    draws_ = home_.path("sd-draws.jsonl");
    ::setenv("TAVRIN_FAKE_SD_DRAWS", draws_.c_str(), 1);
  }
  void TearDown() override {
    ImgEngine& img = imageEngine();
    const int pid = img.locked([](ImgState& s) { return s.cmd ? s.cmd->pid() : 0; });
    img.stop();
    if (pid > 0) {
      EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(waitUntil([] { return brainStarting().load() == 0; }, std::chrono::seconds(30)));
    img.locked([](ImgState& s) { s = ImgState{}; });
    chatEngine().Stop();
    fake_.reset();
    for (const char* v : kOwnEnv) ::unsetenv(v);
    setImagesPaceForTest(ImagesPace());
    EngineTest::TearDown();
  }

  // The fake in this process as the outside image server (TAVRIN_SD_URL), its requests logged.
  FakeSdServer& outside(SdOptions opts = {}) {
    opts.drawLog = draws_;
    fake_ = std::make_unique<FakeSdServer>(opts);
    auto port = fake_->start();
    EXPECT_TRUE(port.has_value());
    ::setenv("TAVRIN_SD_URL", fake_->baseURL().c_str(), 1);
    return *fake_;
  }

  static std::string fakeSd() { return std::string(TAVRIN_TEST_BUILD_DIR) + "/tests/fake_sd_server"; }

  // An install marker naming the fake image server program with these extra options.
  void installFake(const std::string& tier, const std::string& variant,
                   const std::vector<std::string>& args = {}) {
    ::setenv("TAVRIN_FAKE_SD_ARGS", toJSON(Json(args)).c_str(), 1);
    writeText(imgDir({"installed.json"}),
              toJSON(Json(ImgMarker{.tier = tier, .server = fakeSd(), .variant = variant})));
  }

  // The txt2img bodies the fakes received, in order.
  std::vector<Json> draws() {
    std::vector<Json> out;
    std::istringstream in(readText(draws_));
    for (std::string line; std::getline(in, line);) {
      if (auto j = parseJSON(line)) out.push_back(*j);
    }
    return out;
  }

  static void useTier(const std::string& id) {
    imageEngine().locked([&](ImgState& s) { s.tier = id; });
  }

  static constexpr const char* kOwnEnv[] = {"TAVRIN_FAKE_SD_ARGS", "TAVRIN_FAKE_SD_DRAWS",
                                            "TAVRIN_SD_URL", "TAVRIN_SLOW_DRAW",
                                            "TAVRIN_IMG_REAP_SECS", "TAVRIN_ENGINE_URL"};
  HardwareTree tree_;
  std::string draws_;
  std::unique_ptr<FakeSdServer> fake_;
};

}  // namespace tavrin
