/*
 * Checks the script writer from plain text helpers up to queued jobs. The first tests call the
 * pure functions directly. Those on the VideoScripts fixture start a fake engine, point
 * TAVRIN_ENGINE_URL at it and give it one canned answer, then read prompts and budgets back from
 * the requests it recorded. startVideos does its work in the background, so tests that look at its
 * outcome first wait for an event, a job or the end of the task.
 */
#include "media/video/video_scripts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/unicode_text.h"
#include "tests/support/fake_engine.h"
#include "tests/support/video_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// `n` is the limit before the ellipsis is added. For "one, two, three" and 10 the head is "one,
// two, ", the last blank leaves "one, two," with 9 characters, more than half of 10, and the comma
// is then trimmed.
TEST(ClipText, CutsByCodePointsAtAWordInTheSecondHalf) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"hello world again", 12, "hello world…"},
      {"abcdefghijklmnop", 10, "abcdefghij…"},      // no blank: a plain cut
      {"ab cdefghijklmnop", 10, "ab cdefghi…"},     // the blank is in the first half
      {"one, two, three", 10, "one, two…"},         // the comma before the cut goes
      {"héllo wörld ünïcode", 12, "héllo wörld…"},  // counted in characters, not bytes
      {"a *big* and *bold thing here", 18, "a *big* and *bold…*"},
      {"go — now then later", 6, "go…"},  // cut at the last blank, then "—" and " " dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clipText(c.text, c.n), c.want);
  }
}

TEST(ClipText, AShowOf200CharactersBecomes90AndAnEllipsis) {
  std::string show;
  while (show.size() < 200) show += "word ";
  show.resize(200);
  // The first 90 characters are 18 times "word "; the cut at the last blank leaves 89, and the
  // ellipsis makes 90.
  std::string clipped = clipText(show, 90);
  EXPECT_LE(countChars(clipped), 91u);
  EXPECT_TRUE(clipped.ends_with("word…"));
}

TEST(PrettyName, SplitsAtDashesUnderscoresAndBlanks) {
  EXPECT_EQ(prettyName("summer-candle_co"), "Summer Candle Co");
  // Separators in a row or at the ends give empty pieces, which add no blank.
  EXPECT_EQ(prettyName("--a  b__"), "A B");
  // A two-byte first letter shows that a whole code point is upper-cased, not a byte.
  EXPECT_EQ(prettyName("éclair-shop"), "Éclair Shop");
  EXPECT_EQ(prettyName("iPhone-fixes"), "IPhone Fixes");
  // briefFor relies on this empty result to fall back to the default brand.
  EXPECT_EQ(prettyName("-_ "), "");
}

TEST(CleanScript, CleansLinesHashtagsAndTitle) {
  VideoScript s;
  // Seven lines go in. The blank second one is dropped without taking a place, so the five kept
  // are the first, "two", "3", "4" and "5", and "6" is cut off.
  s.lines = {{.say = "  First *line* said  ", .show = ""},
             {.say = " ", .show = " "},
             {.say = "two", .show = "Two"},
             {.say = "3"},
             {.say = "4"},
             {.say = "5"},
             {.say = "6"}};
  // Covers blanks and punctuation inside a tag, tags with nothing left, the underscore, and
  // letters outside ASCII.
  s.hashtags = {"# Summer Vibes!", "!!!", "#snake_case", "  #日本語2 ", "#"};
  s.look = "night";
  s.seed = 42;
  VideoScript c = cleanScript(s);
  ASSERT_EQ(c.lines.size(), 5u);
  EXPECT_EQ(c.lines[0].say, "First *line* said");
  EXPECT_EQ(c.lines[0].show, "First *line* said");
  EXPECT_EQ(c.lines[1].show, "Two");
  EXPECT_EQ(c.lines[4].say, "5");
  EXPECT_EQ(c.hashtags, (std::vector<std::string>{"#SummerVibes", "#snake_case", "#日本語2"}));
  // Taken from the first line's `show`, itself filled from `say`, with the stars removed.
  EXPECT_EQ(c.title, "First line said");
  EXPECT_EQ(c.look, "night");
  EXPECT_EQ(c.seed, 42);
}

// With no line left there is nothing to take a title from, so it stays empty instead of reading
// the front of an empty list.
TEST(CleanScript, AScriptWithNoUsableLineKeepsNoLineAndNoTitle) {
  VideoScript s;
  s.lines = {{.say = "  ", .show = ""}};
  VideoScript c = cleanScript(s);
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(c.title, "");
}

