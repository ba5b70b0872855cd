// The swap against the real model server: on a PC without a graphics card and without memory for
// both, drawing stops the chat engine and the chat engine comes back once drawing is over.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "images/engine/image_server.h"
#include "net/http_client.h"
#include "runtime/engine/engine_key.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"
#include "runtime/runtime_hooks.h"
#include "tests/support/hardware_tree.h"
#include "tests/support/proc_status.h"
#include "tests/support/real_engine.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::mutex gShownMu;
std::vector<std::string> gShown;  // guarded by gShownMu: what the gate showed waiting callers

bool shown(const std::string& text) {
  std::lock_guard lock(gShownMu);
  return std::find(gShown.begin(), gShown.end(), text) != gShown.end();
}

class ImageSwap : public RealEngineTest {
 protected:
  // The idle loop starts last, so the reap time, the pace, the hook and the marker are all in
  // place before it first runs.
  void SetUp() override {
    RealEngineTest::SetUp();
    ::setenv("TAVRIN_IMG_REAP_SECS", "2", 1);
    ImagesPace pace;
    pace.loadPoll = 50ms;
    setImagesPaceForTest(pace);
    setRuntimeHooks({.brainActivity = [](const Context&, const std::string& text) {
      std::lock_guard lock(gShownMu);
      gShown.push_back(text);
    }});
    // Only the chat side runs a real model: the marker names the fake server built with the tests
    // as the installed image server.
    writeText(imgDir({"installed.json"}),
              toJSON(Json(ImgMarker{.tier = "flash",
                                    .server = std::string(TAVRIN_TEST_BUILD_DIR) +
                                              "/tests/fake_sd_server"})));
    idle_ = withCancel(Context());
    idleLoop_ = startThread([ctx = idle_.ctx] { imageIdleLoop(ctx); });
  }
  // The loop is cancelled before the join, which would otherwise wait for a loop that goes on.
  // Only then are the engines stopped, so the loop cannot act on them halfway through.
  void TearDown() override {
    idle_.cancel();
    idleLoop_.join();
    imageEngine().stop();
    // A start of the chat engine may still be under way after a swap; it has to be over before
    // Stop() and before the hooks are taken away.
    EXPECT_TRUE(waitUntil([] { return brainStarting().load() == 0; }, 60s));
    imageEngine().locked([](ImgState& s) { s = ImgState{}; });
    chatEngine().Stop();
    setRuntimeHooks({});
    setImagesPaceForTest(ImagesPace());
    ::unsetenv("TAVRIN_IMG_REAP_SECS");
    ::unsetenv("TAVRIN_ENGINE_URL");
    RealEngineTest::TearDown();
  }

  // The hardware of both the chat engine and the image side.
  void hardware(int64_t ramMB, const std::vector<int64_t>& vramMB) {
    // The probe also sets what hardware detection finds for the image side, so one call changes
    // both.
    chatEngine().setHardwareForTest(tree_.probe(ramMB, vramMB));
  }
  // 0 means there is no process; stillThere() then reports it as gone.
  static int serverPid() {
    return imageEngine().locked([](ImgState& s) { return s.cmd ? s.cmd->pid() : 0; });
  }
  static bool stillThere(int pid) { return pid > 0 && !processGone(pid); }

  HardwareTree tree_;
  WithCancel idle_;
  std::thread idleLoop_;
};

TEST_F(ImageSwap, DrawingRestsTheChatEngineAndTheIdleLoopBringsItBack) {
  // 8 GiB of RAM and no card: the case in which drawing has to stop the chat engine.
  hardware(8192, {});
  ASSERT_TRUE(chatEngine().Start(Context()));
  ASSERT_EQ(chatEngine().status(), "ready");

  imageEngine().begin();
  ASSERT_TRUE(ensureImageServer(Context()));
  EXPECT_TRUE(imageEngine().isSwapped());
  EXPECT_EQ(chatEngine().status(), "stopped");
  EXPECT_EQ(chatEngine().snapshot()["message"], "Resting while Tavrin draws 🎨");
  // The pid is kept now because the state no longer leads to this process once the server has been
  // stopped.
  const int fake = serverPid();
  ASSERT_GT(fake, 0);

  // A chat request made meanwhile waits for the drawing and is answered after it.
  std::optional<Result<HttpResponse>> answer;
  std::thread chat([&] {
    auto use = brainUse(Context());
    if (!use) {
      answer = fail(use.error());
      return;
    }
    HttpRequest req{.method = "POST",
                    .url = use->url() + "/v1/chat/completions",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":4})",
                    .timeout = 60s};
    addEngineKey(req);
    answer = httpClient().send(Context(), req);
  });
  // The waiting text proves that the request has reached the gate while the drawing is still open.
  // Without this wait, end() could come first and the request would have nothing to wait for.
  ASSERT_TRUE(waitUntil([] { return shown("Finishing a drawing first…"); }, 10s));
  EXPECT_FALSE(answer.has_value());
  imageEngine().end();
  chat.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(*answer) << answer->error().message();
  EXPECT_EQ((*answer)->status, 200);
  EXPECT_TRUE(waitUntil([&] { return !stillThere(fake); }, 3s)) << "the image server is still there";
  EXPECT_TRUE(waitUntil([] { return chatEngine().status() == "ready"; }, 60s));
  EXPECT_FALSE(imageEngine().isSwapped());

  // Without a chat request, the idle loop ends the swap about 2 s after the drawing.
  imageEngine().begin();
  ASSERT_TRUE(ensureImageServer(Context()));
  ASSERT_TRUE(imageEngine().isSwapped());
  const int second = serverPid();
  imageEngine().end();
  // The 2 s reap time from SetUp fits within these 5 s.
  EXPECT_TRUE(waitUntil([&] { return !stillThere(second); }, 5s));
  EXPECT_TRUE(waitUntil([] { return chatEngine().status() == "ready"; }, 60s));
  EXPECT_FALSE(imageEngine().isSwapped());
}

TEST_F(ImageSwap, NothingIsSwappedWithACardOrAnOutsideModelServer) {
  // The same RAM as in the swap test, but with an 8 GiB card, so both engines stay up.
  hardware(8192, {8192});
  ASSERT_TRUE(chatEngine().Start(Context()));
  imageEngine().begin();
  ASSERT_TRUE(ensureImageServer(Context()));
  EXPECT_FALSE(imageEngine().isSwapped());
  EXPECT_EQ(chatEngine().status(), "ready");
  imageEngine().end();
  imageEngine().stop();

  // The card is gone again, which alone would bring the swap; TAVRIN_ENGINE_URL is what prevents
  // it. The address is that of the chat engine started above, which plays the outside server.
  hardware(8192, {});
  ::setenv("TAVRIN_ENGINE_URL", chatEngine().baseURL().c_str(), 1);
  imageEngine().begin();
  ASSERT_TRUE(ensureImageServer(Context()));
  EXPECT_FALSE(imageEngine().isSwapped());
  imageEngine().end();
}

}  // namespace
}  // namespace tavrin
