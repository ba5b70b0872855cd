/*
 * Runs the drawing code against a fake image server and compares the status text, the progress
 * events, the requests sent and the errors with what is expected. outside() sets up a server that
 * isn't part of the install, followed by useTier(), while installFake() writes an install that the
 * fallbacks can work on. draws() holds the requests received so far, so in the fallback test the
 * later counts include the earlier drawings.
 */
#include "images/engine/drawing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/turn.h"
#include "agent/upkeep/activity.h"
#include "base/clock.h"
#include "runtime/setup/usage.h"
#include "tests/support/draw_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class Drawing : public DrawTest {};

TEST_F(Drawing, StatusLines) {
  TestClock clock;
  ScopedTestClock use(clock);
  EtaAnchor anchor;
  // Steps count across the whole job: with picture index 1 of 3 and 8 steps each, 1 × 8 + 4 = 12
  // of 24 are done, hence 0.5 and the anchor's 12. The index starts at 0, the text at 1.
  DrawLine first = drawStatus(4, 8, 1, 3, 2s, anchor);
  EXPECT_EQ(first.text, "Drawing image 2 of 3… step 4/8") << "the first progress has no estimate";
  EXPECT_DOUBLE_EQ(first.frac, 0.5);
  EXPECT_EQ(anchor.done, 12);

  EtaAnchor idle;
  // Without a step count the line shows the time waited, cut to whole seconds (3700 ms gives 3s),
  // and the anchor stays unset, so loading doesn't enter the estimate.
  DrawLine ready = drawStatus(0, 0, 0, 0, 3700ms, idle);
  EXPECT_EQ(ready.text, "Getting ready to draw… (loading the model, reading the prompt · 3s)");
  EXPECT_EQ(ready.frac, 0);
  EXPECT_EQ(idle.done, -1);

  EtaAnchor over;
  EXPECT_EQ(drawStatus(9, 8, 0, 1, 0s, over).text, "Drawing… step 8/8");

  // Anchored at step 1 of 2, the last step comes `d` later: the time left is d / 2.
  struct Case {
    std::chrono::nanoseconds left;
    const char* tail;
  };
  // Pins the rounding: 47 s shows as 45s, 9.9 s already as almost done, and minutes go to the
  // nearest one with halves up, so 149 s is 2 min and 150 s is 3.
  for (const Case& c : {Case{47s, " · about 45s left"}, Case{10s, " · about 10s left"},
                        Case{9900ms, " · almost done"}, Case{90s, " · about 2 min left"},
                        Case{149s, " · about 2 min left"}, Case{150s, " · about 3 min left"}}) {
    EtaAnchor a;
    EXPECT_EQ(drawStatus(1, 2, 0, 1, 0s, a).text, "Drawing… step 1/2");
    // The one step since the anchor takes twice the time left, so 47 s needs a 94 s advance; the
    // expected text amounts to half a step still to go after the last one.
    clock.advance(2 * c.left);
    DrawLine line = drawStatus(2, 2, 0, 1, 0s, a);
    EXPECT_EQ(line.text, std::string("Drawing… step 2/2") + c.tail) << c.left.count();
    EXPECT_DOUBLE_EQ(line.frac, 1.0);
  }
}

// The pictures counted in the usage record, all days.
int64_t imagesCounted() {
  int64_t n = 0;
  const Json days = usageDaysJSON();
  for (const auto& [day, rec] : days.items()) {
    if (rec.contains("total")) n += rec["total"].value("images", int64_t{0});
  }
  return n;
}

// A turn to carry the drawing's events.
std::shared_ptr<Turn> eventTurn() {
  return std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "draw-chat"});
}

std::vector<Json> drain(Turn& turn) {
  std::vector<Json> out;
  while (auto ev = turn.events().tryRecv()) out.push_back(*ev);
  return out;
}