TEST(DecodeMakeVideosReq, RefusesWhatIsNotAnObjectOrHasAMemberOfTheWrongType) {
  // The scripts entries put the wrong type at different depths: the list itself, an element, a
  // line's items, the end, the hashtags and the seed.
  const char* refused[] = {
      "[]", "3", "\"x\"", "null",
      R"({"about":"x","count":"1"})",
      R"({"project":7})",
      R"({"no_voice":1})",
      R"({"scripts":"x"})",
      R"({"scripts":[{"title":"a"},1]})",
      R"({"scripts":[{"lines":{"say":"x"}}]})",
      R"({"scripts":[{"lines":[{"say":"x","items":[1]}]}]})",
      R"({"scripts":[{"end":"bye"}]})",
      R"({"scripts":[{"hashtags":"#a"}]})",
      R"({"scripts":[{"seed":1.5}]})",
  };
  // Each body is valid JSON, so the dereference is sound and the refusal comes from the decoder,
  // not the parser.
  for (const char* body : refused) EXPECT_FALSE(decodeMakeVideosReq(*parseJSON(body))) << body;

  // Missing and null members stay empty; members the request does not know are left alone.
  auto r = decodeMakeVideosReq(*parseJSON(R"({"count":2.9,"project":null,"extra":[1],)"
                                           R"("scripts":[{"title":"a","seed":4.0,"end":null}]})"));
  ASSERT_TRUE(r);
  // The fraction is dropped, not rounded: 2.9 gives 2.
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(r->project, "");
  ASSERT_EQ(r->scripts.size(), 1u);
  EXPECT_EQ(r->scripts[0].title, "a");
  // 4.0 counts as an integer, unlike the 1.5 refused above.
  EXPECT_EQ(r->scripts[0].seed, 4);
}

// Gives each test its own engine, on top of what VideoTest sets up. A test calls answerAll before
// it starts work and asks() afterwards to see what was sent.
class VideoScripts : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    // The engine must be running before its address goes into the environment below; if it can't
    // start, the test stops here.
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
  }

  // Answers every structured request with `content` (an answer object or a raw text).
  void answerAll(const std::string& content) {
    // One reply marked as repeating serves however many calls a test causes, so tests needn't know
    // the number beforehand.
    auto parsed = parseEngineScript(Json{
        {"replies", Json::array({Json{{"repeat", true},
                                      {"frames", Json::array({Json{{"content", content}}})}}})}});
    ASSERT_TRUE(parsed) << parsed.error().message();
    model_.setScript(*parsed);
  }
  // Builds an answer of n scripts titled V0, V1 and so on, which lets a test see which were kept.
  // Three lines is the schema's minimum; with 1 line writeVideoScripts uses none of them.
  static Json scripts(int n, int lines = 3) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) {
      Json ls = Json::array();
      for (int k = 0; k < lines; ++k) {
        ls.push_back({{"say", "Say " + std::to_string(k)}, {"show", "Show"}, {"scene", "big"}});
      }
      list.push_back({{"title", "V" + std::to_string(i)},
                      {"lines", ls},
                      {"end", {{"say", "Bye"}}},
                      {"caption", "c"},
                      {"hashtags", Json::array({"#a"})}});
    }
    return Json{{"videos", list}};
  }
  // Keeps only the chat completion requests, in recorded order. The list grows over the whole
  // test, so a test that asks twice must compare with an earlier size.
  std::vector<Json> asks() {
    std::vector<Json> out;
    for (const FakeRequest& r : model_.requests()) {
      // A body that doesn't parse becomes a null value, so the number of calls stays right.
      if (r.path.ends_with("/chat/completions")) out.push_back(parseJSON(r.body).value_or(Json()));
    }
    return out;
  }
  static std::string userText(const Json& body) {
    for (const Json& m : body["messages"]) {
      if (m["role"] == "user") return m["content"].get<std::string>();
    }
    return "";
  }

  FakeEngine model_;
};

TEST_F(VideoScripts, FourVideosAskForThreeThenOneWithTheirBudgetsAndAngles) {
  // The engine sends 3 scripts to both calls, though the second asks for 1. That makes 6, cut back
  // to the 4 wanted.
  answerAll(toJSON(scripts(3)));
  VideoBrief brief = briefFor("", "candles");
  WrittenScripts w = writeVideoScripts(Context(), 4, "", brief);
  ASSERT_FALSE(w.error);
  EXPECT_EQ(w.scripts.size(), 4u);
  auto calls = asks();
  ASSERT_EQ(calls.size(), 2u);
  // 420 * 3 + 200 for the first call, and 420 * 1 + 200 for the second.
  EXPECT_EQ(calls[0]["max_tokens"], 1460);
  EXPECT_EQ(calls[1]["max_tokens"], 620);
  const std::string first = userText(calls[0]);
  EXPECT_NE(first.find("Write 3 different videos.\nVideo 1 angle: " + std::string(kVideoAngles[0]) +
                       "\nVideo 2 angle: " + std::string(kVideoAngles[1]) + "\nVideo 3 angle: " +
                       std::string(kVideoAngles[2]) + "\nMake each one feel fresh"),
            std::string::npos)
      << first;
  EXPECT_TRUE(first.starts_with("Brand: Tavrin — "));
  EXPECT_NE(first.find("\nWhat it is / what the owner wants: candles"), std::string::npos);
  // Numbering starts again at 1 in each call, while the angle goes on with the fourth in the list.
  EXPECT_NE(userText(calls[1]).find(
                "Write 1 different videos.\nVideo 1 angle: " + std::string(kVideoAngles[3]) + "\n"),
            std::string::npos);
}

