/*
 * Exercises the money ledger against files in a temporary home directory: which texts and contexts
 * may record money, how the report adds up, and what becomes of a file that is missing, broken,
 * unreadable or too big. The file tests plant ledger.json directly or through addLedger, make a
 * change, then compare the returned result with what is left on disk. Where the expected text
 * depends on the time, a test clock and zone are put in force first, since addLedger stamps
 * entries and the report sets its ranges from them.
 */
#include "missions/books/ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "base/clock.h"
#include "base/log.h"
#include "chat/store.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kLedgerNow = 1'900'000'000;  // 2030-03-17 17:46:40 UTC

// Each test gets its own fixture object and so its own home_, which is built before SetUp runs and
// destroyed after TearDown. SetUp relies on that order when it makes the data directories and
// points the log into the home.
class Ledger : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureDirs();
    setLogFile(home_.path("test.log"));
  }
  // Runs while home_ still exists, so the log setting is changed before the directory it pointed
  // into goes away.
  void TearDown() override { setLogFile(""); }

  std::string path() const { return pathIn({"ledger.json"}); }
  // One stored entry of `amount` dollars stamped `time`.
  void storeOne(int64_t time, double amount) {
    // Writes the file directly because addLedger would replace the id and the time, and the tests
    // need the fixed id e1 and stamps in the past. Whatever the ledger held is overwritten, so it
    // then has this one entry.
    writeText(path(), toJSONIndent(ledgerToJSON(
                          {{.id = "e1", .time = time, .amount = amount, .category = "sales"}})));
  }

  TempHome home_;
};

