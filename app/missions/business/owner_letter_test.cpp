/*
 * Runs the CEO loop against a temporary home, a test clock set to Berlin time and fake engine and
 * store servers, so that a tick can be checked down to the bytes it leaves behind. The fixture
 * starts a minute before 17:55 on a Sunday. A test stores missions or sales, scripts the model's
 * answer, moves the clock and calls ceoTick. It then reads the results where they land: texts
 * caught by a hook, files in the company folder, sales.json, chat messages and the log. Two short
 * tests at the end check the item filter and the tool rows without the fixture.
 */
#include "missions/business/owner_letter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent_hooks.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "chat/store.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/business/sales.h"
#include "missions/mission.h"
#include "missions/posts.h"
#include "missions/status_report.h"
#include "runtime/cloud/providers.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fake_stripe.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The 18:00 limit is local time and Berlin is at UTC+1 in December, so this moment is 16:55 UTC.
// Adding 300 seconds gives exactly 18:00, the first moment at which a letter is due.
constexpr std::time_t kSunday1755 = 1'797'180'900;  // 2026-12-13 17:55 in Berlin
constexpr std::time_t kSunday1800 = kSunday1755 + 300;
constexpr std::string_view kLetterHead = "🤖 **Zivudirad** · ";

// The model's structured answer with a fixed `numbers` text. A braced argument such as {"Run ads"}
// becomes a one-item JSON array, while a bare {} becomes null, so the tests also cover a list that
// is null.
Json letterAnswer(const std::string& headline, Json built, Json next, Json need) {
  return {{"headline", headline},
          {"built", std::move(built)},
          {"numbers", "in $0"},
          {"next_week", std::move(next)},
          {"need_from_owner", std::move(need)}};
}