// One call brings 4 scripts for the 3 asked; V2 in last place shows that the surplus is cut from
// the end.
TEST_F(VideoScripts, AnAnswerWithMoreScriptsThanAskedKeepsTheFirst) {
  answerAll(toJSON(scripts(4)));
  WrittenScripts w = writeVideoScripts(Context(), 3, "", briefFor("", "x"));
  ASSERT_FALSE(w.error);
  ASSERT_EQ(w.scripts.size(), 3u);
  EXPECT_EQ(w.scripts[2].title, "V2");
  EXPECT_EQ(asks().size(), 1u);
}

TEST_F(VideoScripts, ThreeBadAnswersGiveUp) {
  // Two ways to fail: text that isn't JSON, and scripts with a single line, below the two that
  // writeVideoScripts needs.
  for (const std::string& bad : {std::string("no json at all"), toJSON(scripts(2, 1))}) {
    SCOPED_TRACE(bad);
    answerAll(bad);
    size_t before = asks().size();
    WrittenScripts w = writeVideoScripts(Context(), 3, "one angle", briefFor("", "x"));
    ASSERT_TRUE(w.error);
    EXPECT_EQ(w.error->message(), "the brain couldn't write the scripts right now");
    // Exactly 3 requests for 3 failed calls, so a bad answer isn't asked for again within one
    // call. `before` takes out the requests of the previous round.
    EXPECT_EQ(asks().size() - before, 3u);
  }
}

TEST_F(VideoScripts, AFailedRequestSendsTheErrorEvent) {
  answerAll("not an answer");
  MakeVideosReq req;
  req.about = "candles";
  req.count = 2;
  // The number comes back at once, before the model has answered; the failure shows up only in the
  // event.
  EXPECT_EQ(startVideos(req), 2);
  ASSERT_TRUE(waitUntil([&] { return !events("videos").empty(); }));
  EXPECT_EQ(events("videos")[0],
            Json({{"error",
                   "Couldn't write the video scripts: the brain couldn't write the "
                   "scripts right now"}}));
  // Scripts come before jobs, so a failed request leaves no half-made job behind.
  EXPECT_TRUE(listVideoJobs().empty());
}

TEST_F(VideoScripts, CountsAreBounded) {
  // Without a usable answer these tasks create no jobs; only the returned number matters here.
  answerAll("not an answer");
  for (auto [count, want] : {std::pair<int64_t, int>{-3, 5}, {0, 5}, {7, 7}, {5000, 1000}}) {
    MakeVideosReq req;
    req.count = count;
    EXPECT_EQ(startVideos(req), want) << count;
  }
}

