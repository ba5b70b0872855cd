/*
 * Calls the phone routes through a test server and checks the HTTP answer, the settings that
 * remain and the "phone" events sent out. The fixture subscribes to the event hub before a test
 * makes its first call, so events are counted from the start of that test. Failed saves come from
 * a write fault on messaging.json, and a restart is played by dropping the cached settings so that
 * the file is read again.
 */
#include <gtest/gtest.h>

#include "http/event_hub.h"
#include "media/phone/phone_poll.h"
#include "media/routes.h"
#include "platform/store_io.h"
#include "store/data_dir.h"
#include "tests/support/phone_fixture.h"
#include "tests/support/route_server.h"

namespace tavrin {
namespace {

class PhoneRoutes : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    resetTurnStateForTest();
    server_.emplace([](RouteGroup& g) { messagingRoutes(g); });
    // Subscribed before a request is made, since phoneEvents sees just what arrives in this queue.
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the queue leaves the hub first, then the server stops,
    // then the base fixture cleans up.
    eventHub().unsubscribe(events_);
    server_.reset();
    PhoneTest::TearDown();
  }
  std::pair<int, Json> call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    RawResponse r = server_->call(method, path, body);
    auto j = parseJSON(r.body);
    // A body that does not parse becomes a null Json, so the test fails at its own expectation and
    // not in this helper.
    return {r.status, j ? *j : Json()};
  }
  // The "phone" events broadcast so far.
  std::vector<Json> phoneEvents() {
    // Reading empties the queue, so the events are gathered in phone_events_ and the result covers
    // the whole test: a second call with nothing new returns the same list.
    while (auto ev = events_->tryRecv()) {
      auto j = parseJSON((*ev)->json());
      if (j && (*j)["kind"] == "phone") phone_events_.push_back((*j)["data"]);
    }
    return phone_events_;
  }

  std::optional<RouteServer> server_;
  std::shared_ptr<EventHub::Queue> events_;
  std::vector<Json> phone_events_;
};

// The rows build on each other. Hour 7 from the first row is still expected after 24, -1 and the
// text "20", because the route skips a value it cannot use and still answers 200 with the status.
// The last row sets hour 0, which is a real hour and must not be taken for a missing one. The
// report route broadcasts nothing.
TEST_F(PhoneRoutes, StatusAndTheReportSettings) {
  auto [status, s] = call("GET", "/api/phone");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(s["connected"], Json::array());
  EXPECT_EQ(s["report_hour"], 20);
  struct Case {
    std::string body;
    bool on;
    int hour;
  } cases[] = {
      {R"({"report_hour": 7})", true, 7},      {R"({"report_hour": 24})", true, 7},
      {R"({"report_hour": -1})", true, 7},     {R"({"report_hour": "20"})", true, 7},
      {R"({"daily_report": false})", false, 7}, {R"([1])", false, 7},
      {R"("x")", false, 7},                     {R"({"daily_report": true, "report_hour": 0})", true, 0},
  };
  for (const Case& c : cases) {
    auto [st, j] = call("POST", "/api/phone-report", c.body);
    EXPECT_EQ(st, 200) << c.body;
    EXPECT_EQ(j["daily_report"], c.on) << c.body;
    EXPECT_EQ(j["report_hour"], c.hour) << c.body;
  }
  EXPECT_TRUE(phoneEvents().empty());
}

