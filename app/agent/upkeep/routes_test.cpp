/*
 * Sends requests to the routes on a test server with a temporary home and checks both the answers
 * and what the stores hold afterwards. Chats are planted as files and read back as files, so a
 * test can tell an untouched chat from a rewritten one. Bodies compared as whole text also fix the
 * order of their members and the closing newline. Only the test of a caller who leaves has a model
 * server; in the others the actions that need a model run without one.
 */
#include "agent/upkeep/routes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/instant/answer_memory.h"
#include "agent/request/growth_state.h"
#include "agent/request/lessons.h"
#include "agent/request/user_first.h"
#include "chat/chat.h"
#include "platform/store_io.h"
#include "store/settings.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Both pairs are shorter than the 300 bytes a failure keeps of a question or an answer, so they
// come back whole in it.
const std::string kQuestion1 = "How do I make a part spin in Roblox Studio?";
const std::string kAnswer1 =
    "Put a Script in the part and rotate its CFrame a little every frame with RunService.";
const std::string kQuestion2 = "How do I save player coins between sessions?";
const std::string kAnswer2 =
    "Use DataStoreService with pcall, keyed by player.UserId, and save on PlayerRemoving.";

// A rating of 0 means unrated, and the stored chat then has no "rating" member.
Message ratedMessage(const std::string& id, const std::string& role, const std::string& content,
                     int rating = 0) {
  Message m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.rating = rating;
  m.time = 1;
  return m;
}

class GrowthRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    resetUserFirstForTest();
    // plantChat writes straight into this folder without going through the chat store.
    fs::create_directories(home_.path("chats"));
  }
  void TearDown() override { ::unsetenv("TAVRIN_ENGINE_URL"); }

  // Writes the chat file as the store would, with `updated` as given.
  void plantChat(const std::string& id, std::vector<Message> messages, int64_t updated = 100,
                 const std::string& source = "") {
    Chat c;
    c.id = id;
    c.title = id;
    c.created = updated;
    c.updated = updated;
    c.messages = std::move(messages);
    c.source = source;
    writeText(chatPath(id), toJSONIndent(chatToJSON(c)));
  }
  std::string chatPath(const std::string& id) const { return home_.path("chats/" + id + ".json"); }
  // The answers stand at 1 and 3, each right after its question, which is the one a rating must
  // find.
  void plantRatedChat() {
    plantChat("c1",
              {ratedMessage("u1", "user", kQuestion1), ratedMessage("a1", "assistant", kAnswer1),
               ratedMessage("u2", "user", kQuestion2), ratedMessage("a2", "assistant", kAnswer2)});
  }
  RawResponse post(const std::string& target, const std::string& body) {
    return server_.call("POST", target, body);
  }
  Json growth() { return *parseJSON(server_.call("GET", "/api/growth").body); }

  TempHome home_;
  // Declared after home_, so the server is destroyed before the folder its handlers read.
  RouteServer server_{[](RouteGroup& g) { growthRoutes(g); }};
};

TEST_F(GrowthRoutesTest, FreshDataDirectory) {
  RawResponse r = server_.call("GET", "/api/growth");
  EXPECT_EQ(r.status, 200);
  // Before anything is saved auto_improve is on, and the tests and restarts read as null, not as
  // empty lists.
  EXPECT_EQ(r.body,
            R"({"failure_count":0,"failures":[],"growth":{"last_reflect":0,"last_self_test":0,)"
            R"("tests":null,"restarts":null,"auto_improve":true,"reflections":0},"lessons":[]})"
            "\n");
}

