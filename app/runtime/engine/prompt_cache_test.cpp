/*
 * Tests the saved prompt prefix at three levels: the key and the slot bookkeeping on their own,
 * the HTTP calls against an in-process fake server, and the whole cache through the shared engine
 * running a fake server binary. The slot state is process-wide, so the tests that read it reset it
 * first. At the top level, starting the engine triggers a first build from the prefixToolset hook;
 * later turns go through ensurePrefix, and noteSlotUse stands in for the chat requests between
 * them. Results are judged from the recorded requests, the log and the files in slotDir.
 */
#include "runtime/engine/prompt_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_args.h"
#include "runtime/engine/engine_pace.h"
#include "runtime/runtime_hooks.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/fake_engine.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

Json tools() {
  return Json::array({{{"type", "function"},
                       {"function",
                        {{"name", "read_file"},
                         {"description", "Reads one file of the workspace and returns its text."},
                         {"parameters",
                          {{"type", "object"},
                           {"properties", {{"path", {{"type", "string"}}}}},
                           {"required", {"path"}}}}}}}});
}

// Together with tools() this renders to a prefix long enough for renderPrefix to accept, unlike
// the single word used in the "short" case further down.
const std::string kSystem = "You are a careful assistant who works on the user's files.";

TEST(PrefixKey, IsTheDigestOfTheLineThePromptAndTheSortedTools) {
  PrefixKeyParts p{.modelFile = "m.gguf", .variant = "cpu", .nCtx = 4096, .version = "8.4.4"};
  // Keys out of order in the list: the digest covers them sorted.
  Json t = Json::array({{{"b", {{"d", 3}, {"c", 2}}}, {"a", 1}}});
  // The literal pins the exact input of the digest: a change in what is hashed, or in which order,
  // fails here even if the keys still differ from one another.
  EXPECT_EQ(prefixKeyOf(p, "sys", t), "3a4e7f3ff4f6c893");

  struct Case {
    const char* name;
    PrefixKeyParts parts;
    std::string system;
  };
  // Each row changes one part against p and the prompt "sys", so a part left out of the digest
  // shows up as an unchanged key under its own name.
  const Case changes[] = {
      {"model", {.modelFile = "n.gguf", .variant = "cpu", .nCtx = 4096, .version = "8.4.4"}, "sys"},
      {"variant",
       {.modelFile = "m.gguf", .variant = "cuda", .nCtx = 4096, .version = "8.4.4"},
       "sys"},
      {"context",
       {.modelFile = "m.gguf", .variant = "cpu", .nCtx = 8192, .version = "8.4.4"},
       "sys"},
      {"vision",
       {.modelFile = "m.gguf", .variant = "cpu", .nCtx = 4096, .vision = true, .version = "8.4.4"},
       "sys"},
      {"compact",
       {.modelFile = "m.gguf",
        .variant = "cpu",
        .nCtx = 4096,
        .compactOff = true,
        .version = "8.4.4"},
       "sys"},
      {"version",
       {.modelFile = "m.gguf", .variant = "cpu", .nCtx = 4096, .version = "8.4.5"},
       "sys"},
      {"prompt", p, "sys!"},
  };
  for (const Case& c : changes) {
    EXPECT_NE(prefixKeyOf(c.parts, c.system, t), "3a4e7f3ff4f6c893") << c.name;
  }
  EXPECT_NE(prefixKeyOf(p, "sys", Json::array()), "3a4e7f3ff4f6c893");
}

// A user's age is the number of times others took the slot since its own last use, and 1 << 30
// marks one that hasn't used it since the reset. Here c1 uses the slot, then bg, prefix and c2
// follow, which gives c1 the age 3; a restore of the prefix counts like a request.
TEST(SlotOwners, AgesFollowTheUsesOfOthers) {
  resetPrefixCacheForTest();
  struct Step {
    const char* use;  // who uses the slot now (empty: nobody)
    const char* ask;
    const char* owner;
    int64_t age;
  };
  // The rows share one state and build on each other, so their order matters.
  const Step steps[] = {
      {"", "c1", "", 1 << 30},              // never used
      {"prefix", "c1", "prefix", 1 << 30},  // the prefix restored for a new chat
      {"c1", "c1", "c1", 0},                // its request
      {"bg", "c1", "bg", 1},                // one background request
      {"prefix", "c1", "prefix", 2},        // another chat's restore ...
      {"c2", "c1", "c2", 3},                // ... and its request
      {"c1", "c2", "c1", 1},
  };
  for (const Step& s : steps) {
    if (*s.use) setSlotOwner(s.use);
    // The owner is whoever used the slot last, while the age belongs to the one who asks; the two
    // can be different users.
    auto [owner, age] = slotState(s.ask);
    EXPECT_EQ(owner, s.owner) << s.use;
    EXPECT_EQ(age, s.age) << s.use;
  }
}

