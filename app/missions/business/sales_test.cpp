/*
 * Tests the path of a store sale from the HTTP answer to the ledger, the owner's text, the toast
 * and sales.json. The fixture gives each test its own home and config directory and a clock that
 * moves only when told to, and it captures texts through an agent hook and toasts through an event
 * queue. The first tests call the fetchers directly. The later ones store credentials, poll, and
 * then compare the ledger, the captured messages and the reloaded configuration. Several put a
 * directory, garbage or another account's file where a data file belongs, to pin down what a
 * failed read may change.
 */
#include "missions/business/sales.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "agent/agent_hooks.h"
#include "agent/request/owner_text.h"
#include "agent/turn.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "http/event_hub.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/business/store_fetch.h"
#include "store/data_dir.h"
#include "tests/support/fake_shopify.h"
#include "tests/support/fake_stripe.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Every window and time below is derived from this instant: a completed poll stores 06:00 as the
// next start, which is this minus 7200 seconds.
constexpr std::time_t kSalesNow = 1'797'235'200;  // 2026-12-14 08:00:00 UTC
// The fakes are built with the credential they accept, so a test that wants a refusal gives the
// fake a different one and leaves this in the configuration.
constexpr const char* kKey = "rk_test_abc";
constexpr const char* kToken = "shpat_secret";

// Shared setup for the tests. Global state (the hooks, the log file and the event subscription) is
// set in SetUp and undone in TearDown, so one test's messages do not reach the next.
class Sales : public ::testing::Test {
 protected:
  // The config directory lies outside the data directory because it holds the key file that seals
  // credentials; StoredFileRules deletes that file on its own and leaves sales.json in place.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.outside("cfg").c_str(), 1);
    ensureDirs();
    // The note that an unopenable credential was logged outlives a single test. Without this
    // reset, the count of exactly one log line in StoredFileRules would depend on which tests ran
    // before it.
    resetSalesForTest();
    setLogFile(home_.path("test.log"));
    // The hook captures `this`, so it must be cleared before the fixture is destroyed. The lock
    // allows the hook to run on a thread other than the test's.
    setAgentHooks({.ownerText = [this](std::string t) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(t));
    }});
    // Subscribed before the test body runs, so the queue is already there for the first poll's
    // toasts.
    events_ = eventHub().subscribe();
  }
  // Clears the hook first, since it points into this object, and closes the log, whose path lies
  // in the temporary home.
  void TearDown() override {
    setAgentHooks({});
    eventHub().unsubscribe(events_);
    setLogFile("");
  }

  std::string file() const { return pathIn({"sales.json"}); }
  std::string fileText() const { return readText(file()); }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Drains the queue, so each call returns only the toasts since the previous call. That is why an
  // empty result after a second poll proves that the poll itself showed none.
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    while (auto ev = events_->tryRecv()) {
      auto j = parseJSON((*ev)->json());
      // Other kinds of event may share the queue; they are taken off it and dropped.
      if (j && (*j)["kind"] == "toast") out.push_back((*j)["data"]["text"].get<std::string>());
    }
    return out;
  }
  // Runs the tool through its ToolDef as a caller would, with a background context that has no
  // turn. The test of chat masking builds its own context for that reason.
  ToolOutcome connect(const Json& args) {
    return connectSalesTool().run(Context::background(), Args(args));
  }
  // Stores both credentials directly, without the trial fetch that the connect_sales tool makes,
  // so the fakes see no request before the first poll. A failed ASSERT here ends only this helper,
  // not the test that called it.
  void connectBoth() {
    ASSERT_TRUE(saveSales([](SalesConfig& c) {
      c.stripe_key = kKey;
      c.shopify_shop = "x.myshopify.com";
      c.shopify_key = kToken;
    }));
  }

  // Declared first, so it is destroyed last and the directory outlives the members below.
  TempHome home_;
  TestClock clock_{kSalesNow};
  // Holds a reference to clock_, so it must stay declared after it: members are built in order and
  // destroyed in reverse.
  ScopedTestClock useClock_{clock_};
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
  std::shared_ptr<EventHub::Queue> events_;
};