// Steps on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Member order matters here: the scoped clock refers to clock_ and so is declared after it, and
// home_ comes first so that it outlives the members that may still use its folder.
class CeoLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.outside("cfg").c_str(), 1);
    initSettings();
    updateSettings([](Settings& s) { s.model_id = "mini"; });
    ensureDirs();
    // The reset calls clear state kept in process-wide variables, which would otherwise carry over
    // from the test that ran before in the same binary, for example a letter pause that is still
    // running.
    resetUserFirstForTest();
    resetCloudStateForTest();
    resetMissionStoreForTest();
    resetPostsForTest();
    resetSalesForTest();
    resetLetterBackoffForTest();
    setLogFile(home_.path("test.log"));
    // Stands in for the owner's phone. The hook may be called from a thread other than the test's,
    // hence the lock here and the copy made in texts().
    setAgentHooks({.ownerText = [this](std::string t) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(t));
    }});
    // The engine's address is known only once it runs, so the start comes before the variable is
    // set. A failed ASSERT in SetUp makes gtest skip the test body but still run TearDown.
    ASSERT_TRUE(llm_.start());
    ::setenv("TAVRIN_ENGINE_URL", llm_.baseURL().c_str(), 1);
    answerWith(letterAnswer("A steady week.", {"Launched the store"}, {"Run ads"}, {}));
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    // The hook captured `this`, so it has to be gone before the fixture is destroyed.
    setAgentHooks({});
    setLogFile("");
    resetPostsForTest();
    resetUserFirstForTest();
  }

  void answerWith(const Json& answer) {
    // The answer travels as a JSON text inside one content frame, and `repeat` gives the same
    // reply to each later request until the script is replaced. A failed ASSERT leaves this helper
    // only, not the test that called it.
    auto s = parseEngineScript(Json{
        {"replies", Json::array({{{"repeat", true},
                                  {"frames", Json::array({{{"content", toJSON(answer)}}})}}})}});
    ASSERT_TRUE(s) << s.error().message();
    llm_.setScript(*s);
  }
  // The user texts of the structured-answer requests so far.
  std::vector<std::string> asked() const {
    // Adds one entry per user message, not per request. The tests use the size as the number of
    // times the model was asked, which holds while a letter request carries a single user message.
    std::vector<std::string> out;
    for (const FakeRequest& r : llm_.requests()) {
      if (!r.path.ends_with("/chat/completions")) continue;
      const Json body = r.json();
      for (const Json& m : body["messages"]) {
        if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::string newChat() {
    Chat c{.id = newID(), .title = "shop", .created = 1};
    EXPECT_TRUE(saveChat(c));
    return c.id;
  }
  // A stored mission; each one is newer than the one before.
  Mission mission(const std::string& name, const std::string& status, bool autopilot,
                  const std::string& chat = "") {
    Mission m{.id = newID(),
              .goal = name,
              .name = name,
              .status = Word<MissionStatus>::parse(status),
              .autopilot = autopilot,
              .chat = chat};
    EXPECT_TRUE(saveMission(m));
    // The newest mission is picked by time, so two missions saved in the same second could not be
    // told apart. Three calls from the start of a test save at 17:54:00, 17:54:01 and 17:54:02.
    clock_.advance(std::chrono::seconds(1));
    return m;
  }
  std::vector<Message> messages(const std::string& chatID) {
    auto c = loadChat(chatID);
    return c ? c->messages : std::vector<Message>{};
  }
  std::string history() const { return readText(pathIn({"company", "HISTORY.md"})); }

  TempHome home_;
  ScopedTZ tz_{"Europe/Berlin"};
  TestClock clock_{kSunday1755 - 60};
  ScopedTestClock useClock_{clock_};
  FakeEngine llm_;
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
};

TEST_F(CeoLoop, SundayEveningLetterGoesOutOnce) {
  // The planning mission is the newest of the three but is not running, so the post has to go to
  // "newer", the newest one that runs. Choosing by age alone would put it in planningChat.
  const std::string olderChat = newChat(), newerChat = newChat(), planningChat = newChat();
  mission("older", "running", true, olderChat);
  mission("newer", "running", true, newerChat);
  mission("planner", "planning", true, planningChat);

  // Five minutes early, the tick must not even ask the model.
  clock_.setUnix(kSunday1755);
  ceoTick(Context::background());
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(texts().empty());

  clock_.setUnix(kSunday1800);
  ceoTick(Context::background());
  ASSERT_EQ(asked().size(), 1u);
  // need_from_owner is empty here, so the letter has no "Need from you" part and ends with the
  // blank line that closes "Next week". That blank line is the two characters cut from the phone's
  // copy below.
  const std::string letter =
      "📬 Owner's letter — week of Dec 13\n\nA steady week.\n\n💵 This week: $0.00 in · profit "
      "$0.00 (all time profit $0.00)\n\nBuilt:\n• Launched the store\n\nNext week:\n• Run ads\n\n";
  // The phone's copy ends with its last line.
  EXPECT_EQ(texts(), std::vector<std::string>{letter.substr(0, letter.size() - 2)});
  EXPECT_EQ(readText(pathIn({"company", "LETTER-2026-12-13.md"})), letter);
  EXPECT_EQ(fs::status(pathIn({"company", "LETTER-2026-12-13.md"})).permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_TRUE(history().ends_with("Weekly owner's letter sent.\n"));
  EXPECT_EQ(loadSales().last_letter, "2026-W50");
  // Waits for the queued posts to reach the stored chats; the messages are read only after this.
  flushPosts();
  ASSERT_EQ(messages(newerChat).size(), 1u);
  // The post swaps the letter's mailbox sign for its own head. The offset is the byte length of
  // the sign and its blank, not a count of characters.
  EXPECT_EQ(messages(newerChat)[0].content,
            std::string(kLetterHead) + letter.substr(std::string_view("📬 ").size()));
  EXPECT_TRUE(messages(olderChat).empty());
  EXPECT_TRUE(messages(planningChat).empty());

  // Later ticks, and a restart the same evening, send nothing more.
  clock_.setUnix(kSunday1800 + 300);
  ceoTick(Context::background());
  // Plays a restart: the marker has to come from sales.json, since loadSales reads the file anew
  // on each call.
  resetSalesForTest();
  clock_.setUnix(kSunday1800 + 3 * 3600);
  ceoTick(Context::background());
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_EQ(texts().size(), 1u);
}

// A phone shows Markdown raw: the letter is texted in plain text, while its file and the mission's
// post keep the model's marks.
TEST_F(CeoLoop, ThePhoneGetsTheLetterInPlainText) {
  const std::string chat = newChat();
  mission("shop", "running", true, chat);
  // The texts mix real marks with characters that only look like them. The stars in 2*3*4 and the
  // underscores of __init__.py must survive in the plain text, and the link must keep its address
  // in brackets.
  answerWith(letterAnswer("A **steady** week, see [the shop](https://glow.shop).",
                          {"Shipped *Glow* and `__init__.py`"}, {"Run ads: 2*3*4 = 24"}, {}));
  clock_.setUnix(kSunday1800);
  ceoTick(Context::background());
  const std::string head = "📬 Owner's letter — week of Dec 13\n\n";
  const std::string money =
      "\n\n💵 This week: $0.00 in · profit $0.00 (all time profit $0.00)\n\nBuilt:\n• ";
  EXPECT_EQ(texts(), std::vector<std::string>{
                         head + "A steady week, see the shop (https://glow.shop)." + money +
                         "Shipped Glow and __init__.py\n\nNext week:"
                         "\n• Run ads: 2*3*4 = 24"});
  EXPECT_EQ(readText(pathIn({"company", "LETTER-2026-12-13.md"})),
            head + "A **steady** week, see [the shop](https://glow.shop)." + money +
                "Shipped *Glow* and `__init__.py`\n\nNext week:\n• Run ads: 2*3*4 = 24\n\n");
}

// A letter that was sent but cannot be saved (its name taken by a folder) is logged as unsaved.
TEST_F(CeoLoop, AnUnsavedLetterIsLogged) {
  mission("shop", "running", true);
  const std::string path = pathIn({"company", "LETTER-2026-12-13.md"});
  // A folder under the letter's own name makes the final replacement of the file fail while the
  // rest of the company folder stays writable.
  fs::create_directories(path);
  clock_.setUnix(kSunday1800);
  ceoTick(Context::background());
  EXPECT_EQ(texts().size(), 1u);
  EXPECT_NE(readText(home_.path("test.log"))
                .find("[sales] the owner's letter was sent but not saved: replacing " + path +
                      ": is a directory\n"),
            std::string::npos)
      << readText(home_.path("test.log"));
}

TEST_F(CeoLoop, NewYearSundayBelongsToTheOldIsoYear) {
  mission("shop", "running", true);
  // ISO weeks run from Monday to Sunday, and a week belongs to the year that holds its Thursday.
  // This Sunday's week has its Thursday on 2026-12-31, so the marker says 2026-W53 although the
  // file name carries 2027.
  clock_.setUnix(1'798'997'400);  // 2027-01-03 18:30 in Berlin
  ceoTick(Context::background());
  EXPECT_EQ(loadSales().last_letter, "2026-W53");
  EXPECT_TRUE(fs::exists(pathIn({"company", "LETTER-2027-01-03.md"})));
}

TEST_F(CeoLoop, NoLetterWithoutAnActiveAutopilotMission) {
  // Each mission lacks one of the two conditions: the first is on autopilot but paused, the second
  // runs without autopilot.
  mission("paused", "paused", true);
  mission("manual", "running", false);
  clock_.setUnix(kSunday1800);
  ceoTick(Context::background());
  EXPECT_TRUE(asked().empty());
  // No file appears because pollSales returns before its save when no store is connected, and a
  // letter that is not due sets no marker.
  EXPECT_FALSE(fs::exists(pathIn({"sales.json"})));
}

TEST_F(CeoLoop, WorkLinesAreTheLast40OfTheWeek) {
  Mission m{.id = newID(),
            .goal = "g",
            .name = "shop",
            .status = MissionStatus::kRunning,
            .autopilot = true};
  // Finished eight days ago, one day outside the week, so it must not appear in the request.
  m.tasks.push_back({.id = "old",
                     .title = "Old",
                     .status = TaskStatus::kDone,
                     .result = "x",
                     .finished = kSunday1800 - 8 * 86400});
  // All 55 share one finish time, so what decides is their stored order: 55 - 40 = 15 are dropped,
  // which leaves Task 15 to Task 54.
  for (int i = 0; i < 55; ++i) {
    m.tasks.push_back({.id = fmt::format("t{}", i),
                       .title = fmt::format("Task {}", i),
                       .status = TaskStatus::kDone,
                       .result = fmt::format("Result {}\nmore", i),
                       .finished = kSunday1800 - 3600});
  }
  // Still to do, so it is not finished work and must not take one of the 40 places.
  m.tasks.push_back({.id = "open", .title = "Open", .status = TaskStatus::kTodo});
  ASSERT_TRUE(saveMission(m));
  clock_.setUnix(kSunday1800);
  ceoTick(Context::background());
  ASSERT_EQ(asked().size(), 1u);
  const std::string user = asked()[0];
  size_t lines = 0;
  // The leading line break ties the match to the start of a line, so a mission name inside a
  // result text would not count.
  for (size_t at = user.find("\n- [shop] "); at != std::string::npos;
       at = user.find("\n- [shop] ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 40u);
  EXPECT_NE(user.find("\n- [shop] Task 15: Result 15\n"), std::string::npos);
  EXPECT_NE(user.find("\n- [shop] Task 54: Result 54\n"), std::string::npos);
  EXPECT_EQ(user.find("Task 14:"), std::string::npos);
  EXPECT_EQ(user.find("Old:"), std::string::npos);
}

TEST_F(CeoLoop, MalformedAnswersLeaveNoMark) {
  mission("shop", "running", true);
  clock_.setUnix(kSunday1800);
  // Four ways to be malformed: a headline that is JSON, a blank headline, a letter with neither
  // built nor next items, and lists whose items are all dropped as a greeting, as too short or as
  // JSON.
  const Json answers[] = {
      letterAnswer(R"({"headline": "Great"})", {"Launched the store"}, {}, {}),
      letterAnswer("   ", {"Launched the store"}, {}, {}),
      letterAnswer("Fine week.", Json::array(), Json::array(), {"Approve the budget"}),
      letterAnswer("Fine week.", {"Hi team!", "OK"}, {"{\"x\":1}"}, {}),
  };
  for (const Json& a : answers) {
    SCOPED_TRACE(toJSON(a));
    answerWith(a);
    // The clock stands still between these ticks, so the test also shows that a malformed answer
    // starts no pause: the next tick asks again at the same moment.
    ceoTick(Context::background());
  }
  ::setenv("TAVRIN_ENGINE_URL", "http://127.0.0.1:1", 1);  // the model is down
  // Comes last because a model that gives no answer does start the pause, which would keep later
  // ticks from asking.
  ceoTick(Context::background());
  // The failed fifth try went to another address, so the fake engine counts only the four answered
  // ones.
  EXPECT_EQ(asked().size(), std::size(answers));
  EXPECT_TRUE(texts().empty());
  EXPECT_FALSE(fs::exists(pathIn({"company", "LETTER-2026-12-13.md"})));
  EXPECT_EQ(loadSales().last_letter, "");
  EXPECT_EQ(history().find("letter"), std::string::npos);
}

// A model server that answers every request with an error is asked a few times in the evening,
// not at each 5-minute tick, and the failure is logged once.
TEST_F(CeoLoop, FailingModelIsAskedAtAGrowingPace) {
  mission("shop", "running", true);
  auto s = parseEngineScript(
      Json{{"replies", Json::array({{{"repeat", true}, {"status", 500}, {"text", "boom"}}})}});
  ASSERT_TRUE(s) << s.error().message();
  llm_.setScript(*s);
  clock_.setUnix(kSunday1800);
  // 72 ticks of 5 minutes cover six hours, with the last one at 23:55.
  for (int tick = 0; tick < 72; ++tick) {  // 18:00 to 23:55
    ceoTick(Context::background());
    clock_.advance(std::chrono::minutes(5));
  }
  // At 18:00, 18:15, 18:45, 19:45 and 21:45.
  EXPECT_EQ(asked().size(), 5u);
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(loadSales().last_letter, "");
  EXPECT_EQ(countOf(readText(home_.path("test.log")), "the owner's letter got no answer"), 1u);
}

TEST_F(CeoLoop, LetterFixtureByteForByte) {
  // An entry ten days old counts for all time only. The week has 120 in and 20 out, so its profit
  // is 100; all time adds the 300, which gives 420 in and 400 profit.
  clock_.setUnix(kSunday1800 - 10 * 86400);
  ASSERT_TRUE(addLedger({.amount = 300, .category = "sales", .note = "old"}));
  clock_.setUnix(kSunday1800 - 86400);
  ASSERT_TRUE(addLedger({.amount = 120, .category = "sales", .note = "tees"}));
  ASSERT_TRUE(addLedger({.amount = -20, .category = "ads", .note = "ads"}));
  appendHistory("Store connected (stripe) — sales now tracked automatically.");
  clock_.setUnix(kSunday1800);
  // Blanks around the headline, bullets, dashes and quotes are to be stripped. Of the five built
  // items only the first and the last stay, the last showing that letters of other scripts count
  // too.
  answerWith(letterAnswer(" Strong first week. ",
                          {"• Launched the store", "OK", R"({"x":1})", "Hi team!", "売上を確認"},
                          {"- Run the first ad test"}, {"\"Approve $50 for ads\""}));
  // Called directly, so neither the hour nor a running mission matters and nothing is sent.
  auto letter = ownerLetter(Context::background());
  ASSERT_TRUE(letter) << letter.error().message();
  EXPECT_EQ(
      *letter,
      "📬 Owner's letter — week of Dec 13\n\nStrong first week.\n\n💵 This week: $120.00 in · "
      "profit $100.00 (all time profit $400.00)\n\nBuilt:\n• Launched the store\n• "
      "売上を確認\n\nNext week:\n• Run the first ad test\n\nNeed from you:\n• Approve $50 for "
      "ads\n");
  ASSERT_EQ(asked().size(), 1u);
  // With no missions stored the list of finished work is a bare dash, and the history line carries
  // the local time at which it was added, one day before the letter.
  EXPECT_TRUE(asked()[0].starts_with(
      "Write this week's letter to the owner, as the CEO running their companies. Honest, "
      "specific, short.\nREAL money this week: in $120.00, out $20.00, profit $100.00. All time: "
      "in $420.00, profit $400.00.\nWork completed this week:\n- \nRecent company history:\n- "
      "2026-12-12 18:00 — Store connected (stripe)"))
      << asked()[0];
}

TEST_F(CeoLoop, PollResultsReachTheHistoryAndTheLog) {
  FakeStripe stripe("rk_test_abc");
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.stripe_key = "rk_test_abc"; }));
  // The charge is ten minutes old. On a first poll sales.json has no `since`, so the window
  // reaches back 24 hours and includes it.
  stripe.add(FakeStripe::charge("ch_1", 1500, kSunday1755 - 600));
  clock_.setUnix(kSunday1755);
  ceoTick(Context::background());
  EXPECT_TRUE(history().ends_with("1 new sale(s) recorded from the store.\n"));
  // The fake store accepts only the key it was built with, so this poll fails. The error it
  // returns quotes the key, which the log must show only as "…".
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.stripe_key = "rk_test_wrong"; }));
  ceoTick(Context::background());
  const std::string log = readText(home_.path("test.log"));
  EXPECT_NE(log.find("[sales] Stripe: Invalid API Key provided: …"), std::string::npos) << log;
  EXPECT_EQ(log.find("rk_test_wrong"), std::string::npos);
}