TEST(SlotOwners, NoteSlotUseTakesTheContextOwnerOrBackground) {
  resetPrefixCacheForTest();
  // The owner travels in the context of the request, as a shared pointer to a string.
  noteSlotUse(withValue(Context(), slotOwnerKey(), std::make_shared<std::string>("chat-1")));
  EXPECT_EQ(slotState("chat-1").first, "chat-1");
  noteSlotUse(Context());
  EXPECT_EQ(slotState("x").first, "bg");
  // An empty owner name counts as none, so this use goes to "bg" too. Its age is 0 because it is
  // also the latest user.
  noteSlotUse(withValue(Context(), slotOwnerKey(), std::make_shared<std::string>("")));
  EXPECT_EQ(slotState("bg"), (std::pair<std::string, int64_t>{"bg", 0}));
}

// Each use replaces what the slot is known to begin with. A use that names no prefix clears the
// key, even when the same chat named one just before, because its request may have overwritten the
// slot with another prompt.
TEST(SlotOwners, TheSlotBeginsWithThePrefixOfTheLastRequestThatSaidSo) {
  resetPrefixCacheForTest();
  EXPECT_EQ(slotHolds(), "");
  setSlotOwner("prefix", "k1");
  EXPECT_EQ(slotHolds(), "k1");
  Context chat = withValue(Context(), slotOwnerKey(), std::make_shared<std::string>("chat-1"));
  noteSlotUse(withValue(chat, slotPrefixKey(), std::make_shared<std::string>("k1")));
  EXPECT_EQ(slotHolds(), "k1");
  noteSlotUse(chat);  // the same chat's request with another prompt
  EXPECT_EQ(slotHolds(), "");
  noteSlotUse(withValue(chat, slotPrefixKey(), std::make_shared<std::string>("k2")));
  EXPECT_EQ(slotHolds(), "k2");
  // A background request names no prefix either, so k2 is forgotten.
  noteSlotUse(Context());
  EXPECT_EQ(slotHolds(), "");
}

// An in-process fake model server and the requests it saw for a path.
class PrefixPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(llm_.start()); }
  // The pace is process-wide; without this the 1 ms retry of one test would carry over into the
  // next.
  void TearDown() override { setEnginePaceForTest(EnginePace()); }

  // Replies for one path are used in the order they were added. With repeat set, the same reply
  // goes on answering, as a test of many tries needs.
  EngineReply reply(const std::string& path, FakeReply http, bool repeat = false) {
    EngineReply r;
    r.match.path = path;
    r.http = std::move(http);
    r.repeat = repeat;
    return r;
  }
  // The path is compared without the query, so saves and restores of a slot count together.
  int count(const std::string& path) {
    int n = 0;
    for (const FakeRequest& r : llm_.requests()) n += r.path == path;
    return n;
  }

  FakeEngine llm_;
};

TEST_F(PrefixPeer, SlotBusyTwiceThenRestores) {
  // The two refusals are worded differently on purpose: both have to lead to another try.
  llm_.addReply(reply("/slots/0", FakeReply::text(503, "Slot is busy")));
  llm_.addReply(reply("/slots/0", FakeReply::text(503, "slot busy")));
  llm_.addReply(reply("/slots/0", FakeReply::json(200, {{"id_slot", 0}})));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(slotAction(Context(), llm_.baseURL(), "restore", "prefix-a.bin"));
  EXPECT_EQ(count("/slots/0"), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);  // two pauses of 150 ms
  EXPECT_EQ(llm_.requests().back().query, "action=restore");
}