// Covers which charges count as sales and how amount and note are built. Of the nine charges three
// remain; the others are fully refunded, pending, unpaid, without a usable id, or implausibly
// large.
TEST_F(Sales, StripeChargesBecomeSales) {
  FakeStripe stripe(kKey);
  // The refunded part is taken off: (2500 - 500) / 100 gives the 20.00 expected below.
  stripe.add(FakeStripe::charge("ch_part", 2500, kSalesNow - 60, "usd", "Hoodie", 500));
  stripe.add(FakeStripe::charge("ch_refunded", 1000, kSalesNow - 50, "usd", "Gone", 1000));
  stripe.add(
      FakeStripe::charge("ch_pending", 1000, kSalesNow - 40, "usd", "Wait", 0, true, "pending"));
  stripe.add(FakeStripe::charge("ch_unpaid", 1000, kSalesNow - 30, "usd", "No", 0, false));
  // A description of blanks only counts as none, so the note falls back to "Stripe payment"
  // followed by the currency.
  stripe.add(FakeStripe::charge("ch_eur", 1250, kSalesNow - 20, "eur", "   "));
  stripe.add(FakeStripe::charge("ch_jpy", 900, kSalesNow - 10, "jpy", "Sticker"));
  // Without an id two charges would share one key and the second would be lost: both are
  // skipped. So is an amount no business takes in one charge.
  stripe.add(FakeStripe::charge("", 700, kSalesNow - 9, "usd", "Anonymous"));
  stripe.add(FakeStripe::charge("  ", 800, kSalesNow - 8, "usd", "Anonymous too"));
  // The extreme pair would overflow if subtracted as 64-bit integers. As doubles the difference is
  // about 1.8e19, or 1.8e17 after dividing by 100, which the ledger's amount check refuses.
  stripe.add(FakeStripe::charge("ch_huge", INT64_MAX, kSalesNow - 7, "usd", "Huge", INT64_MIN));
  auto sales = fetchStripe(Context::background(), kKey, kSalesNow - 3600);
  ASSERT_TRUE(sales) << sales.error().message();
  struct Want {
    const char* id;
    double amount;
    const char* note;
  };
  // Newest first, the order in which the fake lists them. fetchStripe keeps the service's order;
  // sorting by time belongs to the poll.
  const Want want[] = {{"stripe:ch_jpy", 9.00, "Sticker (JPY)"},
                       {"stripe:ch_eur", 12.50, "Stripe payment (EUR)"},
                       {"stripe:ch_part", 20.00, "Hoodie (USD)"}};
  ASSERT_EQ(sales->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ((*sales)[i].id, want[i].id);
    EXPECT_DOUBLE_EQ((*sales)[i].amount, want[i].amount);
    EXPECT_EQ((*sales)[i].note, want[i].note);
  }
  const FakeRequest req = stripe.requests().at(0);
  EXPECT_EQ(req.path, "/v1/charges");
  EXPECT_EQ(req.query, "limit=50&created[gte]=" + std::to_string(kSalesNow - 3600));
  // Skips the six characters of "Basic ". The key is the user name and the password is empty,
  // hence the trailing colon.
  EXPECT_EQ(*base64Decode(req.header("Authorization").substr(6)), "rk_test_abc:");
}

// Covers the two shapes of failure: a JSON error object, whose message is quoted with the key
// replaced by "…", and a body that is not JSON, where only the status is reported.
TEST_F(Sales, StripeFailuresNeverShowTheKey) {
  FakeStripe stripe("rk_test_other");
  auto rejected = fetchStripe(Context::background(), kKey, kSalesNow);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "Stripe: Invalid API Key provided: …");

  // The HTML does not parse, so no "error" member is found and the status check decides. None of
  // the page's text gets into the message.
  stripe.script(FakeReply::text(502, "<html><body>Bad gateway</body></html>", "text/html"));
  auto html = fetchStripe(Context::background(), "rk_test_other", kSalesNow);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "Stripe: the service answered 502");

  // Sixty charges inside the window against a request limit of 50: the fetcher asks once and
  // follows no further pages.
  for (int i = 0; i < 60; ++i)
    stripe.add(FakeStripe::charge(fmt::format("ch_{}", i), 100, kSalesNow + i));
  auto page = fetchStripe(Context::background(), "rk_test_other", kSalesNow);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 50u);  // only the first page
}

