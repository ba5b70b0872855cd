/*
 * Checks the agent's picture tools from end to end: what their replies say, which files appear on
 * disk and what the pixels hold. The drawing tests go through one path: outside() sets up a fake
 * engine, useTier() picks the tier, draw() runs the tool, and attached() reads the paths back from
 * the reply so the files can be opened. The print file and mockup tests need no engine and start
 * from designs written into the workspace. The two waiter tests at the end leave out outside(), so
 * drawing isn't possible at first, and follow the install and the chat that continues after it.
 */
#include "images/print/image_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>

#include "agent/turn/turn.h"
#include "base/clock.h"
#include "http/event_hub.h"
#include "images/engine/resume.h"
#include "images/pixels/codecs.h"
#include "store/workspace.h"
#include "tests/support/draw_fixture.h"
#include "tests/support/fakehttp.h"
#include "tests/support/fifo.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ImageTools : public DrawTest {
 protected:
  // The files the reply names on its "📎 " lines.
  static std::vector<std::string> attached(const std::string& reply) {
    // Each match moves rest past the line it found, so the loop ends after the last file line and
    // the paths keep the reply's order. rest only views reply, which has to stay alive until the
    // loop is done.
    std::vector<std::string> out;
    re2::StringPiece rest(reply);
    std::string path;
    while (RE2::FindAndConsume(&rest, attachLinePattern(), &path)) out.push_back(path);
    return out;
  }
  // Runs with a plain Context that carries no turn, so these drawings belong to no chat.
  static ToolOutcome draw(const Json& args) { return toolGenerateImage(Context(), Args(args)); }
  // The time part of a drawing's file name as local HHMMSS, so 09:05:07 gives "090507". It carries
  // no date, and it matches a name only if the clock still shows the second in which the tool
  // built that name.
  static std::string stamp() {
    const std::time_t now = unixNow();
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  }
};

// Pins how odd sizes and counts are settled for two tiers. A size out of range moves to the
// nearest limit (width 99999 gives 2048), while a height of -5 falls back to the default 1024. A
// count out of range isn't moved to a limit: 9, -1 and 1e9 all give the default 2.
TEST_F(ImageTools, SizesAndCounts) {
  outside({.stepTime = 0ms});
  struct Case {
    const char* tier;
    Json args;
    int width, height, count;
  };
  // Numbers may come as text: "3" counts as 3, while "abc" gives the default. On flash a missing
  // count gives one picture but an explicit 0 gives two, and a 1024 square is brought down to 704,
  // though 1024 is allowed on standard.
  const Case cases[] = {
      {"standard", Json::object(), 1024, 1024, 2},
      {"standard", {{"width", 1000}}, 1024, 1024, 2},
      {"standard", {{"width", 100}}, 256, 1024, 2},
      {"standard", {{"width", 99999}, {"height", -5}}, 2048, 1024, 2},
      {"standard", {{"count", 0}, {"width", 256}, {"height", 256}}, 256, 256, 2},
      {"standard", {{"count", 9}, {"width", 256}, {"height", 256}}, 256, 256, 2},
      {"standard", {{"count", -1}, {"width", 256}, {"height", 256}}, 256, 256, 2},
      {"standard", {{"count", 1e9}, {"width", 256}, {"height", 256}}, 256, 256, 2},
      {"standard", {{"count", "abc"}, {"width", 256}, {"height", 256}}, 256, 256, 2},
      {"standard", {{"count", 3}, {"width", 256}, {"height", 256}}, 256, 256, 3},
      {"standard", {{"count", "3"}, {"width", 256}, {"height", 256}}, 256, 256, 3},
      {"flash", {{"width", 1024}, {"height", 1024}}, 704, 704, 1},
      {"flash", {{"width", 640}, {"height", 640}}, 640, 640, 1},
      {"flash", {{"count", 3}}, 512, 512, 2},
      {"flash", {{"count", 0}}, 512, 512, 2},
  };
  for (const Case& c : cases) {
    useTier(c.tier);
    Json args = c.args;
    args["prompt"] = "a lighthouse";
    ToolOutcome out = draw(args);
    ASSERT_TRUE(out.ok) << out.text;
    // The reply has to state the settled size, not the asked one: for a width of 1000 it says
    // 1024x1024.
    EXPECT_TRUE(out.text.starts_with(fmt::format("Created {} image(s) at {}x{} in ", c.count,
                                                 c.width, c.height)))
        << toJSON(c.args) << ": " << out.text;
    // Looks at the request the engine received, so a reply with the right count can't hide a wrong
    // batch size.
    EXPECT_EQ(draws().back()["batch_size"], c.count) << toJSON(c.args);
    EXPECT_EQ(attached(out.text).size(), static_cast<size_t>(c.count));
    EXPECT_TRUE(out.text.ends_with("Look at the results with the user; offer make_print_file "
                                   "and make_mockup for designs they like."));
  }
}