TEST_F(PrefixPeer, SlotRefusalsEndAfterTwentyFiveTriesOtherErrorsAtOnce) {
  EnginePace pace;
  // At the usual 150 ms, the 24 pauses between 25 tries would take about 3.6 s.
  pace.slotRetry = 1ms;
  setEnginePaceForTest(pace);
  llm_.addReply(reply("/slots/0", FakeReply::text(503, "server unavailable"), true));
  auto r = slotAction(Context(), llm_.baseURL(), "save", "prefix-a.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 503: server unavailable");
  EXPECT_EQ(count("/slots/0"), 25);

  // A second server is needed because the first goes on answering every slot request with 503.
  FakeEngine other;
  ASSERT_TRUE(other.start());
  auto bad = slotAction(Context(), other.baseURL(), "restore", "../x.bin");  // not a slot file
  ASSERT_FALSE(bad);
  // One request shows that this error was not tried again.
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(PrefixPeer, EnginePostCutsLongErrorsAndReadsAtMostEightMebibytes) {
  // The body is trimmed before it is cut: the spaces and the line feed don't count, so of 5000
  // characters 200 stay and 4800 are reported as dropped.
  llm_.addReply(reply("/error", FakeReply::text(500, "  " + std::string(5000, 'e') + "\n")));
  auto err = enginePost(Context(), llm_.baseURL() + "/error", Json::object(), nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "HTTP 500: " + std::string(200, 'e') + "\n…[truncated 4800 chars]");

  // 9 << 20 is 9437184 characters, above the limit of 8388608 bytes. The body is valid JSON, so it
  // is the size and not the syntax that makes the call fail.
  llm_.addReply(reply("/big", FakeReply::text(200, "[\"" + std::string(9 << 20, 'x') + "\"]")));
  Json out;
  EXPECT_FALSE(enginePost(Context(), llm_.baseURL() + "/big", Json::object(), &out));

  Json ok;
  // No reply was added for this path, so the fake server's own template handling answers.
  ASSERT_TRUE(enginePost(Context(), llm_.baseURL() + "/apply-template",
                         {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}},
                         &ok));
  EXPECT_NE(ok.value("prompt", ""), "");
  auto sent = llm_.requests().back();
  bool json = false;
  for (const auto& [k, v] : sent.headers)
    json = json || (k == "Content-Type" && v == "application/json");
  EXPECT_TRUE(json);
}

// The prefix is found by rendering the chat twice with different user texts and keeping what both
// have in common. The common part also takes in the opening of the user turn, so it has to be cut
// back to the end of the system turn.
TEST_F(PrefixPeer, RenderPrefixCutsBeforeTheFirstUserTurn) {
  auto prefix = renderPrefix(Context(), llm_.baseURL(), kSystem, tools());
  ASSERT_TRUE(prefix) << prefix.error().message();
  Json sys = Json::array({{{"role", "system"}, {"content", kSystem}}});
  EXPECT_EQ(*prefix, renderChatML(sys, tools(), false));
  EXPECT_TRUE(prefix->ends_with("<|im_end|>\n"));
  auto sent = llm_.requests();
  ASSERT_EQ(sent.size(), 2u);
  auto body = parseJSON(sent[1].body);
  ASSERT_TRUE(body);
  // Message 0 is the system prompt; only the user text at index 1 tells the second rendering from
  // the first.
  EXPECT_EQ((*body)["messages"][1]["content"], "Ⓑ second");
  EXPECT_EQ((*body)["tools"], tools());
}