TEST_F(CeoLoop, UnwritableCompanyFolderStillSendsTheLetter) {
  const std::string chat = newChat();
  mission("shop", "running", true, chat);
  // With a plain file in the folder's place neither the letter's file nor the history can be
  // written. The week marker lives in sales.json, outside that folder, so it is still set and the
  // letter is not sent again.
  writeText(pathIn({"company"}), "a file where the folder should be");
  clock_.setUnix(kSunday1800);
  ceoTick(Context::background());
  EXPECT_EQ(texts().size(), 1u);
  EXPECT_EQ(loadSales().last_letter, "2026-W50");
  flushPosts();
  EXPECT_EQ(messages(chat).size(), 1u);
}

TEST_F(CeoLoop, LoopPollsAtOnceAndOnEveryTick) {
  FakeStripe stripe("rk_test_abc");
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.stripe_key = "rk_test_abc"; }));
  MissionPace pace;
  // Shortens the five-minute wait so that several rounds fit in a moment. The clock stays before
  // 18:00 and no mission is stored, so only the poll has work.
  pace.salesPoll = std::chrono::milliseconds(20);
  setMissionPaceForTest(pace);
  WithCancel scope = withCancel(Context::background());
  std::thread loop([&] { ceoLoop(scope.ctx); });
  // Three requests need the poll at the start and further ticks after it. EXPECT is used and not
  // ASSERT, because leaving here with the thread unjoined would end the whole program.
  EXPECT_TRUE(stripe.http().waitForRequests(3, std::chrono::seconds(30)));
  scope.cancel();
  // The join comes before the pace is put back and the fake store goes away, since the loop may
  // still be using both.
  loop.join();
  setMissionPaceForTest(MissionPace());
}