TEST_F(ImageTools, NamesFoldersAndTakenNames) {
  outside({.stepTime = 0ms});
  useTier("flash");
  // The clock is held for the whole test because stamp() is called after the drawing; with a
  // running clock the second could change in between and the expected name would no longer match.
  TestClock clock;
  ScopedTestClock use(clock);
  const std::string ws = workspaceRoot();
  ToolOutcome out = draw({{"prompt", "Retro sunset surf club logo with palm trees"}});
  ASSERT_EQ(attached(out.text).size(), 1u) << out.text;
  // Without a name argument the file is named after the first four words of the prompt as a slug:
  // "Retro sunset surf club logo..." gives retro-sunset-surf-club. The stamp follows, then the
  // picture's number in the batch, here 1.
  const std::string first = ws + "/Images/retro-sunset-surf-club-" + stamp() + "-1.png";
  EXPECT_EQ(attached(out.text)[0], first);
  EXPECT_TRUE(readText(first).starts_with("\x89PNG"));

  // The same second again: the file written before stays, the new one gets a suffix.
  const std::string before = readText(first);
  // The marker text replaces the picture, so a later overwrite would show at once; comparing two
  // drawings of the same prompt might not reveal it.
  writeText(first, "earlier");
  out = draw({{"prompt", "Retro sunset surf club logo with palm trees"}});
  ASSERT_EQ(attached(out.text).size(), 1u);
  EXPECT_EQ(attached(out.text)[0], ws + "/Images/retro-sunset-surf-club-" + stamp() + "-1-2.png");
  EXPECT_EQ(readText(first), "earlier");

  struct Case {
    const char* project;
    std::string folder;
  };
  // Cleaning drops the slashes of "../../etc" but keeps its dots, which leaves the single folder
  // name "....etc" under Projects, so the path can't climb out. ".." and blanks count as no
  // project and go to Images.
  for (const Case& c : {Case{"My Shop!", ws + "/Projects/My Shop/images"},
                        Case{"..", ws + "/Images"}, Case{"  ", ws + "/Images"},
                        Case{"../../etc", ws + "/Projects/....etc/images"}}) {
    EXPECT_EQ(outDirFor(c.project), c.folder) << c.project;
    EXPECT_TRUE(fs::is_directory(c.folder));
    out = draw({{"prompt", "x"}, {"name", "Skull Logo!"}, {"project", c.project}});
    ASSERT_EQ(attached(out.text).size(), 1u) << out.text;
    EXPECT_TRUE(attached(out.text)[0].starts_with(c.folder + "/skull-logo-")) << out.text;
  }
  EXPECT_EQ(firstWords("  a  b c d e", 4), "a b c d");
  EXPECT_EQ(round64(0, 640), 640);
  EXPECT_EQ(round64(1000, 640), 1024);
  EXPECT_EQ(round64(100, 640), 256);
  // The two values around a rounding border: 991 lies 31 above 960 and goes down, 992 lies exactly
  // halfway between 960 and 1024 and goes up.
  EXPECT_EQ(round64(991, 640), 960);
  EXPECT_EQ(round64(992, 640), 1024);
}