// Covers how an order's total, time and line items are read, which orders are skipped, and the
// exact request sent.
TEST_F(Sales, ShopifyOrdersBecomeSales) {
  FakeShopify shop(kToken);
  // 16:00 at +05:30 is 10:30 UTC, so the offset has to be subtracted to get the time checked
  // below.
  shop.add(FakeShopify::order(1001, "#1001", "42.50", "2026-12-13T16:00:00+05:30",
                              {{"Tee", 2}, {"Hoodie", 1}}));
  // Only the leading number of the total is read, so "7.00 USD" gives 7. The fraction of a second
  // is accepted and dropped.
  shop.add(FakeShopify::order(1002, "#1002", "7.00 USD", "2026-12-13T10:00:00.123Z"));
  // An unreadable date does not lose the sale: it is kept with the year-one time, -62135596800,
  // and so sorts before every dated one.
  shop.add(FakeShopify::order(1003, "#1003", "3", "garbage"));
  // Only a positive, finite total is a sale; an order without an id has no key of its own.
  int64_t bad = 2000;
  // These fail in different ways: "nan" and "inf" do parse as numbers and must be caught by the
  // range checks, "abc" and the empty string read as 0, and the last total is too large for the
  // ledger.
  for (const char* total : {"-500.00", "nan", "inf", "abc", "", "0.00", "99999999999.00"}) {
    shop.add(FakeShopify::order(++bad, "#bad", total, "2026-12-13T10:00:00Z"));
  }
  shop.add(FakeShopify::order(0, "#none", "5.00", "2026-12-13T10:00:00Z"));
  auto sales = fetchShopify(Context::background(), " x.myshopify.com ", kToken, kSalesNow - 86400);
  ASSERT_TRUE(sales) << sales.error().message();
  ASSERT_EQ(sales->size(), 3u);
  EXPECT_EQ((*sales)[0].id, "shopify:1001");
  EXPECT_EQ((*sales)[0].note, "Order #1001: 2× Tee, 1× Hoodie");
  EXPECT_DOUBLE_EQ((*sales)[0].amount, 42.50);
  EXPECT_EQ((*sales)[0].time, 1'797'157'800);  // 10:30 UTC
  EXPECT_EQ((*sales)[1].note, "Order #1002: ");
  EXPECT_DOUBLE_EQ((*sales)[1].amount, 7);
  EXPECT_EQ((*sales)[1].time, 1'797'156'000);
  EXPECT_DOUBLE_EQ((*sales)[2].amount, 3);
  EXPECT_EQ((*sales)[2].time, -62135596800);
  const FakeRequest req = shop.requests().at(0);
  EXPECT_EQ(req.path, "/admin/api/2024-10/orders.json");
  EXPECT_EQ(req.query,
            "status=any&financial_status=paid&limit=50&created_at_min=2026-12-13T08%3A00%3A00Z");
  EXPECT_EQ(req.header("X-Shopify-Access-Token"), kToken);

  // The window: an order older than created_at_min is not listed.
  shop.add(FakeShopify::order(999, "#999", "5.00", "2026-12-13T07:59:59Z"));
  // The added order is one second older than the 08:00:00 start, so the count stays at three.
  auto windowed = fetchShopify(Context::background(), "x.myshopify.com", kToken, kSalesNow - 86400);
  ASSERT_TRUE(windowed);
  EXPECT_EQ(windowed->size(), 3u);

  // The status is checked before the body is parsed, so the "errors" text in the reply does not
  // appear in the message.
  for (int status : {401, 404}) {
    shop.script(FakeReply::json(status, Json{{"errors", "Not Found"}}));
    auto failed = fetchShopify(Context::background(), "x.myshopify.com", kToken, kSalesNow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              fmt::format("Shopify said {} (check the shop address and token)", status));
  }
}

// Refused shapes are those that could change where the request goes: a path or query, a user part
// before "@", a fragment, a blank, or a port that is not a number. A null `want` means refused.
TEST_F(Sales, ShopAddressesAreCleanedOrRefused) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://x.myshopify.com/", "x.myshopify.com"},
      {" x.myshopify.com ", "x.myshopify.com"},
      {"http://shop.example:8443//", "shop.example:8443"},
      {"evil.example/steal?", nullptr},
      {"x@evil.example", nullptr},
      {"x#", nullptr},
      {"a b", nullptr},
      {"x:abc", nullptr},
      {"", nullptr},
  };
  for (const auto& [shop, want] : rows) {
    SCOPED_TRACE(shop);
    auto got = cleanShop(shop);
    EXPECT_EQ(got.has_value(), want != nullptr);
    if (got && want) {
      EXPECT_EQ(*got, want);
    }
  }
  // None of the refused ones sends the token anywhere, whether connecting or polling.
  FakeShopify fake(kToken);
  for (const char* shop : {"evil.example/steal?", "x@evil.example", "x#", "a b", "x:abc"}) {
    SCOPED_TRACE(shop);
    ToolOutcome out = connect({{"provider", "shopify"}, {"shop", shop}, {"key", kToken}});
    EXPECT_EQ(out.text, "Couldn't connect: invalid shop address");
    EXPECT_FALSE(out.ok);
  }
  // A refused connect leaves no file at all, so neither the shop nor the token was stored.
  EXPECT_FALSE(fs::exists(file()));
  // Goes around the tool and puts the address straight into the file, as an edit by hand would.
  // The poll has to check the address again because it cannot rely on connect having done so.
  writeText(file(), R"({"shopify_shop": "evil.example/steal?", "shopify_key": "shpat_secret"})");
  SalesPoll poll = pollSales(Context::background());
  ASSERT_TRUE(poll.error);
  EXPECT_EQ(poll.error->message(), "invalid shop address");
  EXPECT_EQ(fake.requests().size(), 0u);
}

