// Store sales through the real executable: connect_sales called by the model in a chat, the
// sealed sales.json, and the poll of the next start recording the sale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/background_process.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fake_stripe.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the real executable against a fake model engine and a fake Stripe to follow one store sale
// from chat to ledger. The fixture writes the settings, scripts the model's tool call, starts the
// program and posts chat messages to it. Two runs share one data folder, so what the first run
// saves in sales.json is what the second start polls with. The first run must therefore have ended
// before the second begins.
class StoreSales : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a program can read it.
    std::ofstream(data() + "/settings.json")
        << R"({"gen25":true,"setup_done":true,"model_id":"mini","cloud_boost":"off",)"
           R"("internet_tools":false})";
    ASSERT_TRUE(llm_.start());
  }

  std::string data() const { return home_.path("data"); }
  std::string file(const std::string& rel) const { return readText(data() + "/" + rel); }
  // The model's first answer calls connect_sales with `key`; it then says it is done.
  void modelConnects(const std::string& key) {
    // The arguments travel as JSON text inside the JSON script, hence the second toJSON below. The
    // first reply matches a request without a tool result; the repeating one answers once the
    // result is there.
    const Json args = {{"provider", "stripe"}, {"key", key}};
    auto script = parseEngineScript(
        Json{{"replies",
              {{{"match", {{"tool_result", false}}},
                {"frames",
                 {{{"tool_calls",
                    {{{"index", 0},
                      {"id", "call_1"},
                      {"name", "connect_sales"},
                      {"arguments", toJSON(args)}}}}},
                  {{"finish", "tool_calls"}}}}},
               {{"repeat", true}, {"frames", {{{"content", "Done."}}, {{"finish", "stop"}}}}}}}});
    ASSERT_TRUE(script) << script.error().message();
    llm_.setScript(*script);
  }
  // Starts the program; its port.
  int start(BackgroundProcess& p) {
    // A port file left by an earlier run would end the wait below at once and yield that run's
    // port.
    fs::remove(data() + "/tavrin.port");
    EXPECT_TRUE(p.start("env -u TAVRIN_DEBUG TAVRIN_HOME='" + data() + "' XDG_CONFIG_HOME='" +
                        home_.path("cfg") + "' TAVRIN_ENGINE_URL='" + llm_.baseURL() +
                        "' '" TAVRIN_EXE "' -headless -port 0"));
    // The port file holds the number without a line feed.
    EXPECT_TRUE(waitUntil([&] { return !file("tavrin.port").empty(); }, 60s)) << p.output();
    return std::atoi(file("tavrin.port").c_str());
  }
  std::string chat(int port, const std::string& text) {
    const std::string body = toJSON(Json{{"text", text}});
    RawConn conn(port);
    EXPECT_TRUE(conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    // No answer within 120 seconds gives an empty body, so a caller's check on the text fails
    // instead of the test crashing.
    return conn.readResponse(false, 120s).value_or(RawResponse{}).body;
  }

  TempHome home_;
  FakeEngine llm_;
};

TEST_F(StoreSales, ConnectInTheChatThenTheNextStartRecordsTheSale) {
  FakeStripe stripe("rk_test_abc");
  // Stripe counts in minor units: 2500 is 25.00 USD, charged ten minutes before the test.
  stripe.add(FakeStripe::charge("ch_1", 2500, std::time(nullptr) - 600, "usd", "Tee"));
  modelConnects("rk_test_abc");
  {
    BackgroundProcess p(home_.path("run1"));
    fs::create_directories(home_.path("run1"));
    const int port = start(p);
    const std::string answer = chat(port, "connect my stripe");
    EXPECT_THAT(answer, HasSubstr("\"tool_result\""));
    EXPECT_THAT(answer, HasSubstr("Connected ✅")) << answer << file("logs/tavrin.log");
    p.stop();
    // The next start must not find this one still holding the data folder.
    EXPECT_TRUE(p.exitCode(30s).has_value());
  }
  const std::string sales = file("sales.json");
  EXPECT_THAT(sales, HasSubstr("\"stripe_key\": \"enc:v1:"));
  EXPECT_EQ(sales.find("rk_test_abc"), std::string::npos);
  // The mask keeps the nine permission bits, so 0600 means read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(fs::status(data() + "/sales.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(file("ledger.json").find("Tee"), std::string::npos);  // the test records nothing

  BackgroundProcess p(home_.path("run2"));
  fs::create_directories(home_.path("run2"));
  const int port = start(p);
  // The poll runs in the background after the port is open, so its history line has to be waited
  // for.
  ASSERT_TRUE(waitUntil(
      [&] {
        return file("company/HISTORY.md").ends_with("1 new sale(s) recorded from the store.\n");
      },
      60s))
      << file("company/HISTORY.md") << p.output() << file("logs/tavrin.log");
  // The ledger is read without a further wait, which relies on the sale being there by the time
  // the history line is.
  EXPECT_THAT(file("ledger.json"), HasSubstr("\"category\": \"sales\""));
  EXPECT_THAT(file("ledger.json"), HasSubstr("Tee (USD)"));
  const std::string auth = stripe.requests().back().header("Authorization");
  ASSERT_TRUE(auth.starts_with("Basic "));
  // Basic credentials are "user:password" in base64. Dropping the six characters of "Basic "
  // leaves the key as user, with an empty password after the colon.
  EXPECT_EQ(*base64Decode(auth.substr(6)), "rk_test_abc:");

  // A live secret key is refused and changes nothing.
  const std::string before = file("sales.json");
  // The second program is still running with the first key stored, so an overwritten or cleared
  // key would show as a changed sales.json.
  modelConnects("sk_live_x");
  const std::string refused = chat(port, "connect my stripe with my secret key");
  EXPECT_THAT(refused, HasSubstr("RESTRICTED"));
  EXPECT_EQ(file("sales.json"), before);
  EXPECT_EQ(refused.find("Connected ✅"), std::string::npos);
  for (const char* key : {"rk_test_abc", "sk_live_x"}) {
    EXPECT_EQ(file("logs/tavrin.log").find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace tavrin