TEST_F(ImageTools, TransparentPrintArtIsCutFromItsGreenBackdrop) {
  outside({.stepTime = 0ms});
  useTier("flash");
  ToolOutcome out = draw({{"prompt", "a neon skull with black outlines on the front of a tee"},
                          {"transparent", true},
                          {"count", 1},
                          {"width", 256},
                          {"height", 256}});
  ASSERT_TRUE(out.ok) << out.text;
  // The backdrop is asked for in the prompt itself, so the text sent to the engine has to name it;
  // the cut-out relies on that colour being there.
  EXPECT_NE(draws().back()["prompt"].get<std::string>().find("green screen"), std::string::npos);
  auto img = decodeImage(attached(out.text).at(0));
  ASSERT_TRUE(img) << img.error().message();
  // The four corners are backdrop and must be fully clear, while the centre belongs to the art and
  // must stay fully opaque, so neither an uncut picture nor an empty one passes.
  for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}}) {
    EXPECT_EQ(img->at(x, y)[3], 0) << x << "," << y;
  }
  EXPECT_EQ(img->at(128, 128)[3], 255);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const uint8_t* p = img->at(x, y);
      // Half-clear edge pixels are where green would spill into the art. Green may be at most as
      // strong as the larger of red and blue: (90, 80, 60) passes, (60, 80, 70) doesn't. Clear
      // pixels and those with alpha above 250 aren't checked.
      if (p[3] > 0 && p[3] <= 250) {
        EXPECT_LE(p[1], std::max(p[0], p[2])) << x << "," << y;
      }
    }
  }

  // Only a JSON true or the text "true" asks for it.
  for (const Json& flag : {Json("yes"), Json("true")}) {
    out = draw({{"prompt", "a red star"}, {"transparent", flag}, {"count", 1}, {"width", 256}});
    auto pic = decodeImage(attached(out.text).at(0));
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->at(0, 0)[3], flag == "true" ? 0 : 255) << toJSON(flag);
  }
}

TEST_F(ImageTools, DrawingErrorsAndTheTestDrawing) {
  outside({.stepTime = 0ms, .faults = {.txt2imgStatus = 500, .txt2imgError = "boom"}});
  useTier("flash");
  ToolOutcome out = draw({{"prompt", "x"}});
  EXPECT_FALSE(out.ok);
  // The whole text is compared, including the blank after "boom", so a change in how the engine's
  // error is put together shows up here.
  EXPECT_EQ(out.text, "Couldn't create the image: image engine error (500) boom ");

  // A 200 whose images are no pictures is no drawing, and nothing is written.
  for (const SdFaults& faults : {SdFaults{.badBase64 = true}, SdFaults{.notPictures = true}}) {
    // The previous fake is dropped before outside() sets up one with the next faults.
    fake_.reset();
    outside({.stepTime = 0ms, .faults = faults});
    // Both ways are tried because transparent drawings take the extra cut-out step, and a picture
    // that can't be decoded has to end in the same message there.
    for (const bool transparent : {false, true}) {
      out = draw({{"prompt", "x"}, {"count", 2}, {"transparent", transparent}});
      EXPECT_FALSE(out.ok) << out.text;
      EXPECT_EQ(out.text, "Couldn't create the image: the image engine returned no picture");
    }
  }
  std::error_code ec;
  // The folder may exist, since outDirFor creates it whenever it is asked for a path; what matters
  // is that it holds no file.
  EXPECT_TRUE(!fs::exists(workspaceRoot() + "/Images", ec) ||
              fs::is_empty(workspaceRoot() + "/Images", ec));

  fake_.reset();
  outside({.stepTime = 0ms});
  useTier("flash-plus");
  // Subscribes before the drawing starts, so the event with the reply can't be missed. The loop
  // below doesn't wait for events, which means runTestDrawing has to have published it by the time
  // it returns.
  auto events = eventHub().subscribe();
  runTestDrawing();
  std::string reply;
  while (auto ev = events->tryRecv()) {
    Json j = *parseJSON((*ev)->json());
    if (j["kind"] == "images-test") reply = j["data"].get<std::string>();
  }
  eventHub().unsubscribe(events);
  EXPECT_TRUE(reply.starts_with("Created 1 image(s) at 640x640 in ")) << reply;
  ASSERT_EQ(attached(reply).size(), 1u);
  EXPECT_TRUE(attached(reply)[0].starts_with(workspaceRoot() + "/Images/tavrin-test-"));
  EXPECT_EQ(draws().back()["prompt"],
            "A friendly glowing orb mascot named Tavrin, colorful, studio lighting");
}