// A followed redirect could take the Authorization or access token header to another host. Both
// fetchers report the 302 as a failure, and the second server must see no request at all.
TEST_F(Sales, RedirectsDoNotCarryTheSecrets) {
  FakeHttp elsewhere;
  ASSERT_TRUE(elsewhere.start());
  FakeShopify shop(kToken);
  FakeStripe stripe(kKey);
  FakeReply away = FakeReply::text(302, "");
  away.headers = {{"Location", elsewhere.baseURL() + "/steal"}};
  shop.script(away);
  stripe.script(away);
  auto order = fetchShopify(Context::background(), "x.myshopify.com", kToken, kSalesNow);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().message(), "Shopify said 302 (check the shop address and token)");
  auto charge = fetchStripe(Context::background(), kKey, kSalesNow);
  ASSERT_FALSE(charge);
  EXPECT_EQ(charge.error().message(), "Stripe: the service answered 302");
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

// Follows one sale from each store through two polls: the first records, texts and shows both, the
// second lists them again and must do nothing.
TEST_F(Sales, PollRecordsEachSaleOnceInTimeOrder) {
  FakeStripe stripe(kKey);
  FakeShopify shop(kToken);
  connectBoth();
  // Paid at 07:50, while the Shopify order below is from 07:00. The poll sorts across stores, so
  // the Shopify order is recorded first although it was added second.
  stripe.add(FakeStripe::charge("ch_1", 2500, kSalesNow - 600, "usd", "Hoodie", 500));
  shop.add(FakeShopify::order(1001, "#1001", "30.00", "2026-12-14T07:00:00Z",
                              {{"Tee", 2}, {"Hoodie", 1}}));
  // An expense already in the books makes the running profit visible in the texts: -55 + 30 = -25
  // after the first sale, then -25 + 20 = -5 after the second.
  ASSERT_TRUE(addLedger({.amount = -55, .category = "ads", .note = "ads"}));

  SalesPoll first = pollSales(Context::background());
  EXPECT_EQ(first.recorded, 2);
  EXPECT_FALSE(first.error);
  std::vector<LedgerEntry> ledger = loadLedger();
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[1].note, "Order #1001: 2× Tee, 1× Hoodie");  // the older sale first
  EXPECT_EQ(ledger[1].category, "sales");
  EXPECT_EQ(ledger[2].note, "Hoodie (USD)");
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "💰 Sale! $30.00 — Order #1001: 2× Tee, 1× Hoodie\nToday: $30.00 in · "
                         "profit $-25.00",
                         "💰 Sale! $20.00 — Hoodie (USD)\nToday: $50.00 in · profit $-5.00"}));
  EXPECT_EQ(toasts(), (std::vector<std::string>{"💰 New sale: $30.00", "💰 New sale: $20.00"}));

  SalesConfig c = loadSales();
  EXPECT_EQ(c.seen, (std::set<std::string>{"shopify:1001", "stripe:ch_1"}));
  // The next window starts two hours before this poll, so a sale that turns up late is still
  // listed; `seen` keeps the overlap from being recorded twice.
  EXPECT_EQ(c.since, kSalesNow - 7200);

  // Both sales stay inside the second window (from 06:00), so it is `seen`, not the window, that
  // stops them here.
  clock_.advance(std::chrono::minutes(5));
  SalesPoll second = pollSales(Context::background());
  EXPECT_EQ(second.recorded, 0);
  EXPECT_EQ(loadLedger().size(), 3u);
  EXPECT_EQ(texts().size(), 2u);
  EXPECT_TRUE(toasts().empty());
  // The second window starts two hours before the first poll ended.
  EXPECT_EQ(stripe.requests().back().param("created[gte]"), std::to_string(kSalesNow - 7200));

  // The file keeps its members in order and the credentials sealed, for the owner alone.
  const std::string text = fileText();
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  auto json = parseJSON(text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  // last_letter and last_error are empty at this point, so they are absent from the list below.
  for (const auto& [k, v] : json->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stripe_key", "shopify_shop", "shopify_key", "seen",
                                            "since"}));
  EXPECT_TRUE((*json)["stripe_key"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
}

// A store's long texts are cut between characters at the fetch: what reaches the ledger, the
// owner's text and sales.json stays small however much the store sends.
TEST_F(Sales, LongStoreTextsAreCutAtTheFetch) {
  FakeStripe stripe(kKey);
  FakeShopify shop(kToken);
  connectBoth();
  // "é" takes two bytes in UTF-8, so a cut made by counting bytes could split one and leave
  // invalid text.
  std::string longID = "ch_";
  for (int i = 0; i < 300; ++i) longID += "é";
  std::string description;
  for (int i = 0; i < 50'000; ++i) description += "Tée ";  // 250 KB
  stripe.add(FakeStripe::charge(longID, 2500, kSalesNow - 600, "usd", description));
  shop.add(FakeShopify::order(7, "#7 " + description, "12.00", "2026-12-14T07:30:00Z",
                              {{description, 1}}));
  ASSERT_EQ(pollSales(Context::background()).recorded, 2);

  const std::vector<LedgerEntry> ledger = loadLedger();
  ASSERT_EQ(ledger.size(), 2u);
  struct Want {
    std::string head;  // what the cut note starts with
    std::string tail;  // and ends with
  };
  // The order of 07:30 comes before the charge of 07:50. The Stripe note ends in its currency
  // because only the description is shortened, with room kept for the unit.
  const Want want[] = {{"Order #7 Tée Tée", "…"}, {"Tée Tée", "… (USD)"}};
  for (size_t i = 0; i < ledger.size(); ++i) {
    const std::string& note = ledger[i].note;
    SCOPED_TRACE(note);
    // The "…" counts towards the limit, so a cut note has exactly the full length.
    EXPECT_EQ(countChars(note), kSaleNoteChars);
    // Text that is already valid comes back unchanged, so equality shows that no character was
    // split.
    EXPECT_EQ(toValidUTF8(note), note);
    EXPECT_TRUE(note.starts_with(want[i].head));
    EXPECT_TRUE(note.ends_with(want[i].tail));
  }
  EXPECT_LT(fs::file_size(pathIn({"ledger.json"})), 4096u);
  for (const std::string& text : texts()) {
    // The extra 60 characters leave room for the amounts and the "Today" line that the owner's
    // text puts around the note.
    EXPECT_LT(countChars(text), kSaleNoteChars + 60) << text.substr(0, 300);
    EXPECT_EQ(toValidUTF8(text), text);
  }
  const SalesConfig c = loadSales();
  // The kept id is 100 characters: the three of "ch_" and 97 times "é" at two bytes each, or 197
  // bytes.
  EXPECT_EQ(c.seen, (std::set<std::string>{"shopify:7", "stripe:" + longID.substr(0, 3 + 2 * 97)}));
  EXPECT_LT(fileText().size(), 4096u);
}

// `seen` holds what the current window still lists: the ids a store no longer lists go, those
// of a store that failed or is not connected stay, and nothing is recorded twice.
TEST_F(Sales, SeenKeepsOnlyTheWindowsIds) {
  FakeStripe stripe(kKey);
  FakeShopify shop("shpat_other");  // the stored token is refused
  connectBoth();
  // Neither id is listed by a store in the next poll. Stripe answers, so ch_gone is dropped;
  // Shopify fails, so shopify:7 stays.
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.seen = {"stripe:ch_gone", "shopify:7"}; }));
  stripe.add(FakeStripe::charge("ch_old", 1000, kSalesNow - 600));
  SalesPoll first = pollSales(Context::background());
  EXPECT_EQ(first.recorded, 1);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(loadSales().seen, (std::set<std::string>{"shopify:7", "stripe:ch_old"}));

  // With the shop cleared only Stripe is connected, so later polls succeed and the window start
  // can move. The shopify id must still survive.
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.shopify_shop.clear(); }));
  // Moves the clock, then adds a charge one minute old at the new time, so it always falls inside
  // the current window. An empty id polls without a new charge.
  auto advanceAndPoll = [&](std::chrono::minutes by, const std::string& charge) {
    clock_.advance(by);
    if (!charge.empty()) stripe.add(FakeStripe::charge(charge, 500, missionNow() - 60));
    SalesPoll poll = pollSales(Context::background());
    EXPECT_FALSE(poll.error) << poll.error->message();
    return poll.recorded;
  };
  // The first poll failed in part, so the start was still 0 and this one looks back 24 hours. Its
  // success sets the start to 07:00, two hours before 09:00.
  EXPECT_EQ(advanceAndPoll(std::chrono::hours(1), "ch_mid"), 1);
  EXPECT_EQ(advanceAndPoll(std::chrono::hours(3), "ch_new"), 1);
  // The window starts two hours before the last poll, so ch_old and ch_mid were still listed.
  EXPECT_EQ(loadSales().seen, (std::set<std::string>{"shopify:7", "stripe:ch_old", "stripe:ch_mid",
                                                     "stripe:ch_new"}));
  // Now they are before the window: listed no more, they leave `seen`.
  EXPECT_EQ(advanceAndPoll(std::chrono::minutes(5), ""), 0);
  // The poll at 12:00 set the start to 10:00. ch_old (07:50) and ch_mid (08:59) lie before it,
  // while ch_new (11:59) is still listed.
  EXPECT_EQ(loadSales().seen, (std::set<std::string>{"shopify:7", "stripe:ch_new"}));
  EXPECT_EQ(advanceAndPoll(std::chrono::minutes(5), ""), 0);
  EXPECT_EQ(loadLedger().size(), 3u);
}