TEST_F(GrowthRoutesTest, RatingDownTeachesAndRatingUpRemembers) {
  plantRatedChat();
  // Gives the rating below something to take out: the memory finds the entry by the message id a1.
  rememberAnswer(kQuestion1, kAnswer1, "boost", "a1");
  ASSERT_EQ(loadAnswers()->size(), 1u);

  RawResponse r = post("/api/chats/c1/rate",
                       R"({"msg_id":"a1","rating":-1,"note":"always test the script first"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto lessons = loadLessons();
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0].text, "always test the script first");
  EXPECT_EQ(lessons[0].source, "feedback");
  auto failures = loadFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].tool, "user-feedback");
  // The question is not part of the request; it comes from the user message before a1.
  EXPECT_EQ(failures[0].input, kQuestion1);
  EXPECT_EQ(failures[0].error, "The user disliked this answer: " + kAnswer1 +
                                   " — their note: always test the script first");
  EXPECT_TRUE(loadAnswers()->empty());

  r = post("/api/chats/c1/rate", R"({"msg_id":"a2","rating":1,"note":""})");
  EXPECT_EQ(r.status, 200);
  auto answers = loadAnswers();
  // Only the liked answer is left, since the disliked one was taken out above.
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ((*answers)[0].src, "liked");
  EXPECT_EQ((*answers)[0].msg_id, "a2");
  EXPECT_EQ((*answers)[0].q, kQuestion2);

  Json chat = *parseJSON(readText(chatPath("c1")));
  // The second rating must keep the first, as both change the same chat file.
  EXPECT_EQ(chat["messages"][1]["rating"], -1);
  EXPECT_EQ(chat["messages"][3]["rating"], 1);
  EXPECT_FALSE(chat["messages"][0].contains("rating"));

  Json growth = *parseJSON(server_.call("GET", "/api/growth").body);
  EXPECT_EQ(growth["failure_count"], 1);
  EXPECT_EQ(growth["lessons"][0]["source"], "feedback");
  EXPECT_EQ(growth["failures"][0]["tool"], "user-feedback");
}

TEST_F(GrowthRoutesTest, BadRateRequests) {
  plantRatedChat();
  // Compared byte for byte after each request, so even a new `updated` time in the file would fail
  // the test.
  const std::string stored = readText(chatPath("c1"));
  // The first four requests find no message to rate and answer ok; the other three name no chat
  // that loads and answer 404.
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"a body of other members", "/api/chats/c1/rate", R"({"ok":true})", 200, "{\"ok\":true}\n"},
      {"a body that is not JSON", "/api/chats/c1/rate", "rate it", 200, "{\"ok\":true}\n"},
      {"an empty body", "/api/chats/c1/rate", "", 200, "{\"ok\":true}\n"},
      {"an unknown message", "/api/chats/c1/rate", R"({"msg_id":"zz","rating":1})", 200,
       "{\"ok\":true}\n"},
      {"an unknown chat", "/api/chats/nochat/rate", R"({"msg_id":"a1","rating":1})", 404,
       "{\"error\":\"not found\"}\n"},
      {"an id that names no chat file", "/api/chats/c1.json/rate", R"({"msg_id":"a1","rating":1})",
       404, "{\"error\":\"not found\"}\n"},
      {"an id leaving the folder", "/api/chats/..%2Fchats%2Fc1/rate",
       R"({"msg_id":"a1","rating":1})", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // An empty `answer` leaves the body unchecked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(readText(chatPath("c1")), stored);
  }
  EXPECT_TRUE(loadFailures().empty());
}

TEST_F(GrowthRoutesTest, HugeNoteIsCutInTheFailureAndDroppedAsALesson) {
  plantRatedChat();
  // 100 KiB is well within the 1 MiB body limit, so the note reaches the rating whole and is cut
  // only where it is kept.
  const std::string note(100 * 1024, 'n');
  Json body = {{"msg_id", "a1"}, {"rating", -1}, {"note", note}};
  EXPECT_EQ(post("/api/chats/c1/rate", toJSON(body)).status, 200);
  // A note too long for a lesson is dropped without an error, which is why the answer above is
  // still 200.
  EXPECT_TRUE(loadLessons().empty());
  auto failures = loadFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].error.starts_with("The user disliked this answer: "));
  EXPECT_LT(failures[0].error.size(), 450u);
  EXPECT_NE(failures[0].error.find("…[truncated"), std::string::npos);
}