TEST_F(ImageTools, PrintFiles) {
  const std::string ws = workspaceRoot();
  const std::string design = ws + "/Images/wolf.png";
  writeText(design, fakePNG(120, 100, 0x00FF00));
  struct Case {
    Json args;
    std::string text;
  };
  // A width of 300 is too small for a print file and gives the default 4500x5400 instead of an
  // error. The inches are pixels divided by 300: 4500/300 = 15 and 5400/300 = 18. The first case
  // also finds the design by its bare name, the second by its full path.
  for (const Case& c :
       {Case{{{"image", "wolf"}, {"width", 300}},
             "Print file ready (4500x5400 px, transparent PNG, 300 DPI = 15x18 in).\n📎 " + ws +
                 "/Images/wolf-print-4500x5400.png"},
        Case{{{"image", design}, {"width", 6000}, {"height", 7200}},
             "Print file ready (6000x7200 px, transparent PNG, 300 DPI = 20x24 in).\n📎 " + ws +
                 "/Images/wolf-print-6000x7200.png"}}) {
    ToolOutcome out = toolPrintFile(Context(), Args(c.args));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, c.text);
  }

  writeText(ws + "/notes.txt", "hello");
  // Opening a pipe for reading normally blocks until someone writes to it. The tool has to turn it
  // down with an error, or the thread of the turn would hang.
  ASSERT_TRUE(makeFifo(ws + "/pipe.png"));
  for (const char* name : {"notes.txt", "pipe.png"}) {
    ToolOutcome out = toolPrintFile(Context(), Args(Json{{"image", name}}));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with("error: can't open image: ")) << out.text;
  }
  // With no image argument the name is empty, which is why the expected text has two blanks after
  // "called".
  ToolOutcome none = toolPrintFile(Context(), Args(Json::object()));
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.text.starts_with("error: no image called  in the workspace. Recent images: "))
      << none.text;
}