// Stripe refuses the key while Shopify answers. The good store's sale is recorded at once, yet the
// window start must not move, or sales made during Stripe's outage could fall before the next
// window.
TEST_F(Sales, OneStoreFailingKeepsTheWindow) {
  FakeStripe stripe("rk_test_other");
  FakeShopify shop(kToken);
  connectBoth();
  shop.add(FakeShopify::order(7, "#7", "12.00", "2026-12-14T07:30:00Z", {{"Mug", 1}}));
  SalesPoll poll = pollSales(Context::background());
  EXPECT_EQ(poll.recorded, 1);
  ASSERT_TRUE(poll.error);
  EXPECT_TRUE(poll.error->message().starts_with("Stripe: ")) << poll.error->message();
  EXPECT_EQ(poll.error->message().find(kKey), std::string::npos);
  SalesConfig c = loadSales();
  EXPECT_EQ(c.since, 0);  // the next poll looks back over the outage again
  EXPECT_EQ(c.last_error, poll.error->message());
  // Because the window stays, the order will be listed again; its id in `seen` is what keeps it
  // from being recorded a second time.
  EXPECT_TRUE(c.seen.contains("shopify:7"));
  EXPECT_EQ(loadLedger().size(), 1u);
}

// The owner connects Shopify while a poll is waiting for Stripe. The poll must change only its own
// fields on a fresh read; writing back the copy it started with would erase the new credentials.
TEST_F(Sales, CredentialsSavedDuringAPollSurvive) {
  FakeStripe stripe(kKey);
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.stripe_key = kKey; }));
  // The save runs inside the request handler, while the fetch is in flight. If the poll held
  // salesMu at that moment, the save could not finish and the fetch would not get its answer.
  stripe.http().route("GET", "/v1/charges", [](const FakeRequest&) {
    EXPECT_TRUE(saveSales([](SalesConfig& c) {
      c.shopify_shop = "x.myshopify.com";
      c.shopify_key = kToken;
    }));
    return FakeReply::json(200, Json{{"object", "list"}, {"data", Json::array()}});
  });
  SalesPoll poll = pollSales(Context::background());
  EXPECT_FALSE(poll.error);
  SalesConfig c = loadSales();
  EXPECT_EQ(c.stripe_key, kKey);
  EXPECT_EQ(c.shopify_key, kToken);
  EXPECT_EQ(c.since, kSalesNow - 7200);
}