TEST_F(GrowthRoutesTest, Actions) {
  auto growth = [&] { return *parseJSON(server_.call("GET", "/api/growth").body); };
  // None of these requests changes anything, yet each answers ok.
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"toggle without on", R"({"action":"toggle"})", "{\"ok\":true}\n"},
      {"unknown action", R"({"action":"explode","on":false})", "{\"ok\":true}\n"},
      {"no body", "", "{\"ok\":true}\n"},
      {"too short a lesson", R"({"action":"add_lesson","text":"be nice"})", "{\"ok\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post("/api/growth", c.body).body, c.answer);
    // The file must not exist at all: saving an unchanged state would already create it.
    EXPECT_FALSE(fs::exists(home_.path("growth.json")));
    EXPECT_TRUE(growth()["lessons"].empty());
  }

  EXPECT_EQ(post("/api/growth", R"({"action":"toggle","on":false})").body, "{\"ok\":true}\n");
  // The default is true, so false can only come from the saved toggle.
  EXPECT_FALSE(loadGrow().auto_improve);
  EXPECT_EQ(post("/api/growth", R"({"Action":"TOGGLE","on":true})").body, "{\"ok\":true}\n");
  EXPECT_FALSE(loadGrow().auto_improve);  // actions are matched exactly

  // The raw string needs the delimiter x because the lesson ends in `wait()"`, whose `)"` would
  // close a plain one.
  post("/api/growth", R"x({"action":"add_lesson","text":"Always use task.wait, never wait()"})x");
  Json lessons = growth()["lessons"];
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0]["source"], "you");
  // Lessons are deleted by the id the server gave them, so it is taken from the listing.
  post("/api/growth", toJSON(Json{{"action", "delete_lesson"}, {"id", lessons[0]["id"]}}));
  EXPECT_TRUE(growth()["lessons"].empty());

  // Without a model server reflect still answers 0 added and no error, while the self-test names
  // the missing brain and sends an empty run. Both keep "ok" true.
  EXPECT_EQ(post("/api/growth", R"({"action":"reflect"})").body, "{\"added\":0,\"ok\":true}\n");
  EXPECT_EQ(post("/api/growth", R"({"action":"selftest"})").body,
            R"({"error":"brain not loaded","ok":true,"run":{"time":0,"model":"","score":0,)"
            R"("total":0,"detail":{}}})"
            "\n");
}

// A full disk: no action that writes answers 200, and the stored files keep what they had.
TEST_F(GrowthRoutesTest, ActionsThatCannotSaveAnswer500) {
  post("/api/growth", R"({"action":"add_lesson","text":"Always read a file before editing it"})");
  // Same value as the default, but this creates growth.json, so the failed toggle below has a
  // stored state to leave alone.
  post("/api/growth", R"({"action":"toggle","on":true})");
  const std::string id = growth()["lessons"][0]["id"];
  struct Case {
    const char* name;
    std::string body;
    const char* file;
  } cases[] = {
      {"add", R"({"action":"add_lesson","text":"Never delete a file without asking"})",
       "lessons.json"},
      {"delete", R"({"action":"delete_lesson","id":")" + id + R"("})", "lessons.json"},
      {"toggle", R"({"action":"toggle","on":false})", "growth.json"},
  };
  for (const Case& c : cases) {
    // A save can fail while writing or only when the data is synced; in both cases the answer must
    // be an error and the old file must stay.
    for (WriteStep step : {WriteStep::kWrite, WriteStep::kSync}) {
      SCOPED_TRACE(std::string(c.name) + (step == WriteStep::kWrite ? " write" : " fsync"));
      const std::string before = readText(home_.path(c.file));
      // Lasts for one pass of the loop, so the next pass starts with a working disk and sets its
      // own fault. ENOSPC is where the "no space left on device" in the answer comes from.
      WriteFaultForTest fault(step, home_.path(c.file), ENOSPC);
      RawResponse r = post("/api/growth", c.body);
      EXPECT_EQ(r.status, 500);
      EXPECT_NE(r.body.find("no space left on device"), std::string::npos) << r.body;
      EXPECT_EQ(readText(home_.path(c.file)), before);
    }
  }
  // After six failed attempts the one lesson is still there and the switch is still on.
  EXPECT_EQ(growth()["lessons"].size(), 1u);
  EXPECT_TRUE(loadGrow().auto_improve);
}

