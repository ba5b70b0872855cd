// The cycle planner's test fixture: missions on the missions clock in a fresh workspace, the
// scripted model server answering plans, and the owner's texts caught by a sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/agent_hooks.h"
#include "agent/loop/approvals_inbox.h"
#include "agent/request/lessons.h"
#include "agent/request/owner_text.h"
#include "agent/request/user_first.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/log.h"
#include "missions/books/ledger.h"
#include "missions/books/mission_pace.h"
#include "missions/plan_answer.h"
#include "missions/planner_context.h"
#include "missions/posts.h"
#include "missions/steer.h"
#include "tests/support/fake_engine.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {

inline constexpr std::time_t kNow = 1'797'186'600;  // Dec 13 2026 18:30 UTC
inline constexpr const char* kGoal = "Sell candles online";
inline constexpr const char* kUnreachable = "http://127.0.0.1:1";

// A scripted reply whose content is the JSON text of `answer`.
inline std::string replyWith(const Json& answer) {
  return toJSON(Json{{"frames", Json::array({Json{{"content", toJSON(answer)}}})}});
}

inline Json planned(std::string agent, std::string tool, std::string instructions = "do it",
                    std::optional<int64_t> count = std::nullopt) {
  Json t = {{"title", "T"}, {"agent", agent}, {"instructions", instructions}, {"tool", tool}};
  if (count) t["count"] = *count;
  return t;
}

inline Json plan(std::string summary, std::vector<Json> tasks, bool complete = false) {
  return {{"summary", summary}, {"goal_complete", complete}, {"tasks", tasks}};
}

// "agent tool args" of a task ("-" for no tool or args).
inline std::string sig(const MTask& t) {
  return t.agent + " " + (t.tool.empty() ? "-" : t.tool) + " " + (t.args.empty() ? "-" : t.args);
}

class Planner : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    updateSettings([](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = false;
    });
    resetMissionStoreForTest();
    resetUserFirstForTest();
    resetInboxForTest();
    resetPostsForTest();
    setAgentHooks({.ownerText = [this](std::string t) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(t));
    }});
    setLogFile(home_.path("test.log"));
    ASSERT_TRUE(fake_.start());
    engine(fake_.baseURL());
    std::filesystem::create_directories(at("Projects/p"));
    writeText(at("Projects/p/NOTEBOOK.md"), "# p\n\n## Notes\n");
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    setAgentHooks({});
    setMissionPaceForTest(MissionPace());
    resetUserFirstForTest();
    resetPostsForTest();
    setLogFile("");
  }

  void engine(const std::string& url) { ::setenv("TAVRIN_ENGINE_URL", url.c_str(), 1); }
  // Scripts the replies; with `review`, an answer to every review of learnings comes first.
  void script(const std::vector<std::string>& replies, bool review = true) {
    std::string text = R"({"replies":[)";
    if (review) {
      text += R"({"match":{"body_contains":"learns from every cycle"},"repeat":true,)"
              R"("frames":[{"content":"{\"working\":[\"w\"]}"}]},)";
    }
    for (size_t i = 0; i < replies.size(); ++i) text += (i ? "," : "") + replies[i];
    auto j = parseJSON(text + "]}");
    ASSERT_TRUE(j) << j.error().message() << ": " << text;
    auto s = parseEngineScript(*j);
    ASSERT_TRUE(s) << s.error().message();
    fake_.setScript(*s);
    fake_.http().clearRecord();
  }
  void brand(bool on) {
    if (on) {
      writeText(at("Projects/p/brand.json"), "{}");
    } else {
      std::filesystem::remove(at("Projects/p/brand.json"));
    }
  }
  // Stores `m` with a new id and the defaults of these tests filled in.
  Mission store(Mission m) {
    m.id = newID();
    if (m.goal.empty()) m.goal = kGoal;
    if (m.name.empty()) m.name = "p";
    if (m.status.empty()) m.status = MissionStatus::kRunning;
    m.created = kNow - 3600;
    EXPECT_TRUE(saveMission(m));
    return m;
  }
  Mission reload(const std::string& id) {
    auto m = loadMission(id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Mission{};
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  void clearTexts() {
    std::lock_guard lock(mu_);
    texts_.clear();
  }
  // The chat requests the fake received, oldest first.
  std::vector<Json> chatRequests() {
    std::vector<Json> out;
    for (const auto& r : fake_.requests()) {
      if (r.path.ends_with("/chat/completions")) out.push_back(r.json());
    }
    return out;
  }
  // The first chat request the fake received.
  FakeRequest firstChatRequest() {
    for (const auto& r : fake_.requests()) {
      if (r.path.ends_with("/chat/completions")) return r;
    }
    return {};
  }
  // Answers every chat request through `answer` (run on the fake's thread) instead of the script.
  void route(std::function<FakeReply(const Json& body, uint64_t seq)> answer) {
    fake_.http().route("POST", "/v1/chat/completions",
                       [answer](const FakeRequest& r) { return answer(r.json(), r.seq); });
  }
  static FakeReply content(const Json& answer, const Json& body, uint64_t seq) {
    EngineReply reply;
    reply.frames = {Json{{"content", toJSON(answer)}}};
    return renderChatReply(reply, body, seq, "tavrin");
  }

  TestClock clock_{kNow};
  ScopedTestClock useClock_{clock_};
  ScopedTZ tz_{"UTC"};
  FakeEngine fake_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace tavrin
