// Request building figures: the tool list and system prompt (the full table of 37 rows), and the
// message list of a chat of 500 messages with tool calls and outputs, with room to spare and with
// a small context window that makes every trimming stage and the dropping run. Goal: under 5 ms.
// Prints its figures; run from the Release build:
//   build-release/bench/tavrin_bench_messages
#include "agent/request/messages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "agent/loop/plan_tool.h"
#include "agent/loop/repeat_checks.h"
#include "agent/request/chat_toolset.h"
#include "base/ids.h"
#include "bench_home.h"
#include "bench_result.h"
#include "bench_time.h"
#include "chat/chat.h"
#include "store/settings.h"
#include "tests/support/tool_fixtures.h"
#include "tools/table/core_tools.h"
#include "tools/table/tool_table.h"

using namespace tavrin;

namespace {

using bench::median;
using bench::msSince;

constexpr int kMessages = 500;
constexpr int kRuns = 200;

std::string words(size_t bytes, int seed) {
  static const char* kWords[] = {"local",  "model", "answer",   "file", "project",
                                 "<div>",  "é",     "quickly",  "and",  "\"quoted\"",
                                 "line\n", "Luau",  "task.wait"};
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ' ';
    s += kWords[(seed * 31 + i * 7) % 13];
  }
  s.resize(bytes);
  return s;
}

// user, assistant with a tool call, the tool's output, assistant's answer; repeated.
Chat makeChat() {
  Chat c;
  c.id = newID();
  c.created = 1700000000;
  for (int i = 0; static_cast<int>(c.messages.size()) < kMessages; ++i) {
    Message u;
    u.id = newID();
    u.role = "user";
    u.content = words(200, i);
    c.messages.push_back(u);
    Message call;
    call.id = newID();
    call.role = "assistant";
    call.reasoning = words(400, i + 1);
    std::string callID = "call_" + newID();
    call.tool_calls.push_back({callID, "write_file",
                               R"({"path":"Projects/site/page)" + std::to_string(i) +
                                   R"(.html","content":")" + std::string(900, 'x') + R"("})"});
    c.messages.push_back(call);
    Message out;
    out.id = newID();
    out.role = "tool";
    out.tool_call_id = callID;
    out.tool_ok = true;
    out.content = words(1500, i + 2);
    c.messages.push_back(out);
    Message a;
    a.id = newID();
    a.role = "assistant";
    a.content = words(600, i + 3);
    c.messages.push_back(a);
  }
  c.messages.resize(kMessages);
  c.messages.back().note = "Right now it is noon.";
  return c;
}

struct Figure {
  double median, best;
  size_t messages, bytes;
  double tools, build, wire;  // medians of the three parts
};

Figure measure(const Chat& chat, int64_t nCtx) {
  std::vector<double> times, tools, build, wire;
  size_t count = 0, bytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto t = std::chrono::steady_clock::now();
    ChatToolset set = chatToolset(&modelCatalog().front(), false);
    int64_t toolEstimate = toolTokens(set.tools);
    tools.push_back(msSince(t));
    auto b = std::chrono::steady_clock::now();
    Json msgs = buildMessages(chat, set.system, "Today is Sunday, December 13, 2026.",
                              {.nCtx = nCtx, .toolTokens = toolEstimate});
    attachTurnNote(msgs, "Answer briefly.");
    build.push_back(msSince(b));
    auto w = std::chrono::steady_clock::now();
    Json body = Json::object();
    body["messages"] = std::move(msgs);
    body["tools"] = std::move(set.tools);
    body["stream"] = true;
    std::string text = toJSON(body);
    wire.push_back(msSince(w));
    times.push_back(msSince(t));
    count = body["messages"].size();
    bytes = text.size();
  }
  double best = *std::min_element(times.begin(), times.end());
  return {median(times), best, count, bytes, median(tools), median(build), median(wire)};
}

}  // namespace

int main() {
  // The settings and the system prompt's workspace come from a home of its own, not the owner's.
  const auto home = bench::benchHome("messages");
  initSettings();
  assembleWholeToolTableForBench(planTools());
  Chat chat = makeChat();
  std::printf("request building: chat of %zu messages, %zu tools, median of %d runs\n",
              chat.messages.size(), builtinTools().size(), kRuns);
  for (int64_t nCtx : {int64_t{262144}, int64_t{32768}, int64_t{8192}}) {
    Figure f = measure(chat, nCtx);
    std::printf(
        "  n_ctx %6lld: %7.3f ms median (tools %.3f, messages %.3f, encoding %.3f), %7.3f ms "
        "best; %4zu messages sent, %7zu bytes; goal 5 ms (%.2fx of it)\n",
        static_cast<long long>(nCtx), f.median, f.tools, f.build, f.wire, f.best, f.messages,
        f.bytes, f.median / 5.0);
    bench::printResult({.figure = "request building, n_ctx " + std::to_string(nCtx),
                        .goal = "< 5 ms",
                        .anchor = "-",
                        .ours = f.median,
                        .met = f.median < 5});
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