// A sale counts as seen only once the ledger has taken it. Marking it earlier would lose it,
// because the next poll would skip the id.
TEST_F(Sales, ASaleTheLedgerRefusedIsTriedAgain) {
  FakeStripe stripe(kKey);
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.stripe_key = kKey; }));
  stripe.add(FakeStripe::charge("ch_1", 1000, kSalesNow - 60));
  // A directory in the file's place makes the read fail even for root, which a change of
  // permissions would not.
  fs::create_directory(pathIn({"ledger.json"}));  // unreadable
  SalesPoll refused = pollSales(Context::background());
  EXPECT_EQ(refused.recorded, 0);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->message().find("ledger file is unreadable"), std::string::npos);
  EXPECT_TRUE(loadSales().seen.empty());
  EXPECT_EQ(loadSales().since, 0);
  EXPECT_TRUE(texts().empty());
  // Removing the obstacle is enough: the window did not move and the id was not marked, so the
  // next poll records the sale.
  fs::remove(pathIn({"ledger.json"}));
  EXPECT_EQ(pollSales(Context::background()).recorded, 1);
  EXPECT_TRUE(loadSales().seen.contains("stripe:ch_1"));
}

TEST_F(Sales, NothingConnectedWritesNothing) {
  SalesPoll poll = pollSales(Context::background());
  EXPECT_EQ(poll.recorded, 0);
  EXPECT_FALSE(poll.error);
  EXPECT_FALSE(fs::exists(file()));
}

// Disconnecting clears credentials only. If `seen` or the window start went too, connecting the
// same store again would record the sales of that window twice.
TEST_F(Sales, DisconnectKeepsSeen) {
  connectBoth();
  ASSERT_TRUE(saveSales([](SalesConfig& c) {
    c.seen = {"stripe:ch_1"};
    c.since = kSalesNow - 100;
    c.last_letter = "2026-W50";
  }));
  ToolOutcome out = connect({{"provider", "disconnect"}});
  EXPECT_EQ(out.text, "Store connections removed.");
  EXPECT_TRUE(out.ok);
  SalesConfig c = loadSales();
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.seen, std::set<std::string>{"stripe:ch_1"});
  EXPECT_EQ(c.since, kSalesNow - 100);
  EXPECT_EQ(c.last_letter, "2026-W50");
}