TEST_F(PrefixPeer, RenderPrefixRefusesWhatItCannotCutCleanly) {
  // Long enough that the boundary cases are decided by the boundary and not by the minimum length.
  const std::string longText(300, 's');
  struct Case {
    const char* name;
    std::vector<FakeReply> answers;  // for the two renderings
    std::string system;
    const char* error;  // empty: success
  };
  // In "no boundary" the two prompts part after " user: " and share no line feed to cut at. In
  // "line feed boundary" they part right after one, so the 300 characters and the line feed are
  // the prefix. "short" has no canned answers and is rendered by the fake server itself.
  const Case cases[] = {
      {"no template",
       {FakeReply::text(404, "File Not Found")},
       kSystem,
       "HTTP 404: File Not Found"},
      {"empty prompt", {FakeReply::json(200, {{"prompt", ""}})}, kSystem, "empty template"},
      {"no boundary",
       {FakeReply::json(200, {{"prompt", longText + " user: Ⓐ first"}}),
        FakeReply::json(200, {{"prompt", longText + " user: Ⓑ second"}})},
       kSystem,
       "can't find a clean prefix boundary in this chat format"},
      {"line feed boundary",
       {FakeReply::json(200, {{"prompt", longText + "\nA"}}),
        FakeReply::json(200, {{"prompt", longText + "\nB"}})},
       kSystem,
       ""},
      {"short", {}, "brief", "prefix too short"},
  };
  // A fresh server for each case keeps unused replies from answering the next one.
  for (const Case& c : cases) {
    FakeEngine llm;
    ASSERT_TRUE(llm.start());
    for (const FakeReply& a : c.answers) llm.addReply(reply("/apply-template", a));
    auto r = renderPrefix(Context(), llm.baseURL(), c.system, Json::array());
    if (*c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, longText + "\n") << c.name;
    }
  }
}

// The cache against the shared engine, started with the fake server binary.
class PrefixCache : public EngineTest {
 protected:
  // The base class goes first because record_ lies under its home_ directory, and the toolset hook
  // has to be set before a test starts the engine.
  void SetUp() override {
    EngineTest::SetUp();
    resetPrefixCacheForTest();
    chatEngine().setHardwareForTest(testHardware());
    setTools(kSystem);
    record_ = home_.path("requests.jsonl");
  }
  void TearDown() override {
    chatEngine().Stop();
    // A build may still be running in the background; it has to end before the hooks and the cache
    // state are cleared, or it would run on into the next test.
    waitPrefixBuild(Context());
    setRuntimeHooks({});
    chatEngine().setHardwareForTest(std::nullopt);
    resetPrefixCacheForTest();
    EngineTest::TearDown();
  }

  // Changes the prompt for both sides, the hook that start-up asks and the system_ that turn()
  // passes on. If only one changed, their keys would differ. It starts no build by itself.
  void setTools(const std::string& system) {
    system_ = system;
    setRuntimeHooks({.prefixToolset = [system](const ModelSpec*, bool) {
      return PrefixToolset{.system = system, .tools = tools()};
    }});
  }
  // Starts the engine with `script` (a fake_engine script, or none) and waits for the first build.
  void start(const Json& script = Json()) {
    // The fake server is a separate process here, so its requests are read back from a file.
    Json args = Json::array({"--record", record_});
    if (!script.is_null()) {
      std::string path = home_.path("script.json");
      writeText(path, toJSON(script));
      args.push_back("--script");
      args.push_back(path);
    }
    fakeArgs(toJSON(args));
    // This returns as soon as Start does; the tests wait for the prefix build themselves, with
    // built().
    auto r = chatEngine().Start(Context());
    ASSERT_TRUE(r) << r.error().message();
  }
  // Log lines add up over restarts within one test, so a later build is awaited with a higher
  // count.
  bool built(const std::string& line, int times = 1) {
    return waitUntil([&] { return logCount(line) >= times; });
  }
  // Reads the record afresh on each call. A line that doesn't parse, such as one still being
  // written, is skipped, and an empty query matches any query.
  std::vector<Json> requests(const std::string& path, const std::string& query = "") {
    std::vector<Json> out;
    std::istringstream in(readText(record_));
    for (std::string line; std::getline(in, line);) {
      auto j = parseJSON(line);
      if (j && (*j)["path"] == path && (query.empty() || (*j)["query"] == query)) out.push_back(*j);
    }
    return out;
  }
  int restores() { return static_cast<int>(requests("/slots/0", "action=restore").size()); }
  std::vector<std::string> prefixFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(slotDir(), ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("prefix-")) out.push_back(name);
    }
    return out;
  }
  // Does what comes before a chat's request, without sending the request; use() then plays that
  // part.
  void turn(const Chat& chat) {
    ensurePrefix(Context(), chat, modelByID("mini"), system_, tools());
  }
  // A chat without an assistant message counts as new, one with an answer as continued, and the
  // restore rules treat the two differently.
  static Chat chat(const std::string& id, bool answered) {
    Chat c;
    c.id = id;
    c.messages.push_back({.id = "m1", .role = "user", .content = "hello"});
    if (answered) c.messages.push_back({.id = "m2", .role = "assistant", .content = "hi"});
    return c;
  }
  // Marks the slot as a request of this owner would. Leaving out the prefix also clears the key
  // the slot was known to begin with.
  static void use(const std::string& owner, const std::string& prefix = "") {
    Context ctx = withValue(Context(), slotOwnerKey(), std::make_shared<std::string>(owner));
    if (!prefix.empty()) {
      ctx = withValue(ctx, slotPrefixKey(), std::make_shared<std::string>(prefix));
    }
    noteSlotUse(ctx);
  }

  std::string record_;
  std::string system_;
};