TEST_F(GrowthRoutesTest, LessonsNewestFirstAndTheLastTwentyFailures) {
  // The times 5, 9 and 7 are out of order in the file, so the wanted order b, c, a can come
  // neither from the file's order nor from its reverse.
  writeText(home_.path("lessons.json"),
            R"([{"id":"a","text":"old lesson text","created":5},
                {"id":"b","text":"new lesson text","created":9},
                {"id":"c","text":"mid lesson text","created":7}])");
  // Makes t0 to t24. The last twenty are t5 to t24, listed oldest first, while the count stays at
  // 25.
  for (int i = 0; i < 25; ++i) recordFailure("t" + std::to_string(i), "", "");
  Json g = *parseJSON(server_.call("GET", "/api/growth").body);
  std::vector<std::string> ids;
  for (const Json& l : g["lessons"]) ids.push_back(l["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(g["failure_count"], 25);
  ASSERT_EQ(g["failures"].size(), 20u);
  EXPECT_EQ(g["failures"][0]["tool"], "t5");
  EXPECT_EQ(g["failures"][19]["tool"], "t24");
}

TEST_F(GrowthRoutesTest, SelfTestEndsWhenTheCallerLeaves) {
  FakeEngine fake;
  ASSERT_TRUE(fake.start());
  // The only reply hangs at once, so the self-test cannot get past its first question.
  auto s = parseEngineScript(*parseJSON(R"({"replies":[{"frames":[{"hang":true}]}]})"));
  ASSERT_TRUE(s);
  fake.setScript(*s);
  ::setenv("TAVRIN_ENGINE_URL", fake.baseURL().c_str(), 1);
  {
    // Closes at the end of this block without having read an answer, which is how the caller
    // leaves.
    RawConn conn(server_.port());
    const std::string body = R"({"action":"selftest"})";
    conn.send("POST /api/growth HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // The caller may leave only once the exam's request has reached the model server; before that
    // there would be nothing to see dropped.
    ASSERT_TRUE(waitUntil([&] { return !fake.requests().empty(); }));
  }
  // The model server sees the exam's request go, and nothing is saved.
  EXPECT_TRUE(waitUntil([&] { return fake.requests().front().clientGone; }));
  // The exam ends with its caller and does not go on to another question.
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(home_.path("growth.json")));
  EXPECT_FALSE(fs::exists(home_.path("failures.json")));
}

TEST_F(GrowthRoutesTest, DatasetOfTheLikedChats) {
  // An assistant message that only calls a tool has no text to learn from. It and the tool's reply
  // are left out, while the rest of the chat is kept.
  Message toolCall = ratedMessage("a0", "assistant", "");
  toolCall.tool_calls = {{"call_1", "write_file", "{}"}};
  Message cloud = ratedMessage("a9", "assistant", "A cloud answer to the question above.");
  cloud.stats["brain"] = "boost";
  // Of the eight files planted here only this one and the next give a line. The others carry later
  // times, so any that slipped through would come out ahead of them.
  plantChat("liked",
            {ratedMessage("u1", "user", "Make a <script> tag & more"), toolCall,
             ratedMessage("t1", "tool", "wrote it"),
             ratedMessage("a1", "assistant", "Use <b>bold</b>", 1)},
            300);
  plantChat("older",
            {ratedMessage("u1", "user", "hi"), ratedMessage("a1", "assistant", "hello", 1)}, 200);
  // One dislike shuts out the whole chat, the liked answer included.
  plantChat("mixed",
            {ratedMessage("u1", "user", "q"), ratedMessage("a1", "assistant", "good", 1),
             ratedMessage("a2", "assistant", "bad", -1)},
            400);
  // The cloud answer is not rated itself, yet it shuts out the chat it stands in.
  plantChat("cloud",
            {ratedMessage("u1", "user", "q"), ratedMessage("a1", "assistant", "good", 1), cloud},
            500);
  // The system element and one answer make 2 elements, too few for a line.
  plantChat("nouser", {ratedMessage("a1", "assistant", "A liked answer with no question.", 1)},
            600);
  plantChat("unrated", {ratedMessage("u1", "user", "q"), ratedMessage("a1", "assistant", "fine")},
            700);
  // Liked like the others, but its source marks it as a mission chat, which the export leaves out.
  plantChat("mission",
            {ratedMessage("u1", "user", "q"), ratedMessage("a1", "assistant", "good", 1)}, 800,
            "mission");
  // JSON that breaks off: the chat does not load, and the export goes on without it.
  writeText(chatPath("broken"), "{\"messages\": [");

  RawResponse r = server_.call("GET", "/api/growth/dataset");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/jsonl");
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"tavrin-train.jsonl\"");
  const std::string system =
      R"({"content":"You are Tavrin, a personal AI that runs entirely on the user's own PC.","role":"system"})";
  EXPECT_EQ(r.body,
            R"({"messages":[)" + system +
                R"(,{"content":"Make a \u003cscript\u003e tag \u0026 more","role":"user"},)"
                R"({"content":"Use \u003cb\u003ebold\u003c/b\u003e","role":"assistant"}]})"
                "\n"
                R"({"messages":[)" +
                system +
                R"(,{"content":"hi","role":"user"},{"content":"hello","role":"assistant"}]})"
                "\n");
}

}  // namespace
}  // namespace tavrin