TEST_F(ImageTools, Mockups) {
  const std::string ws = workspaceRoot();
  writeText(ws + "/Images/wolf.png", fakePNG(60, 60, 0xFFFFFF));
  writeText(ws + "/Images/Wolf-MOCKUP.png", fakePNG(60, 60, 0xFFFFFF));
  // The check for "-mockup" ignores case, and it runs on a file that exists and is a valid
  // picture, so the refusal comes from the name alone.
  ToolOutcome refused = toolMockup(Context(), Args(Json{{"image", "Images/Wolf-MOCKUP.png"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "error: that's already a mockup — use the original design image "
                          "(without -mockup in its name).");
  struct Case {
    Json colors;
    std::vector<std::string> files;
    std::string changes;  // the reply's lines after the files
  };
  const std::string stem = ws + "/Images/wolf-mockup-";
  // The wolf is a light design: on white and heather gray it would not show, so those garments
  // are black (one file, the black one).
  for (const Case& c :
       {Case{"black, white",
             {"black"},
             "The white mockup is black instead: the design would not show on white.\n"
             "The heather gray mockup is black instead: the design would not show on heather "
             "gray.\n"},
        Case{Json::array({5, "red", "c", "d", "e", "f", "g"}),
             {"5", "red", "c", "d", "e", "f"},
             ""}}) {
    // The garment is given in capitals with blanks around it to show that both are tolerated.
    ToolOutcome out = toolMockup(
        Context(), Args(Json{{"image", "wolf"}, {"garment", " SHIRT "}, {"colors", c.colors}}));
    EXPECT_TRUE(out.ok);
    std::string want = "Mockups:\n";
    for (const std::string& f : c.files) want += "📎 " + stem + f + ".png\n";
    EXPECT_EQ(out.text, want + c.changes);
  }
  EXPECT_FALSE(fs::exists(stem + "white.png"));
  EXPECT_FALSE(fs::exists(stem + "heather-gray.png"));
  auto pic = decodeImage(stem + "red.png");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 1200);
}

// Ink that would vanish on the asked colour takes the other one: the file is named after the
// colour it shows and the reply says it changed. Two asked colours that show the same give one
// file.
TEST_F(ImageTools, MockupsAreNamedAfterTheColourTheyShow) {
  const std::string ws = workspaceRoot();
  // A 40x40 square of near black on a clear margin. The clear part matters: only the ink counts
  // when the tool decides whether a design would vanish on a colour.
  Raster dark = Raster::blank(60, 60);
  for (int y = 10; y < 50; ++y) {
    for (int x = 10; x < 50; ++x) {
      uint8_t* px = dark.at(x, y);
      px[0] = px[1] = px[2] = 10;
      px[3] = 255;
    }
  }
  fs::create_directories(ws + "/Images");
  ASSERT_TRUE(savePNG(ws + "/Images/night.png", dark));
  ToolOutcome out = toolMockup(
      Context(), Args(Json{{"image", "night"}, {"colors", Json::array({"black", "white", "sand"})}}));
  ASSERT_TRUE(out.ok) << out.text;
  const std::string stem = ws + "/Images/night-mockup-";
  // Black is asked first but shown as white, so its file takes white's place at the head of the
  // list, the white asked next adds no second file, and sand stays as it is.
  EXPECT_EQ(out.text, "Mockups:\n📎 " + stem + "white.png\n📎 " + stem +
                          "sand.png\nThe black mockup is white instead: the design would not "
                          "show on black.\n");
  EXPECT_FALSE(fs::exists(stem + "black.png"));
  EXPECT_TRUE(fs::exists(stem + "white.png"));
}

// Results never replace a file: a taken name gets "-2", two colours of one slug make one file, and
// a design outside the workspace has its results written into the workspace's Images folder.
TEST_F(ImageTools, ResultsNeverReplaceAFileNorLeaveTheWorkspace) {
  const std::string ws = workspaceRoot();
  const std::string inside = ws + "/Projects/owls/images/wolf.png";
  writeText(inside, fakePNG(60, 60, 0xFFFFFF));
  // This design lies outside the workspace. The tools may read it, but nothing may be written next
  // to it, which the folder listing at the end checks.
  const std::string far = home_.outside("pics/wolf.png");
  writeText(far, fakePNG(60, 60, 0xFFFFFF));
  const std::string folder = ws + "/Projects/owls/images/";
  // Takes the names the results would get, with text that is no picture, so an overwrite would be
  // seen when they are read back at the end.
  writeText(folder + "wolf-mockup-black.png", "mine");
  writeText(folder + "wolf-print-4500x5400.png", "mine too");
  struct Case {
    std::string design;
    bool mockup;
    std::vector<std::string> files;
  } cases[] = {
      {inside, true, {folder + "wolf-mockup-black-2.png"}},
      {inside, false, {folder + "wolf-print-4500x5400-2.png"}},
      {far, true, {ws + "/Images/wolf-mockup-black.png"}},
      {far, false, {ws + "/Images/wolf-print-4500x5400.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.design + (c.mockup ? " mockup" : " print"));
    // "Black" and "black" give the same slug. Without merging them the second would find the name
    // taken and add another file with a suffix.
    const Json args = c.mockup ? Json{{"image", c.design}, {"colors", {"Black", "black"}}}
                               : Json{{"image", c.design}};
    ToolOutcome out =
        c.mockup ? toolMockup(Context(), Args(args)) : toolPrintFile(Context(), Args(args));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(attached(out.text), c.files);
    for (const std::string& f : c.files) EXPECT_TRUE(decodeImage(f)) << f;
  }
  EXPECT_EQ(readText(folder + "wolf-mockup-black.png"), "mine");
  EXPECT_EQ(readText(folder + "wolf-print-4500x5400.png"), "mine too");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(fs::path(far).parent_path())) {
    beside.push_back(e.path().filename().string());
  }
  // Only the design itself may be there; a result or a leftover temporary file would make the list
  // longer.
  EXPECT_EQ(beside, std::vector<std::string>{"wolf.png"});
}

// The waiter that continues a chat once drawing is possible.
using ResumeWaiter = ImageTools;

TEST_F(ResumeWaiter, AMissingEngineStartsTheInstallAndTheChatWaits) {
  // The release host holds its 404 until the tool has answered, so the install is still running
  // when the reply is written.
  std::promise<void> replied;
  // The handler gets its own copy of the shared future, so several requests can wait on the one
  // promise. The wait is limited to ten seconds, so a test that fails before set_value doesn't
  // hang the server.
  std::shared_future<void> answered = replied.get_future().share();
  FakeHttp releases;
  releases.setFallback([answered](const FakeRequest&) {
    answered.wait_for(10s);
    return FakeReply{.status = 404};
  });
  ASSERT_TRUE(releases.start());
  const char* dl = std::getenv("TAVRIN_GITHUB_DL_BASE");
  // Copies the value before setenv runs, because the pointer from getenv may no longer be valid
  // after the variable changes.
  const std::string savedDL = dl != nullptr ? dl : "";
  ::setenv("TAVRIN_HF_BASE", releases.baseURL().c_str(), 1);
  ::setenv("TAVRIN_GITHUB_DL_BASE", releases.baseURL().c_str(), 1);
  // The turn carries the chat ID; through it the tool knows which chat has to wait for the
  // install.
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "c-wait"});
  ToolOutcome out = toolGenerateImage(withTurn(Context(), turn), Args(Json{{"prompt", "x"}}));
  // Lets the held requests go only now that the reply exists. Done earlier, the install could
  // already have failed and the reply would be a different one.
  replied.set_value();
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.text.starts_with("The image engine is downloading for the first time (")) << out.text;
  EXPECT_TRUE(out.text.ends_with("don't call generate_image again in this reply.")) << out.text;
  // The install fails here (no release server): the waiter ends and the note says so.
  ASSERT_TRUE(waitUntil([] { return !imageEngine().installing(); }, 30s));
  EXPECT_TRUE(waitUntil([] { return resumeWaitersForTest() == 0; }, 10s));
  EXPECT_TRUE(imageInstallNote().starts_with("Image engine install failed: "))
      << imageInstallNote();
  EXPECT_TRUE(imageInstallNote().ends_with(" (retry from Settings → Images)."));
  // Clears the error the failed install left in the engine's state, so it doesn't outlast this
  // test.
  imageEngine().locked([](ImgState& s) { s.err.clear(); });
  ::unsetenv("TAVRIN_HF_BASE");
  // An empty value is treated as not set, so the variable is removed rather than set to "".
  if (savedDL.empty()) {
    ::unsetenv("TAVRIN_GITHUB_DL_BASE");
  } else {
    ::setenv("TAVRIN_GITHUB_DL_BASE", savedDL.c_str(), 1);
  }
}