TEST_F(PrefixCache, BuildsSavesAndRestoresByTheOwnerRules) {
  start();
  ASSERT_TRUE(built("[engine] read and saved the prompt prefix in"));
  auto files = prefixFiles();
  ASSERT_EQ(files.size(), 1u);
  // The file name carries the key, so computing it here from the same model, prompt and tools has
  // to give the same name.
  const std::string key = prefixKey(modelByID("mini"), kSystem, tools());
  EXPECT_EQ(files[0], "prefix-" + key + ".bin");
  auto reads = requests("/completion");
  ASSERT_EQ(reads.size(), 1u);
  // The build only needs the server to read the prompt, so it asks for a single token, in the same
  // slot that is saved afterwards.
  EXPECT_EQ(reads[0]["json"]["n_predict"], 1);
  EXPECT_EQ(reads[0]["json"]["id_slot"], 0);
  EXPECT_EQ(slotState("x").first, "prefix");

  struct Step {
    const char* what;
    std::function<void()> act;
    int restores;  // total restores after the step
  };
  // A new chat needs a restore unless the slot already begins with its prefix. A continued chat
  // keeps its slot contents through one foreign use, but not at age 3: after c1's answer come bg,
  // the restore for c2 and c2's own request. Later c1 answers with the key named, so c3 needs no
  // restore; c3 names none and c4 names another, so c4 and c5 each need one.
  const Step steps[] = {
      {"the prefix holds the slot", [&] { turn(chat("c1", false)); }, 0},
      {"c1 answers", [&] { use("c1"); }, 0},
      {"c1 owns the slot", [&] { turn(chat("c1", true)); }, 0},
      {"a background request", [&] { use("bg"); }, 0},
      {"c1 at age 1", [&] { turn(chat("c1", true)); }, 0},
      {"a new chat", [&] { turn(chat("c2", false)); }, 1},
      {"c2 answers", [&] { use("c2"); }, 1},
      {"c1 at age 3", [&] { turn(chat("c1", true)); }, 2},
      {"c1 answers on the prefix", [&] { use("c1", key); }, 2},
      {"a new chat after it: the slot begins with the prefix", [&] { turn(chat("c3", false)); }, 2},
      {"c3 answers with another prompt", [&] { use("c3"); }, 2},
      {"a new chat after that", [&] { turn(chat("c4", false)); }, 3},
      {"c4 answers on another prefix", [&] { use("c4", "other"); }, 3},
      {"a new chat after that one", [&] { turn(chat("c5", false)); }, 4},
  };
  for (const Step& s : steps) {
    s.act();
    // The totals are cumulative, which also catches a restore in a step that should have none.
    EXPECT_EQ(restores(), s.restores) << s.what;
  }
  EXPECT_EQ(logCount("[engine] restored the prompt prefix for this chat in"), 4);
}

TEST_F(PrefixCache, ANewPromptBuildsANewFileAndTheOldOneGoes) {
  start();
  ASSERT_TRUE(built("[engine] read and saved the prompt prefix in"));
  auto before = prefixFiles();
  setTools(kSystem + "\n\n## The user's own instructions for you\nAnswer in haiku.");
  turn(chat("c1", false));  // a new key: a build starts, no restore now
  ASSERT_TRUE(built("[engine] read and saved the prompt prefix in", 2));
  // Waits for the end of the build, not just its log line, so the listing below sees the settled
  // directory.
  waitPrefixBuild(Context());
  auto after = prefixFiles();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  // The build reads the new prompt into the slot itself, so nothing has to be loaded from a file.
  EXPECT_EQ(restores(), 0);
  turn(chat("c2", false));  // the slot already holds the new prefix
  EXPECT_EQ(restores(), 0);
}