// A token that is a number, a list as body and a text as body end in the same refusal, because
// postPhone passes on no fields for them.
TEST_F(PhoneRoutes, SetupRefusalsAreBadRequests) {
  struct Case {
    std::string path, body, want;
  } cases[] = {
      {"/api/phone/telegram", R"({"token": 5})", "paste the bot token from @BotFather"},
      {"/api/phone/telegram", R"([1])", "paste the bot token from @BotFather"},
      {"/api/phone/telegram", R"("x")", "paste the bot token from @BotFather"},
      {"/api/phone/fax", R"({})", "unknown channel \"fax\""},
  };
  for (const Case& c : cases) {
    auto [st, j] = call("POST", c.path, c.body);
    EXPECT_EQ(st, 400) << c.body;
    EXPECT_EQ(j["error"], c.want) << c.body;
  }
  auto [st, j] = call("POST", "/api/phone/telegram", R"({"token": "123:SECRETx"})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "Telegram didn't accept that token — copy it again from @BotFather");
  // The refused token may show up neither in the answer nor in the log.
  EXPECT_EQ(toJSON(j).find("SECRETx"), std::string::npos);
  EXPECT_EQ(logText().find("SECRETx"), std::string::npos);
  // The refused setups stored no channel, so the test text has nowhere to go.
  auto [tst, tj] = call("POST", "/api/phone-test");
  EXPECT_EQ(tst, 400);
  EXPECT_EQ(tj["error"], "no phone channel is set up yet");
  EXPECT_TRUE(phoneEvents().empty());
}

// Events add up over the test: one for the ntfy setup, a second for the Telegram setup and a third
// when the poll pairs the chat. The test text and both disconnects broadcast nothing, so the count
// is still 3 at the end.
TEST_F(PhoneRoutes, SetupPairTestAndDisconnect) {
  auto [st, j] = call("POST", "/api/phone/ntfy",
                      R"({"server": ")" + phone_.base("ntfy") + R"(//"})");
  ASSERT_EQ(st, 200) << toJSON(j);
  EXPECT_EQ(j["step"], "done");
  EXPECT_EQ(j["status"]["connected"], Json({"ntfy"}));
  ASSERT_EQ(phoneEvents().size(), 1u);

  auto [tst, tj] = call("POST", "/api/phone/telegram", R"({"token": "123:GOOD"})");
  ASSERT_EQ(tst, 200) << toJSON(tj);
  EXPECT_EQ(tj["step"], "pair");
  EXPECT_EQ(tj["status"]["telegram"]["pair_code"], tj["code"]);
  // The chat sends back the code that the setup answered, and a single poll is enough to pair it.
  phone_.telegramMessage(42, "/start " + tj["code"].get<std::string>());
  ASSERT_TRUE(pollTelegramOnce(Context()));
  auto events = phoneEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back()["telegram"]["paired"], true);

  auto [sst, sj] = call("POST", "/api/phone-test");
  EXPECT_EQ(sst, 200);
  EXPECT_EQ(sj["sent"], Json({"telegram", "ntfy"}));

  auto [dst, dj] = call("DELETE", "/api/phone/telegram");
  EXPECT_EQ(dst, 200);
  EXPECT_EQ(dj["telegram"]["token"], false);
  EXPECT_EQ(dj["connected"], Json({"ntfy"}));
  // An unknown channel is no error here: disconnectChannel's change touches nothing, the settings
  // are saved as they were and the status equals the one before.
  auto [xst, xj] = call("DELETE", "/api/phone/fax");
  EXPECT_EQ(xst, 200);
  EXPECT_EQ(xj, dj);
  EXPECT_EQ(phoneEvents().size(), 3u);
}

// On a full disk a disconnect or a report setting is answered as the error it is, and the status
// stays what the file holds, in this run and after a restart: the paired phone keeps no power the
// owner was told it lost, and none comes back.
TEST_F(PhoneRoutes, AChangeThatWasNotSavedIsAnErrorAndChangesNothing) {
  connectTelegram();
  auto [st0, before] = call("GET", "/api/phone");
  ASSERT_EQ(before["connected"], Json({"telegram"}));
  const std::string path = pathIn({"messaging.json"});
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"DELETE", "/api/phone/telegram", ""},
      {"POST", "/api/phone-report", R"({"daily_report": false})"},
      {"POST", "/api/phone-report", R"({"report_hour": 7})"},
  };
  for (const Case& c : cases) {
    {
      // The fault lasts for this block alone, so the status below is read while writes still fail.
      WriteFaultForTest full(WriteStep::kWrite, path, ENOSPC);
      auto [st, j] = call(c.method, c.path, c.body);
      EXPECT_EQ(st, 500) << c.path << c.body;
      EXPECT_EQ(j["error"], "saving settings: writing " + path + ": no space left on device")
          << c.path << c.body;
      // This answer comes from the cache and shows that the failed change was taken back in
      // memory; the check after the reset shows the same for the file.
      EXPECT_EQ(call("GET", "/api/phone").second, before) << c.path << c.body;
    }
    resetMsgForTest();  // a restart reads the file again
    EXPECT_EQ(call("GET", "/api/phone").second, before) << c.path << c.body;
  }
  // With the fault gone the same disconnect goes through, so the failures left nothing behind that
  // blocks later saves.
  auto [dst, dj] = call("DELETE", "/api/phone/telegram");
  EXPECT_EQ(dst, 200);
  EXPECT_EQ(dj["connected"], Json::array());
}

}  // namespace
}  // namespace tavrin
