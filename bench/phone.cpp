// Phone channels: (a) "status" texts injected one after another at the Telegram fake, from the
// injection to the reply reaching the fake; (b) idle minutes with all four channels connected:
// the requests the polls make and the CPU time the program's side used. The fakes run in a child
// process (forked before any thread starts), so the CPU figure is the program's alone; the bench
// talks to them through their control routes.
//   tavrin_bench_phone [messages (200)] [idle minutes (10)]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "bench_home.h"
#include "bench_result.h"
#include "media/phone/phone_poll.h"
#include "media/phone/phone_settings.h"
#include "net/http_client.h"
#include "tests/support/fake_phone.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

// Set once in `main`, after the child reports its port. `call` puts it before each path, so no
// call may come earlier.
std::string fakeBase;

// Gives a null Json both when the request fails and when the body does not parse. The HTTP status
// is not looked at.
Json call(const std::string& method, const std::string& path, const std::string& body = "") {
  HttpRequest req{.method = method, .url = fakeBase + path, .body = body};
  auto r = httpClient().send(Context(), req);
  if (!r) return Json();
  auto j = parseJSON(r->body);
  return j ? *j : Json();
}

// A failed call counts as 0 here, so the loop that waits for a reply just asks again.
size_t sentCount(const std::string& service) {
  Json j = call("GET", "/" + service + "/_sent");
  return j.is_array() ? j.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 200;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 10;

  // The pipe carries one int, the fakes' port, from the child to the parent.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    FakePhone phone;
    auto port = phone.start();
    // A failed start is sent as -1, so the parent's read returns and its `port <= 0` check ends
    // the bench.
    const int p = port ? *port : -1;
    (void)!::write(ports[1], &p, sizeof p);
    // Sleeping forever keeps `phone` alive and stops the child from running on into the parent's
    // code below.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  int port = -1;
  // Blocks until the child has started the fakes, so they are listening before the first request
  // goes out.
  if (::read(ports[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  fakeBase = fmt::format("http://127.0.0.1:{}", port);
  // For "TELEGRAM" this sets TAVRIN_TELEGRAM_BASE to the fakes' address plus "/telegram". It
  // happens before the polling threads start, since changing the environment while another thread
  // reads it is a data race.
  for (const char* s : {"TELEGRAM", "DISCORD", "TWILIO", "NTFY"}) {
    std::string lower = s;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    ::setenv(fmt::format("TAVRIN_{}_BASE", s).c_str(), (fakeBase + "/" + lower).c_str(), 1);
  }
  const auto home = bench::benchHome("phone");

  (void)saveMsg([&](MsgConfig& c) {
    c.telegram.token = "123:GOOD";
    // The same chat id as in the injected messages below.
    c.telegram.chat_id = 42;
  });
  std::thread([] { pollTelegram(Context()); }).detach();

  std::vector<double> ms;
  for (int i = 0; i < messages; ++i) {
    const auto t0 = Clock::now();
    call("POST", "/telegram/_inject", R"({"chat_id": 42, "text": "status"})");
    // Message i is answered once the fake has recorded i + 1 sent texts, so the count relies on
    // one reply per message. The measured time includes this loop's own requests and its 1 ms
    // sleeps.
    while (sentCount("telegram") < size_t(i + 1)) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) {
        std::fprintf(stderr, "reply %d did not arrive\n", i + 1);
        ::kill(child, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Needs the sorted vector. With 200 messages p95 reads index 190, the 191st smallest time, and
  // the `min` keeps a `p` of 1 inside the vector.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  fmt::print("status replies over Telegram: {} messages, p50 {:.1f} ms, p95 {:.1f} ms, max {:.1f} "
             "ms\n",
             messages, pct(0.50), pct(0.95), ms.back());
  bench::printResult({.figure = "phone: status reply, p95",
                      .goal = "< 100 ms",
                      .anchor = "-",
                      .ours = pct(0.95),
                      .met = pct(0.95) < 100});
  // Shows the reply figures before the long idle phase, even when stdout is a pipe or a file and
  // therefore fully buffered.
  std::fflush(stdout);

  const std::string owner = "100000000000000042";
  Json dm = call("POST", "/discord/_inject",
                 fmt::format(R"({{"recipient_id": "{}", "content": "hi"}})", owner));
  (void)dm;
  // Asks the fake for the direct message channel with the same owner. The id it answers with
  // becomes `dm_channel` in the settings, and `channel` stays empty if the request or the parsing
  // fails.
  HttpRequest mk{.method = "POST",
                 .url = fakeBase + "/discord/api/v10/users/@me/channels",
                 .headers = {{"Authorization", "Bot discord-bot-token"}},
                 .body = fmt::format(R"({{"recipient_id": "{}"}})", owner)};
  std::string channel;
  if (auto r = httpClient().send(Context(), mk)) {
    if (auto j = parseJSON(r->body)) readString(*j, "id", channel);
  }
  (void)saveMsg([&](MsgConfig& c) {
    c.discord.token = "discord-bot-token";
    c.discord.user_id = owner;
    c.discord.dm_channel = channel;
    c.twilio.sid = "AC0123456789abcdef0123456789abcd";
    c.twilio.token = "twilio-auth-token";
    c.twilio.from = "+15559990000";
    c.twilio.to = "+15550001111";
    c.ntfy.topic = "tavrin-benchtopic23456";
    c.ntfy.since = "all";
    c.daily_report = false;
  });
  // Started only after the three channels' settings are saved, so the first pass can already find
  // them.
  std::thread([] { pollSlow(Context()); }).detach();
  // Runs with `daily_report` off, so the cost of the idle loop is part of the CPU figure.
  std::thread([] { dailyReportLoop(Context()); }).detach();
  // The idle phase starts after the first slow pass, so the count is whole passes.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Json before = call("GET", "/_requests");
  // `std::clock` adds up the CPU time of all threads in this process, but not of the child or of
  // time spent asleep. Both `_requests` calls lie outside the measured span, so their own cost
  // stays out of it.
  const std::clock_t cpu0 = std::clock();
  std::this_thread::sleep_for(std::chrono::minutes(minutes));
  const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const Json after = call("GET", "/_requests");
  ::kill(child, SIGKILL);
  // The fake's counters keep growing, so the idle phase is the difference between the two
  // snapshots. A count of 5 before and 65 after gives 60.
  auto made = [&](const char* s) {
    int64_t a = 0, b = 0;
    readInt(after, s, a);
    readInt(before, s, b);
    return a - b;
  };
  // Telegram is left out because its long polls are reported separately.
  const int64_t slow = made("discord") + made("twilio") + made("ntfy");
  // A minute has six spans of 10 s, so 180 slow requests in 10 minutes are 180 / 60 = 3.00 per
  // span.
  fmt::print("idle {} min, four channels connected: telegram {} long polls, discord {}, twilio "
             "{}, ntfy {} requests ({:.2f} slow-poll requests per 10 s); CPU of the program's "
             "side {:.3f} s\n",
             minutes, made("telegram"), made("discord"), made("twilio"), made("ntfy"),
             double(slow) / (minutes * 6.0), cpu);
  bench::printResult({.figure = "phone idle: slow-poll requests per 10 s",
                      .goal = "3 per 10 s",
                      .anchor = "-",
                      .ours = double(slow) / (minutes * 6.0),
                      .unit = "per 10 s"});
  bench::printResult({.figure = "phone idle: CPU",
                      .goal = "< 1 s",
                      .anchor = "-",
                      .ours = cpu,
                      .unit = "s",
                      .met = cpu < 1});
  std::filesystem::remove_all(home);
  std::fflush(stdout);
  // The detached threads never end, so the process leaves without running static destructors they
  // might still depend on. `_Exit` need not flush stdio, hence the flush just before.
  std::_Exit(0);
}