TEST_F(PrefixCache, ASavedFileIsRestoredAndAGarbageOneReadAgain) {
  // The lambda lets key be const. It uses EXPECT because a gtest ASSERT can't stand in a function
  // that returns a value.
  const std::string key = [&] {
    start();
    EXPECT_TRUE(built("[engine] read and saved the prompt prefix in"));
    return prefixKey(modelByID("mini"), kSystem, tools());
  }();
  chatEngine().Stop();
  // Forgets the state in memory but leaves the file on disk, as after a restart of the program.
  resetPrefixCacheForTest();
  ASSERT_TRUE(chatEngine().Start(Context()));
  ASSERT_TRUE(built("[engine] restored the saved prompt prefix in"));

  // A refused restore deletes the file and reads the prefix again.
  chatEngine().Stop();
  resetPrefixCacheForTest();
  // The scripted refusal has no repeat, so it meets the restore, and the save that follows gets
  // the fake server's normal answer.
  start(Json{
      {"replies", Json::array({{{"match", {{"path", "/slots/0"}, {"body_contains", "prefix-"}}},
                                {"status", 400},
                                {"text", "invalid slot save file"}}})}});
  ASSERT_TRUE(
      built("[engine] couldn't restore the saved prefix (HTTP 400: invalid slot save file)"));
  // The first of the two lines comes from the first start of this test; the second start only
  // restored.
  ASSERT_TRUE(built("[engine] read and saved the prompt prefix in", 2));
  EXPECT_EQ(prefixFiles(), std::vector<std::string>{"prefix-" + key + ".bin"});
}

TEST_F(PrefixCache, ATemplateWithoutBoundaryWarmsTheUsualWayAndTriesAgainWithAnotherKey) {
  const std::string longText(300, 's');
  // Both renderings get the same prompt, which has no line feed to cut at. The second reply has no
  // match and covers the other requests, such as the warm-up chat.
  start(Json{{"replies", Json::array({{{"match", {{"path", "/apply-template"}}},
                                       {"repeat", true},
                                       {"json", {{"prompt", longText + " Ⓐ"}}}},
                                      {{"repeat", true}, {"frames", {{{"content", "ok"}}}}}})}});
  ASSERT_TRUE(built("[engine] prewarmed prompt cache in"));
  EXPECT_EQ(logCount("[engine] prefix render unavailable (can't find a clean prefix boundary in "
                     "this chat format) — warming the usual way"),
            1);
  // The fallback is an ordinary chat request limited to one token: it warms the slot but leaves no
  // file behind.
  auto warm = requests("/v1/chat/completions");
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(warm[0]["json"]["max_tokens"], 1);
  EXPECT_EQ(warm[0]["json"]["messages"][1]["content"], "hi");
  EXPECT_TRUE(prefixFiles().empty());
  // The fallback has an owner name of its own, so the slot isn't taken to hold a saved prefix.
  EXPECT_EQ(slotState("x").first, "prefix-legacy");

  setTools("Another system prompt.");
  turn(chat("c1", false));
  ASSERT_TRUE(built("[engine] prewarmed prompt cache in", 2));
  // Each try renders twice, so two tries with two keys make four requests.
  EXPECT_EQ(requests("/apply-template").size(), 4u);
}

TEST_F(PrefixCache, AnOutsideServerIsNeverRestored) {
  start();
  ASSERT_TRUE(built("[engine] read and saved the prompt prefix in"));
  ::setenv("TAVRIN_ENGINE_URL", chatEngine().baseURL().c_str(), 1);
  // The URL set above leads to the same fake server, so an unwanted request would still land in
  // the record. The count already includes the save of the first build, hence the comparison with
  // before.
  const size_t before = requests("/slots/0").size();
  turn(chat("c2", false));
  setTools("Another system prompt.");
  // With the engine's own server this new prompt would start a build, as in the test for a new
  // prompt above.
  turn(chat("c3", false));
  prewarm();
  EXPECT_EQ(requests("/slots/0").size(), before);
  // Both renderings belong to the first build; neither the turns nor prewarm() added one.
  EXPECT_EQ(requests("/apply-template").size(), 2u);
}

}  // namespace
}  // namespace tavrin