TEST_F(Drawing, ReportsRisingProgressWithOnePreviewPerStep) {
  outside({.stepTime = 25ms});
  useTier("standard");  // 8 steps
  const int64_t before = imagesCounted();
  auto turn = eventTurn();
  auto pngs = generateOnce(withTurn(Context(), turn), "a fox", 256, 256, 2);
  ASSERT_TRUE(pngs) << pngs.error().message();
  ASSERT_EQ(pngs->size(), 2u);
  EXPECT_TRUE(pngs->at(0).starts_with("\x89PNG"));
  std::vector<Json> evs = drain(*turn);
  ASSERT_GE(evs.size(), 3u);
  double last = 0;
  int images = 0;
  for (const Json& ev : evs) {
    EXPECT_EQ(ev["type"], "tool_progress");
    const double frac = ev["frac"].get<double>();
    EXPECT_GE(frac, last);
    last = frac;
    if (ev.contains("image")) {
      ++images;
      EXPECT_TRUE(ev["image"].get<std::string>().starts_with("data:image/jpeg;base64,"));
    }
  }
  EXPECT_GT(last, 0);
  EXPECT_GE(images, 1);
  // 16 is 2 pictures × 8 steps; fewer is normal, because a poll can miss steps.
  EXPECT_LE(images, 16) << "at most one preview per step";
  EXPECT_EQ(imagesCounted(), before + 2);
  const Json req = draws().at(0);
  EXPECT_EQ(toJSON(req),
            R"({"batch_size":2,"cfg_scale":1.0,"height":256,"prompt":"a fox","seed":-1,"steps":8,"width":256})");
  EXPECT_EQ(imageEngine().locked([](ImgState& s) { return s.busy; }), 0);
  EXPECT_EQ(imageEngine().locked([](ImgState& s) { return s.drawing; }), "");
}

TEST_F(Drawing, BadAnswers) {
  struct Case {
    SdFaults faults;
    const char* error;  // empty: success
    size_t pictures;
  };
  // A 200 answer without usable pictures is an error too, and its missing error and message leave
  // the two trailing spaces. A picture that isn't valid base64 is dropped instead, so success can
  // come with an empty list. A data URL is accepted as a picture, and a server without progress
  // answers still draws.
  const Case cases[] = {
      {{.txt2imgStatus = 500, .txt2imgError = "oom", .txt2imgMessage = "no memory"},
       "image engine error (500) oom no memory", 0},
      {{.nonJSON = true}, "image engine error (200)  ", 0},
      {{.emptyImages = true}, "image engine error (200)  ", 0},
      {{.badBase64 = true}, "", 0},
      {{.dataURL = true}, "", 1},
      {{.noProgress = true}, "", 1},
  };
  for (const Case& c : cases) {
    outside({.stepTime = 5ms, .faults = c.faults});
    useTier("flash");
    auto pngs = generateOnce(Context(), "a cat", 256, 256, 1);
    if (*c.error) {
      ASSERT_FALSE(pngs);
      EXPECT_EQ(pngs.error().message(), c.error);
    } else {
      ASSERT_TRUE(pngs) << pngs.error().message();
      EXPECT_EQ(pngs->size(), c.pictures);
    }
  }
}

// The server refuses 1024 with its limit of 512, and the single request shows that neither the cpu
// build nor the smaller size was tried. The error also comes without the engine log part.
TEST_F(Drawing, AnOutsideServerGetsNoFallback) {
  outside({.faults = {.maxSide = 512}});
  useTier("standard");
  auto pngs = generateImages(Context(), "a cat", 1024, 1024, 2);
  ASSERT_FALSE(pngs);
  EXPECT_EQ(pngs.error().message(), "image engine error (500) out of memory failed to allocate the picture");
  EXPECT_EQ(draws().size(), 1u);
}