// Goes through the tool's answers from refusals that need no request, through a key the service
// rejects, to success. After each refusal the file must be missing or unchanged.
TEST_F(Sales, ConnectSalesAnswers) {
  FakeStripe stripe("rk_test_x");
  stripe.add(FakeStripe::charge("ch_recent", 5000, kSalesNow - 60));  // the test records nothing

  ToolOutcome live = connect({{"provider", "stripe"}, {"key", "sk_live_x"}});
  EXPECT_FALSE(live.ok);
  EXPECT_NE(live.text.find("RESTRICTED"), std::string::npos);
  EXPECT_NE(live.text.find("rk_live_"), std::string::npos);
  EXPECT_NE(live.text.find("Stripe → Developers → API keys → Create restricted key"),
            std::string::npos);
  // Even the answer that refuses a full-access key must not repeat it, since tool answers become
  // part of the chat.
  EXPECT_EQ(live.text.find("sk_live_x"), std::string::npos);
  EXPECT_EQ(connect({{"provider", "stripe"}, {"key", ""}}).text,
            "Need a Stripe restricted key (Stripe → Developers → API keys → Create restricted key "
            "→ Charges: Read).");
  EXPECT_EQ(connect({{"provider", "paypal"}, {"key", "x"}}).text,
            "Unknown provider \"paypal\" — use stripe, shopify or disconnect.");
  ToolOutcome shopify = connect({{"provider", "shopify"}, {"key", "t"}});
  EXPECT_FALSE(shopify.ok);
  EXPECT_NE(shopify.text.find("Shopify admin → Settings → Apps → Develop apps"), std::string::npos);
  // Everything up to here was refused from the arguments alone, so no key was sent anywhere.
  EXPECT_EQ(stripe.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(file()));

  ToolOutcome wrong = connect({{"provider", "stripe"}, {"key", "rk_test_wrong"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text, "That key didn't work: Stripe: Invalid API Key provided: …");
  EXPECT_FALSE(fs::exists(file()));

  // The blanks around the key are trimmed before it is tried and stored; the fake accepts only the
  // bare "rk_test_x".
  ToolOutcome ok = connect({{"provider", "stripe"}, {"key", "  rk_test_x  "}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text,
            "Connected ✅ — every paid order now lands in the profit ledger and texts the owner "
            "'💰 Sale'. Checked every 5 minutes.");
  // The trial fetch looks back one hour. It does list ch_recent, but only to prove that the key
  // works, so the ledger stays empty.
  EXPECT_EQ(stripe.requests().back().param("created[gte]"), std::to_string(kSalesNow - 3600));
  EXPECT_EQ(loadSales().stripe_key, "rk_test_x");
  EXPECT_TRUE(loadLedger().empty());
  EXPECT_TRUE(readText(pathIn({"company", "HISTORY.md"}))
                  .ends_with("Store connected (stripe) — sales now tracked automatically.\n"));
  EXPECT_EQ(fileText().find("rk_test_x"), std::string::npos);

  // Compares the whole text of the file: a refused key must not replace a working one.
  const std::string before = fileText();
  EXPECT_FALSE(connect({{"provider", "stripe"}, {"key", "sk_live_x"}}).ok);
  EXPECT_EQ(fileText(), before);
}

// Once the key is sealed in sales.json, the chat it was typed into keeps only its mask: the
// owner's message, the model's call, and every later save of the chat by the running turn.
TEST_F(Sales, ATypedKeyIsMaskedInItsChatOnceSealed) {
  const std::string key = "rk_test_51Hq8sLongRestrictedKey9xyz";
  FakeStripe stripe(key);
  Chat chat{.id = "c1", .title = "shop", .created = 1};
  chat.messages.push_back(
      Message{.id = "u1", .role = "user", .content = "my stripe key is " + key + " thanks"});
  chat.messages.push_back(
      Message{.id = "a1",
              .role = "assistant",
              .tool_calls = {
                  {"call1", "connect_sales", R"({"provider":"stripe","key":")" + key + R"("})"}}});
  ASSERT_TRUE(saveChat(chat));
  // The tool finds the chat to mask through the turn in its context, so the turn carries the id of
  // the chat saved above.
  auto turn = std::make_shared<Turn>(withCancel(Context()), TurnOptions{.chatID = "c1"});

  ToolOutcome ok = connectSalesTool().run(withTurn(Context::background(), turn),
                                          Args(Json{{"provider", "stripe"}, {"key", key}}));
  ASSERT_TRUE(ok.ok) << ok.text;
  // The mask keeps the prefix and the last four characters, enough for the owner to recognise the
  // key.
  const std::string mask = "rk_test_…9xyz";
  std::string stored = readText(pathIn({"chats", "c1.json"}));
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_NE(stored.find("my stripe key is " + mask + " thanks"), std::string::npos);
  // The call's arguments are a JSON text stored inside JSON, so the quote after the key appears as
  // \" in the file. Finding it after the mask shows that the model's call was masked too, not only
  // the owner's message.
  EXPECT_NE(stored.find(mask + R"(\")"), std::string::npos) << stored;

  // The turn saves its own copy, which still holds the key.
  chat.messages.push_back(Message{.id = "t1", .role = "tool", .content = "Connected " + key});
  ASSERT_TRUE(saveChat(chat));
  stored = readText(pathIn({"chats", "c1.json"}));
  EXPECT_EQ(stored.find(key), std::string::npos);
  // Masking touches the chat only; the stored credential must remain complete.
  EXPECT_EQ(loadSales().stripe_key, key);
  turn->cancel();
}

// Takes one file through the states it can be in: plain key, sealed key without its key file,
// garbage, and unreadable.
TEST_F(Sales, StoredFileRules) {
  // A plain key of an older file is read, and sealed at the next save.
  writeText(file(), R"({"stripe_key": "rk_test_old", "seen": ["stripe:a", "stripe:b"]})");
  SalesConfig old = loadSales();
  EXPECT_EQ(old.stripe_key, "rk_test_old");
  EXPECT_EQ(old.seen, (std::set<std::string>{"stripe:a", "stripe:b"}));
  // The change does not touch the key, yet the whole record is rewritten, and that is when the
  // plain value gets sealed.
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.last_error = "x"; }));
  EXPECT_EQ(fileText().find("rk_test_old"), std::string::npos);
  EXPECT_EQ(loadSales().stripe_key, "rk_test_old");

  // A sealed value whose key file is gone: not connected, logged once without the value.
  fs::remove(home_.outside("cfg") + "/tavrin/secret.key");
  EXPECT_FALSE(loadSales().connected());
  // Loads a second time on purpose: both loads meet the unopenable value, and the count below must
  // still be one.
  EXPECT_FALSE(loadSales().connected());
  const std::string log = readText(home_.path("test.log"));
  EXPECT_EQ(log.find("rk_test_old"), std::string::npos);
  size_t lines = 0;
  for (size_t at = log.find("credential does not open"); at != std::string::npos;
       at = log.find("credential does not open", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);

  // Garbage reads as empty and is kept aside before the next save.
  writeText(file(), "garbage{");
  EXPECT_FALSE(loadSales().connected());
  ASSERT_TRUE(saveSales([](SalesConfig& c) { c.last_letter = "2026-W50"; }));
  EXPECT_EQ(loadSales().last_letter, "2026-W50");
  bool kept = false;
  // The copy's name ends in the time it was made, so the test looks for the prefix and compares
  // the content.
  for (const auto& e : fs::directory_iterator(home_.dir())) {
    if (e.path().filename().string().starts_with("sales.json.broken-")) {
      kept = readText(e.path().string()) == "garbage{";
    }
  }
  EXPECT_TRUE(kept);

  // A file that cannot be read is never written over; the tool's answer says why.
  fs::remove(file());
  fs::create_directory(file());
  // The key is good and the trial fetch succeeds, so the failure can come only from saving.
  FakeStripe stripe(kKey);
  ToolOutcome out = connect({{"provider", "stripe"}, {"key", kKey}});
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("sales file is unreadable"), std::string::npos) << out.text;
  EXPECT_TRUE(fs::is_directory(file()));
}

// A sales file another account put in place is not read (its keys would be used as the owner's
// stores) and never written over.
TEST_F(Sales, AFileOfAnotherAccountIsNotRead) {
  if (!canGiveFilesAway()) GTEST_SKIP() << "giving a file to another account needs root";
  // Valid content with a plain key: if ownership were not checked, this would load as a connected
  // store, so an empty result can only come from the refusal to read.
  const std::string planted = R"({"stripe_key": "rk_test_planted", "seen": ["stripe:a"]})";
  writeText(file(), planted);
  ASSERT_TRUE(giveToOtherAccount(file()));
  SalesConfig read = loadSales();
  EXPECT_FALSE(read.connected());
  EXPECT_TRUE(read.seen.empty());
  FakeStripe stripe(kKey);
  ToolOutcome out = connect({{"provider", "stripe"}, {"key", kKey}});
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("sales file is unreadable"), std::string::npos) << out.text;
  EXPECT_EQ(fileText(), planted);
  // The owner is checked as well as the text, because replacing the file by a new one with the
  // same content would also be a write.
  EXPECT_EQ(ownerOf(file()), kOtherAccountUid);
}

}  // namespace
}  // namespace tavrin