TEST_F(VideoScripts, SuppliedScriptsBecomeJobsWithoutTheModel) {
  MakeVideosReq req;
  // Only the last part of the path may survive: the job's project is expected to be "shop".
  req.project = "../../etc/shop";
  // Ignored because scripts are supplied: 2 are made, not 9.
  req.count = 9;
  // Fills the look of a script that has none; the second script keeps its own "night".
  req.look = "ocean";
  req.handle = "@mine";
  VideoScript empty;
  // A supplied script with nothing to say still becomes a job, with no lines, so the number
  // returned stays true.
  empty.lines = {{.say = " "}};
  VideoScript full;
  full.title = "Full";
  full.look = "night";
  full.lines = {{.say = "a"}, {.say = "b"}};
  req.scripts = {empty, full};
  EXPECT_EQ(startVideos(req), 2);
  ASSERT_TRUE(waitUntil([&] { return listVideoJobs().size() == 2; }));
  ASSERT_TRUE(waitUntil([] { return videoTasksRunningForTest() == 0; }));
  auto jobs = listVideoJobs();
  // The list has the newest first, so the first script supplied is at index 1.
  const VideoJob& older = jobs[1];
  EXPECT_EQ(older.project, "shop");
  EXPECT_EQ(older.status.text(), "queued");
  EXPECT_TRUE(older.script.lines.empty());
  EXPECT_EQ(older.script.look, "ocean");
  EXPECT_EQ(older.brand.name, "Shop");
  EXPECT_EQ(older.brand.handle, "@mine");
  EXPECT_GE(older.seed, 1);
  EXPECT_LE(older.seed, 999999);
  EXPECT_EQ(older.voice, 3);
  // `queued` is in nanoseconds and `created` in seconds, so the check scales one to the other; a
  // job may be queued at the exact start of its second.
  EXPECT_GT(older.queued, older.created * 1'000'000'000 - 1);
  EXPECT_EQ(jobs[0].script.look, "night");
  EXPECT_LT(older.queued, jobs[0].queued);
  EXPECT_TRUE(asks().empty());
}

TEST_F(VideoScripts, AtMost1000SuppliedScriptsBecomeJobs) {
  MakeVideosReq req;
  VideoScript s;
  s.lines = {{.say = "a"}};
  // One more than the limit, to show that the surplus is dropped and the rest still go through.
  req.scripts.assign(1001, s);
  EXPECT_EQ(startVideos(req), 1000);
  // A thousand jobs take longer to create, hence the wait of up to 60 seconds.
  ASSERT_TRUE(waitUntil([] { return videoTasksRunningForTest() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(listVideoJobs().size(), 1000u);
}

TEST_F(VideoScripts, TheBriefComesFromTheBrandRecord) {
  const std::string dir = projects("owls");
  fs::create_directories(dir + "/images");
  // briefFor checks only that a regular file is there, so a few bytes are enough.
  writeText(dir + "/images/tee.png", "\x89PNG\r\n\x1a\n");
  writeText(dir + "/logo.jpg", "\xFF\xD8\xFF");
  // The second product points to a picture that doesn't exist and must be missing from `images`,
  // while it still appears in the brief text.
  BrandFile b{.brand_name = "Night Owls",
              .tagline = "Up late",
              .audience = "night people",
              .idea = "late tees",
              .products = {{.name = "Tee",
                            .description = std::string(130, 'd'),
                            .price = "$30",
                            .image = "images/tee.png"},
                           {.name = "Cap", .price = "$20", .image = "images/none.png"}}};
  ASSERT_TRUE(saveBrand(dir, b));
  // A blank `about` counts as none, so the recorded idea takes its place.
  VideoBrief brief = briefFor("owls", "  ");
  EXPECT_EQ(brief.brand.name, "Night Owls");
  EXPECT_EQ(brief.brand.tagline, "Up late");
  EXPECT_EQ(brief.about, "late tees");
  EXPECT_EQ(brief.brand.logo, dir + "/logo.jpg");
  EXPECT_EQ(brief.images, (std::map<std::string, std::string>{{"Tee", dir + "/images/tee.png"}}));
  const std::string text = videoBriefText(brief);
  // Of 130 characters 120 are kept, and the marker names the 10 cut off. The cap has no
  // description, so its line ends after the dash.
  EXPECT_NE(text.find("\nProduct: Tee ($30) — " + std::string(120, 'd') +
                      "\n…[truncated 10 chars]\nProduct: Cap ($20) — "),
            std::string::npos)
      << text;

  // A product line names the picture only when the name matches exactly.
  MakeVideosReq req;
  req.project = "owls";
  VideoScript s;
  s.lines = {{.say = "a", .scene = "product", .name = "Tee"},
             {.say = "b", .scene = "product", .name = "tee"}};
  req.scripts = {s};
  startVideos(req);
  ASSERT_TRUE(waitUntil([&] { return listVideoJobs().size() == 1; }));
  VideoJob j = listVideoJobs()[0];
  // In the job, pictures are listed under short keys; the lines and the brand refer to those keys
  // instead of paths.
  EXPECT_EQ(j.images, (std::map<std::string, std::string>{{"logo", dir + "/logo.jpg"},
                                                          {"p0", dir + "/images/tee.png"}}));
  EXPECT_EQ(j.script.lines[0].image, "p0");
  // "tee" differs from "Tee" only in case and gets no picture.
  EXPECT_EQ(j.script.lines[1].image, "");
  EXPECT_EQ(j.brand.logo, "logo");
}

TEST_F(VideoScripts, NoProjectUsesTheProgramsOwnBrand) {
  VideoBrief brief = briefFor("", "x");
  EXPECT_EQ(brief.brand.name, "Tavrin");
  EXPECT_EQ(brief.brand.mark, "orb");
  EXPECT_FALSE(brief.brand.tagline.empty());
  EXPECT_FALSE(brief.brand.handle.empty());
  EXPECT_EQ(brief.brand.logo, "");
  // A project without a record: its pretty folder name.
  fs::create_directories(projects("summer-candle_co"));
  // The folder exists but holds no record, so the name is made from the folder name instead of the
  // default brand.
  EXPECT_EQ(briefFor("summer-candle_co", "").brand.name, "Summer Candle Co");
}

}  // namespace
}  // namespace tavrin