TEST_F(Drawing, FallsBackToCpuThenToOneSmallerPicture) {
  // The cpu build is already unpacked where the fallback install looks for it.
  const std::string cpuServer =
      imgDir({"engine", "sd-master-1d0a58a-bin-Linux-Ubuntu-24.04-x86_64", "sd-server"});
  writeText(cpuServer, "#!/bin/sh\nexec '" + fakeSd() + "' \"$@\"\n");
  std::filesystem::permissions(cpuServer, std::filesystem::perms(0755));
  installFake("standard", "vulkan", {"--max-side", "768"});
  auto pngs = generateImages(Context(), "a cat", 1024, 1024, 2);
  ASSERT_TRUE(pngs) << pngs.error().message();
  EXPECT_EQ(pngs->size(), 1u);
  std::vector<Json> sent = draws();
  // 1024 on the vulkan build, 1024 on the cpu build, then one picture at 768, which fits the
  // limit.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["width"], 1024) << "the cpu build tries the same drawing";
  EXPECT_EQ(sent[2]["width"], 768);
  EXPECT_EQ(sent[2]["height"], 768);
  EXPECT_EQ(sent[2]["batch_size"], 1);
  auto [marker, ok] = readImgMarker();
  ASSERT_TRUE(ok);
  EXPECT_EQ(marker.variant, "cpu");
  EXPECT_EQ(marker.server, cpuServer);
  EXPECT_EQ(marker.tier, "standard");
  EXPECT_EQ(logCount("[images] switched to the CPU image engine"), 1);
  EXPECT_EQ(logCount("[images] generation failed: image engine error (500)"), 1);

  // Failing at every size: the cpu attempt's error with the server's last lines.
  installFake("standard", "vulkan", {"--max-side", "512"});
  imageEngine().stop();
  auto none = generateImages(Context(), "a cat", 1024, 1024, 2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(
      "image engine error (500) out of memory failed to allocate the picture — engine log: "))
      << none.error().message();
  // Three requests from before plus three more, as 768 is also over the limit of 512.
  EXPECT_EQ(draws().size(), 6u);

  // A 768 × 512 drawing has no smaller fallback.
  installFake("standard", "cpu", {"--max-side", "500"});
  imageEngine().stop();
  EXPECT_FALSE(generateImages(Context(), "a cat", 768, 512, 2));
  // Only one more request: the install is already the cpu build, and the longer side is already
  // 768.
  EXPECT_EQ(draws().size(), 7u);
}

TEST_F(Drawing, StoppedOrWaitingForTheSlot) {
  // 8 steps at 200 ms for each of 4 pictures make the first drawing last over 6 s, long enough for
  // the second chat to queue behind it.
  outside({.stepTime = 200ms});
  useTier("standard");
  ImagesPace pace = imagesPace();
  pace.drawPoll = 1h;  // the waiting line stays on the activity line
  setImagesPaceForTest(pace);
  auto [first, stopFirst] = withCancel(Context());
  Result<std::vector<std::string>> firstResult = fail(Error::internal("not run"));
  std::thread drawer([&, ctx = first] { firstResult = generateImages(ctx, "slow", 256, 256, 4); });
  // Once the server has the request, the first drawing holds the slot and the second can't
  // overtake it.
  ASSERT_TRUE(waitUntil([&] { return draws().size() == 1; }, 10s));

  // A second chat waits for the slot; stopping it returns at once, the first still drawing.
  auto [second, stopSecond] = withCancel(Context());
  Result<std::vector<std::string>> secondResult = fail(Error::internal("not run"));
  std::thread waiter([&, ctx = second] { secondResult = generateImages(ctx, "next", 256, 256, 1); });
  ASSERT_TRUE(waitUntil(
      [] { return currentActivity() == "Waiting for the current drawing to finish…"; }, 10s));
  stopSecond();
  waiter.join();
  ASSERT_FALSE(secondResult);
  EXPECT_EQ(secondResult.error().message(), "context canceled");
  EXPECT_EQ(draws().size(), 1u);

  stopFirst();
  drawer.join();
  ASSERT_FALSE(firstResult);
  EXPECT_EQ(firstResult.error().message(), "context canceled");
  // One line only: stopping the waiting chat must not stop the engine, which was drawing for the
  // first.
  EXPECT_EQ(logCount("[images] drawing stopped — freeing the image engine"), 1);
  EXPECT_EQ(draws().size(), 1u) << "no fallback after a stop";

  // The slot is free again.
  fake_.reset();
  outside({.stepTime = 1ms});
  EXPECT_TRUE(generateImages(Context(), "again", 256, 256, 1));
}

}  // namespace
}  // namespace tavrin