TEST(LetterItems, KeepsOnlyRealItems) {
  // "Hi team!" falls to the greeting rule and "OK" to the minimum of four letters.
  EXPECT_EQ(cleanLetterItems({"Hi team!", "• Launched the store", R"({"x":1})", "OK"}),
            std::vector<std::string>{"Launched the store"});
  EXPECT_EQ(cleanLetterItems({"売上を確認"}), std::vector<std::string>{"売上を確認"});
  // Greetings are matched whatever their case. "a1 b2 c3" has eight characters but only three
  // letters, so it is dropped, while mixed marks and blanks at both ends are peeled off until the
  // text itself begins.
  EXPECT_EQ(cleanLetterItems({"Dear owner, all good", "hello there friends", "[1, 2] list",
                              " - * \"Ship the mugs\" * ", "\tPaid ads\t", "a1 b2 c3"}),
            (std::vector<std::string>{"Ship the mugs", "Paid ads"}));
}

TEST(CompanyHistoryTool, AnswersReportsAndHistory) {
  // A plain TEST without the fixture, so it sets up its own home and store and makes no request to
  // a model or shop.
  TempHome home;
  initSettings();
  ensureDirs();
  resetMissionStoreForTest();
  std::vector<ToolDef> rows = ceoTools();
  // ASSERT, because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "connect_sales");
  EXPECT_EQ(rows[0].risk, "memory");
  EXPECT_EQ(rows[1].name, "company_history");
  EXPECT_EQ(rows[1].risk, "read");
  ToolOutcome empty = rows[1].run(Context::background(), Args());
  EXPECT_TRUE(empty.ok);
  // The expected text is built from the same report functions, so the test fixes how the parts are
  // joined and not what they say.
  EXPECT_EQ(empty.text, statusReport() + "\n" + ledgerSummary() + "\n\nHistory:\n(nothing yet)");
  EXPECT_TRUE(empty.text.ends_with("History:\n(nothing yet)"));
  appendHistory("Launched.");
  EXPECT_TRUE(rows[1].run(Context::background(), Args()).text.ends_with("— Launched.\n"));
}

}  // namespace
}  // namespace tavrin