TEST_F(ResumeWaiter, AWaitingChatContinuesOnceDrawingIsPossible) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> sources;
  // Stands in for the real turn so no model is needed, and records what each turn was asked. The
  // lock is there because a continued turn may run on another thread than the test.
  setTurnBodyForTest([&](Turn& turn, Chat& chat, const std::string&) {
    std::lock_guard lock(mu);
    asked.push_back(chat.messages.back().content);
    sources.push_back(turn.source);
  });
  TurnReply made = runTurnSync(Context(), ChatRequest{.text = "plan three shirts"});
  ASSERT_FALSE(made.chatID.empty());
  // Subscribes after the first turn, so the events read at the end come from the continuation.
  auto events = eventHub().subscribe();
  resumeWhenImagesReady(made.chatID, "first message");
  // One chat gets one waiter: the second call for it neither adds one nor replaces the note, since
  // the continued turn is asked with "first message". The empty chat ID below adds none either, so
  // the count stays 1.
  resumeWhenImagesReady(made.chatID, "second message");
  resumeWhenImagesReady("", "nobody");
  EXPECT_EQ(resumeWaitersForTest(), 1);
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(waitUntil([] { return resumeWaitersForTest() == 0; }, 20s));
  // The recording body refers to local variables, so it has to be taken out before they go away.
  // That is done only after the waiter count has dropped to zero.
  setTurnBodyForTest(nullptr);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "✅ (Automatic) The image engine finished installing. first message");
    EXPECT_EQ(sources[1], "auto");
  }
  std::vector<std::string> kinds;
  while (auto ev = events->tryRecv()) {
    Json j = *parseJSON((*ev)->json());
    if (j["kind"] == "toast") {
      EXPECT_EQ(j["data"]["text"], "🎨 Image engine ready — Tavrin is continuing your project.");
    }
    if (j["kind"] == "chat_updated") {
      EXPECT_EQ(j["data"]["id"], made.chatID);
    }
    if (j["kind"] == "toast" || j["kind"] == "chat_updated") kinds.push_back(j["kind"]);
  }
  eventHub().unsubscribe(events);
  ASSERT_GE(kinds.size(), 2u);
  // The toast must come before the chat's update. More than one update is allowed, so only the
  // first and the last event are fixed.
  EXPECT_EQ(kinds.front(), "toast");
  EXPECT_EQ(kinds.back(), "chat_updated");
}

}  // namespace
}  // namespace tavrin