TEST_F(Ledger, OwnerSaidMoneyMovedSentences) {
  const std::pair<std::string, bool> rows[] = {
      {"I sold 3 shirts today", true},
      {"We made $200 in sales", true},
      {"The printing cost $20", true},
      {"Ads will cost $20 a day", false},
      {"Our ad budget is $50", false},
      {"I paid the invoice", false},
      {"The soldier skin is 80 robux", true},
      {std::string(100'000, '7'), false},  // an amount alone, read in linear time
  };
  for (const auto& [text, moved] : rows) {
    // A failure prints 40 characters at most, because the last row is 100,000 long.
    EXPECT_EQ(ownerSaidMoneyMoved(text), moved) << text.substr(0, 40);
  }
}

TEST_F(Ledger, MoneyFromOwnerRefusesBackgroundWorkAndUnreportedMoney) {
  // Saves a chat under a fresh id and returns that id, which is what a turn carries: the gate has
  // to load the messages from the store itself.
  auto chatWith = [](std::vector<Message> messages) {
    Chat chat{.id = newID(), .title = "t"};
    chat.messages = std::move(messages);
    EXPECT_TRUE(saveChat(chat));
    return chat.id;
  };
  // An assistant reply follows the sale, so the gate must look for the last user message and not
  // simply the last message.
  const std::string sale = chatWith({{.id = "u1", .role = "user", .content = "I sold 3 shirts"},
                                     {.id = "a1", .role = "assistant", .content = "Nice!"}});
  // This chat loads but has no user message, so nothing in it says money moved. That differs from
  // a chat that does not load, which the gate lets through.
  const std::string quiet = chatWith({{.id = "a1", .role = "assistant", .content = "Hello"}});
  WithCancel scope = withCancel(Context::background());
  // A context holds its turn weakly: the test keeps them.
  auto saleTurn = std::make_shared<Turn>(withCancel(scope.ctx), TurnOptions{.chatID = sale});
  auto quietTurn = std::make_shared<Turn>(withCancel(scope.ctx), TurnOptions{.chatID = quiet});
  const Context saleCtx = withTurn(scope.ctx, saleTurn);
  const Context quietCtx = withTurn(scope.ctx, quietTurn);

  MoneyGate allowed = moneyFromOwner(saleCtx);
  EXPECT_TRUE(allowed.allowed);
  EXPECT_EQ(allowed.refusal, "");
  EXPECT_TRUE(moneyFromOwner(Context::background()).allowed);  // no turn: the owner's own call

  // The chat is the one just allowed, so the background mark alone causes the refusal, and the
  // refusal has its own text.
  MoneyGate mission = moneyFromOwner(withBgMark(saleCtx));
  EXPECT_FALSE(mission.allowed);
  EXPECT_EQ(mission.refusal,
            "Zivudirad can't record money by itself — only real sales and costs belong in the "
            "ledger. Store sales are recorded automatically once the owner connects the store "
            "(connect_sales); otherwise ask the owner to tell you what came in or went out.");
  MoneyGate unsaid = moneyFromOwner(quietCtx);
  EXPECT_FALSE(unsaid.allowed);
  EXPECT_EQ(unsaid.refusal,
            "Not recorded: the ledger is only for money that actually moved, and the owner didn't "
            "say any did. Never record budgets, plans, estimates or tests. If you want to suggest "
            "spending, write it in the plan and ask the owner.");
  scope.cancel();
}

TEST_F(Ledger, SummaryOfOneExpenseToday) {
  ScopedTZ tz("UTC");
  TestClock clock(kLedgerNow);
  ScopedTestClock use(clock);
  EXPECT_EQ(ledgerSummary(),
            "💰 No money recorded yet. (Tavrin records real sales and costs in its ledger as they "
            "happen.)");
  // The clock stands still, so the entry's stamp equals the report's present moment and the
  // expense falls in all three ranges.
  ASSERT_TRUE(addLedger({.amount = -10, .category = "ads", .note = "flyers"}));
  EXPECT_EQ(ledgerSummary(),
            "💰 Profit\nToday: -$10.00 (in $0.00, out $10.00)\n7 days: -$10.00\nAll time: -$10.00 "
            "(revenue $0.00, costs $10.00)");
  // Costs come back as a positive number: the entry of -10 gives costs of 10, and the profit shown
  // above is 0 - 10.
  LedgerTotals totals = ledgerTotals(0);
  EXPECT_EQ(totals.income, 0);
  EXPECT_EQ(totals.costs, 10);
  EXPECT_EQ(money(1234.5), "$1234.50");
  EXPECT_EQ(money(-0.5), "-$0.50");
}

TEST_F(Ledger, WeekStartsSevenCalendarDaysBack) {
  struct Case {
    const char* zone;
    std::time_t now;
    int64_t ageSeconds;
    const char* today;
    const char* week;
  };
  // The UTC row is 167 hours old, one hour inside a 168-hour week. In Berlin the week before this
  // noon lasts only 167 hours, so an age of 167.5 hours falls outside and 166.5 inside. The last
  // row is stamped exactly at local midnight, 11 hours before noon because the day lost an hour,
  // so it also shows that the start of today is included.
  const Case cases[] = {
      {"UTC", kLedgerNow, (6 * 24 + 23) * 3600, "$0.00", "$5.00"},
      // Noon on the day the clocks go forward: seven calendar days back is 167 hours.
      {"Europe/Berlin", 1'774'778'400, (6 * 24 + 23) * 3600 + 1800, "$0.00", "$0.00"},
      {"Europe/Berlin", 1'774'778'400, (6 * 24 + 22) * 3600 + 1800, "$0.00", "$5.00"},
      {"Europe/Berlin", 1'774'778'400, 11 * 3600, "$5.00", "$5.00"},  // after local midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.ageSeconds));
    ScopedTZ tz(c.zone);
    TestClock clock(c.now);
    ScopedTestClock use(clock);
    // Overwrites the previous row's entry. The all-time check below then proves the entry was read
    // even where today and the week both show $0.00.
    storeOne(c.now - c.ageSeconds, 5);
    const std::string summary = ledgerSummary();
    EXPECT_NE(summary.find(std::string("Today: ") + c.today), std::string::npos) << summary;
    EXPECT_NE(summary.find(std::string("7 days: ") + c.week), std::string::npos) << summary;
    EXPECT_NE(summary.find("All time: $5.00"), std::string::npos) << summary;
  }
}

TEST_F(Ledger, AddGivesANewIdAndTimeInTheFileOrder) {
  TestClock clock(kLedgerNow);
  ScopedTestClock use(clock);
  // The id and time passed in are there to be ignored; the checks below expect both to be
  // replaced.
  auto first =
      addLedger({.id = "old", .time = 5, .amount = 12.5, .category = "sales", .note = "shirt"});
  ASSERT_TRUE(first);
  EXPECT_NE(first->id, "old");
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->time, kLedgerNow);
  auto second = addLedger({.amount = -10, .category = "ads", .note = "", .mission = "m1"});
  ASSERT_TRUE(second);
  // Compares the exact text to fix the stored form: member order, two-space indent, -10 without a
  // decimal point, an empty note written out and an empty mission left out.
  EXPECT_EQ(readText(path()),
            "[\n"
            "  {\n"
            "    \"id\": \"" +
                first->id +
                "\",\n"
                "    \"time\": 1900000000,\n"
                "    \"amount\": 12.5,\n"
                "    \"category\": \"sales\",\n"
                "    \"note\": \"shirt\"\n"
                "  },\n"
                "  {\n"
                "    \"id\": \"" +
                second->id +
                "\",\n"
                "    \"time\": 1900000000,\n"
                "    \"amount\": -10,\n"
                "    \"category\": \"ads\",\n"
                "    \"note\": \"\",\n"
                "    \"mission\": \"m1\"\n"
                "  }\n"
                "]");

  auto removed = removeLedger(first->id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  const std::string after = readText(path());
  // Removing an id that is gone is a success holding false, not an error: `again` tests the
  // Result, `*again` the answer. The file's bytes must stay as they were.
  auto again = removeLedger(first->id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(readText(path()), after);
  ASSERT_EQ(loadLedger().size(), 1u);
  EXPECT_EQ(loadLedger()[0].id, second->id);
}

TEST_F(Ledger, StoredFilesThatReadAsEmptyOrKeepTheirEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    size_t entries;
  };
  // A stored null counts as an empty list, and an amount of the wrong type becomes 0 while the
  // rest of its entry is kept.
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"empty list", "[]", 0},
      {"null", "null", 0},
      {"amount as text", R"([{"id":"a","time":1,"amount":"5","category":"x","note":"n"}])", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the ledger that the previous row's addLedger wrote, so that each row starts from its
    // own text or from no file.
    fs::remove(path(), ec);
    if (c.text) writeText(path(), *c.text);
    auto entries = loadLedger();
    ASSERT_EQ(entries.size(), c.entries);
    if (c.entries > 0) {
      EXPECT_EQ(entries[0].amount, 0);
      EXPECT_EQ(entries[0].note, "n");
    }
    // The change must keep what was read: the row with one entry ends with two, the others with
    // one.
    ASSERT_TRUE(addLedger({.amount = 1}));
    EXPECT_EQ(loadLedger().size(), c.entries + 1);
  }
}

TEST_F(Ledger, GarbageIsKeptAsABrokenCopy) {
  const std::string garbage = "{\"not\": a ledger";
  writeText(path(), garbage);
  EXPECT_TRUE(loadLedger().empty());
  EXPECT_TRUE(ledgerSummary().starts_with("💰 The money ledger can't be read: " + path() +
                                          " does not decode ("))
      << ledgerSummary();
  // The add starts from an empty ledger once the copy is made, so the new file holds the tip alone
  // and the old bytes survive under the other name.
  ASSERT_TRUE(addLedger({.amount = 3, .note = "tip"}));
  std::vector<std::string> kept;
  // The copy's name ends in a Unix time, so it is found by its prefix.
  for (const auto& e : fs::directory_iterator(home_.dir())) {
    if (e.path().filename().string().starts_with("ledger.json.broken-")) {
      kept.push_back(e.path().string());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readText(kept[0]), garbage);
  ASSERT_EQ(loadLedger().size(), 1u);
  EXPECT_NE(readText(home_.path("test.log")).find("[ledger] kept the file that did not decode as"),
            std::string::npos);
}

TEST_F(Ledger, UnreadableFileIsNeverWritten) {
  storeOne(1, 5);
  const std::string before = readText(path());
  {
    // The tests run as root, where a mode of 000 stops no read: the read fails as it would.
    FileFaultForTest unreadable(FileStep::kRead, path(), EACCES);
    auto added = addLedger({.amount = 9});
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().message().starts_with("ledger file is unreadable: "))
        << added.error().message();
    // A Result tests false only when it holds an error, so this is a failed removal. An id that
    // was merely not found would test true.
    EXPECT_FALSE(removeLedger("e1"));
    EXPECT_TRUE(loadLedger().empty());  // readers count it as empty
    // The money it may hold is not "no money": the summary says it can't be read.
    EXPECT_TRUE(ledgerSummary().starts_with(
        "💰 The money ledger can't be read: ledger file is unreadable: "))
        << ledgerSummary();
  }
  // The fault ended with the block, so the file reads again, with the same bytes and its one
  // entry.
  EXPECT_EQ(readText(path()), before);
  EXPECT_EQ(loadLedger().size(), 1u);
}

// `count` entries of $1 stamped 30 days ago, each with a note of `noteBytes`, as ledger.json.
void storeMany(int count, size_t noteBytes) {
  std::vector<LedgerEntry> entries;
  for (int i = 0; i < count; ++i) {
    // Zero-padded numbers let a test work out the expected id from an entry's position.
    entries.push_back({.id = fmt::format("old{:04}", i),
                       .time = kLedgerNow - 30 * 86400,
                       .amount = 1,
                       .category = "sales",
                       .note = std::string(noteBytes, 'x')});
  }
  writeText(pathIn({"ledger.json"}), toJSONIndent(ledgerToJSON(entries)));
}

// The lines of the archive beside ledger.json.
std::vector<std::string> archiveLines() {
  std::vector<std::string> lines;
  std::string text = readText(pathIn({"ledger-archive.jsonl"}));
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    // A last line without a newline is still taken; `at` then passes the end and the loop stops.
    // An empty line would count as a line too.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// A ledger near its read limit moves its oldest entries to the archive, so a new sale is recorded
// and the file stays readable; the archived money still counts in the summary.
TEST_F(Ledger, NearItsLimitTheOldestEntriesMoveToTheArchive) {
  ScopedTZ tz("UTC");
  TestClock clock(kLedgerNow);
  ScopedTestClock use(clock);
  storeMany(167, 100'000);  // 15.95 MiB: one more such entry would pass the 16 MiB read limit
  ASSERT_LT(fs::file_size(path()), kGrowingFileLimit);
  // With this note, 168 notes of 100,000 characters make 16,800,000 bytes, past the limit of
  // 16,777,216 before any JSON around them, so entries must move out for the add to fit.
  auto added = addLedger({.amount = 25, .category = "sales", .note = std::string(100'000, 'y')});
  ASSERT_TRUE(added) << added.error().message();
  // A move brings the file down to half the limit or less, not just under it, which leaves room
  // for many more adds before the next move.
  EXPECT_LE(fs::file_size(path()), kGrowingFileLimit / 2);
  const std::vector<LedgerEntry> kept = loadLedger();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().id, added->id);
  const std::vector<std::string> lines = archiveLines();
  // The 167 planted entries and the new one: none lost and none in both files.
  ASSERT_EQ(lines.size() + kept.size(), 168u);
  // Oldest first, each a whole entry on its line.
  EXPECT_EQ(parseJSON(lines.front()).value()["id"], "old0000");
  // The two files meet without a gap: with n lines archived, the last is number n - 1 and the
  // ledger starts at number n.
  EXPECT_EQ(parseJSON(lines.back()).value()["id"], fmt::format("old{:04}", lines.size() - 1));
  EXPECT_EQ(kept.front().id, fmt::format("old{:04}", lines.size()));
  // 167 entries of $1 plus the new $25, whichever file holds them.
  const std::string all = "All time: $192.00 (revenue $192.00, costs $0.00)";
  EXPECT_NE(ledgerSummary().find(all), std::string::npos) << ledgerSummary();
  // An entry stamped exactly at `since` counts, so this gives the new $25 and leaves out the
  // entries from 30 days ago.
  EXPECT_EQ(ledgerTotals(kLedgerNow).income, 25);

  ASSERT_TRUE(addLedger({.amount = 5, .note = "tip"}));
  EXPECT_EQ(archiveLines().size(), lines.size());  // far below the mark again: nothing moves
  EXPECT_EQ(ledgerTotals(0).income, 197);
}

// A ledger an older program let grow past the read limit reads as an error, never as no money,
// and the next entry makes it readable again.
TEST_F(Ledger, AnOverLimitLedgerIsMadeReadableByTheNextEntry) {
  ScopedTZ tz("UTC");
  TestClock clock(kLedgerNow);
  ScopedTestClock use(clock);
  // 180 notes of 100,000 characters are 18,000,000 bytes, already over the limit.
  storeMany(180, 100'000);
  ASSERT_GT(fs::file_size(path()), kGrowingFileLimit);
  EXPECT_TRUE(
      ledgerSummary().starts_with("💰 The money ledger can't be read: ledger file is unreadable: "))
      << ledgerSummary();
  ASSERT_TRUE(addLedger({.amount = 20, .category = "sales", .note = "Tee"}));
  EXPECT_LE(fs::file_size(path()), kGrowingFileLimit / 2);
  // back() needs an entry, and loadLedger returns none for a file that does not read, so this
  // relies on the add having made the file readable.
  EXPECT_EQ(loadLedger().back().note, "Tee");
  EXPECT_EQ(ledgerTotals(0).income, 200);
}

// The archive's money counts once per entry: a line the ledger still holds (a crash came between
// the two writes), a line written twice, and a line cut short are not counted again.
TEST_F(Ledger, ArchivedMoneyCountsOnce) {
  ScopedTZ tz("UTC");
  TestClock clock(kLedgerNow);
  ScopedTestClock use(clock);
  storeOne(kLedgerNow - 3600, 5);  // e1, today
  const std::string old =
      R"({"id":"e0","time":1000,"amount":-10,"category":"ads","note":"flyers"})";
  const std::string e1 = R"({"id":"e1","time":)" + std::to_string(kLedgerNow - 3600) +
                         R"(,"amount":5,"category":"sales","note":""})";
  // Puts e0 in twice, then a blank line, the ledger's own e1, e2 cut off inside a member name, and
  // a whole e3 after it, which shows that reading goes on past a bad line.
  writeText(pathIn({"ledger-archive.jsonl"}),
            old + "\n" + old + "\n\n" + e1 + "\n" + R"({"id":"e2","time":1000,"amo)" + "\n" +
                R"({"id":"e3","time":1000,"amount":30,"category":"sales","note":""})" + "\n");
  // e0 counts once as a cost of 10, e1 once as 5, e2 not at all and e3 as 30: revenue 35, costs
  // 10, profit 25.
  EXPECT_EQ(ledgerSummary(),
            "💰 Profit\nToday: $5.00 (in $5.00, out $0.00)\n7 days: $5.00\nAll time: $25.00 "
            "(revenue $35.00, costs $10.00)");
  EXPECT_EQ(loadLedger().size(), 1u);  // the ledger's own entries only
}

}  // namespace
}  // namespace tavrin
