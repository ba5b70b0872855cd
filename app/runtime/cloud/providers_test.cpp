/*
 * Checks the boost decision, provider order, model choice, request body, key hiding and the JSON
 * job, with tables of cases and a local fake HTTP server in place of the real providers.
 * Environment variables steer the code: TAVRIN_CLOUD_URL switches the own cloud on, and
 * TAVRIN_CLOUD_BASE_<ID> sends a row's requests to the fake. Those variables, the settings and the
 * cool-down, model and status maps are process-wide, so the fixtures reset them around each of
 * their tests. ModelChoiceTest builds on ProvidersTest and adds the server.
 */
#include "runtime/cloud/providers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "store/settings.h"
#include "tests/support/fakehttp.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A fresh home and cloud state; the own cloud off unless a test points it somewhere.
class ProvidersTest : public ::testing::Test {
 protected:
  // Saves each variable before clearing it, so values from the surrounding shell cannot change a
  // result. The list has to name every variable a test in this file sets; one left out would leak
  // into later tests.
  void SetUp() override {
    for (const char* name : {"TAVRIN_CLOUD_URL", "TAVRIN_CLOUD_BASE_GROQ",
                             "TAVRIN_CLOUD_BASE_GEMINI", "TAVRIN_CLOUD_BASE_OPENROUTER"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    initSettings();
    resetCloudStateForTest();
  }
  void TearDown() override {
    // A variable that was unset is removed again rather than set to an empty string, which getenv
    // would report as present.
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    resetCloudStateForTest();
    initSettings();
  }

  // Built before SetUp and destroyed after TearDown, so both initSettings calls run while the
  // temporary home exists.
  TempHome home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes a chat that ends in a user message, as boostWanted expects: {"a", "b"} gives a, sure, b.
// The list must not be empty, because pop_back needs an element.
Chat chatOf(const std::vector<std::string>& userTexts) {
  Chat c;
  for (const auto& t : userTexts) {
    c.messages.push_back(Message{.role = "user", .content = t});
    c.messages.push_back(Message{.role = "assistant", .content = "sure"});
  }
  c.messages.pop_back();  // the current message is the last one
  return c;
}

TEST_F(ProvidersTest, BoostDecision) {
  struct Case {
    const char* name;
    const char* boost;
    bool keys;      // a cloud_keys entry (blank: counted all the same)
    bool ownCloud;  // TAVRIN_CLOUD_URL points somewhere
    std::string text;
    std::vector<std::string> earlier;  // earlier user messages, oldest first
    bool withChat;
    bool want;
  };
  const std::string longText(290, 'a');
  // The last rows probe how far back the chat is read. With "fix my script", a, b, c and then
  // "thanks!", the four newest user messages are "thanks!", c, b and a, so the script question is
  // out of reach; without c it is the fourth and counts. The 85-byte follow-up is neither long
  // (over 280) nor short (under 80), so its chat is not read.
  const Case cases[] = {
      {"off wins", "off", true, true, "fix my roblox script", {}, true, false},
      {"no cloud at all", "always", false, false, "fix my roblox script", {}, true, false},
      {"always", "always", true, false, "hi", {}, true, true},
      {"empty with own cloud", "", false, true, "hi", {}, true, true},
      {"hard greeting stays local", "hard", false, true, "hi", {}, true, false},
      {"empty without own cloud is hard", "", true, false, "hi", {}, true, false},
      {"290 bytes", "hard", true, false, longText, {}, true, true},
      {"four line breaks", "hard", true, false, "a\nb\nc\nd\ne", {}, true, true},
      {"three line breaks", "hard", true, false, "a\nb\nc\nd", {}, true, false},
      {"roblox", "hard", true, false, "anything about Roblox?", {}, true, true},
      {"thanks after a script question",
       "hard",
       true,
       false,
       "thanks!",
       {"can you fix my script", "ok"},
       true,
       true},
      {"thanks as first message", "hard", true, false, "thanks!", {}, true, false},
      {"thanks without a chat", "hard", true, false, "thanks!", {}, false, false},
      {"match too far back",
       "hard",
       true,
       false,
       "thanks!",
       {"fix my script", "a", "b", "c"},
       true,
       false},
      {"match three back", "hard", true, false, "thanks!", {"fix my script", "a", "b"}, true, true},
      {"long follow-up is not helped",
       "hard",
       true,
       false,
       std::string(85, 'x'),
       {"fix my script"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared for every case, since the variable would otherwise carry over from the row
    // before.
    if (c.ownCloud) {
      ::setenv("TAVRIN_CLOUD_URL", "http://127.0.0.1:9", 1);
    } else {
      ::unsetenv("TAVRIN_CLOUD_URL");
    }
    Settings s;
    s.cloud_boost = c.boost;
    if (c.keys) s.cloud_keys["groq"] = "  ";
    std::vector<std::string> texts = c.earlier;
    texts.push_back(c.text);
    Chat chat = chatOf(texts);
    EXPECT_EQ(boostWanted(c.text, c.withChat ? &chat : nullptr, s), c.want);
  }
}

// The expected order is that of the provider table, not of the cloud_keys map: github is written
// before mistral but comes after it. groq drops out because its key is blank after trimming.
TEST_F(ProvidersTest, OrderSkipsBlankKeysAndCoolingProviders) {
  Settings s;
  s.cloud_keys = {{"gemini", " g "}, {"groq", "   "}, {"github", "h"}, {"mistral", "m"}};
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& p : cloudOrder(s)) out.push_back(p.ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"gemini", "mistral", "github"}));
  EXPECT_EQ(providerKey(s, cloudProviders()[1]), "g");
  cooldown("mistral", 60s);
  ::setenv("TAVRIN_CLOUD_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"tavrin", "gemini", "github"}));
  // The address was set with a trailing slash, yet the result has a single one before v1. Nothing
  // is sent to it; only strings are compared.
  EXPECT_EQ(providerBase(ownCloudProvider()), "http://127.0.0.1:9/v1");
  const std::string token = providerKey(s, ownCloudProvider());
  EXPECT_EQ(token, getSettings().cloud_token);
  EXPECT_TRUE(token.starts_with("tv_"));
  ::setenv("TAVRIN_CLOUD_BASE_GEMINI", "http://127.0.0.1:7/x/", 1);
  // Unlike the own cloud's address, an override is returned exactly as set, trailing slash
  // included.
  EXPECT_EQ(providerBase(cloudProviders()[1]), "http://127.0.0.1:7/x/");
  EXPECT_EQ(providerBase(cloudProviders()[0]), "https://api.groq.com/openai/v1");
}

// Pins the row order, because cloudOrder tries providers in it and other tests pick rows by index.
TEST_F(ProvidersTest, ProviderTableRows) {
  const auto& rows = cloudProviders();
  ASSERT_EQ(rows.size(), 6u);
  const char* ids[] = {"groq", "gemini", "openrouter", "cerebras", "mistral", "github"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ID, ids[i]);
    EXPECT_TRUE(rows[i].Base.starts_with("https://")) << rows[i].Base;
    EXPECT_TRUE(rows[i].KeyURL.starts_with("https://")) << rows[i].KeyURL;
    EXPECT_FALSE(rows[i].Builtin);
    EXPECT_EQ(rows[i].FreeOnly, rows[i].ID == "openrouter");
  }
  EXPECT_TRUE(rows[1].Base.ends_with("/v1beta/openai"));
  Json j = ownCloudProvider();
  EXPECT_EQ(toJSON(j), R"({"ID":"tavrin","Name":"Tavrin Cloud","Base":"","KeyURL":"","Prefer":[],)"
                       R"("FreeOnly":false,"Builtin":true})");
}

// A fake provider whose /models answers are queued per test case.
class ModelChoiceTest : public ProvidersTest {
 protected:
  // The base SetUp has to run first: it clears the very variables set here and saves their old
  // values for TearDown. Only these three rows lead to the fake server; a test using another
  // provider needs its variable here and in the base list, or its requests would go to the real
  // address.
  void SetUp() override {
    ProvidersTest::SetUp();
    ASSERT_TRUE(fake_.start().has_value());
    for (const char* id : {"GROQ", "GEMINI", "OPENROUTER"}) {
      ::setenv((std::string("TAVRIN_CLOUD_BASE_") + id).c_str(), fake_.baseURL().c_str(), 1);
    }
  }
  // Returns a reference into the static table, so it stays valid. An unknown id gives the first
  // row, groq, instead of failing.
  const CloudProvider& row(std::string_view id) {
    for (const auto& p : cloudProviders()) {
      if (p.ID == id) return p;
    }
    return cloudProviders()[0];
  }
  FakeHttp fake_;
};

TEST_F(ModelChoiceTest, PicksByListingShapeFreeOnlyExclusionsAndPreference) {
  struct Case {
    const char* provider;
    FakeReply listing;
    std::string want;  // the model, or the error text
    bool ok;
  };
  // The rows cover excluded kinds and preference order, a bare list with "models/" prefixes, free
  // ids only, the byte-order fallback, and listings that leave nothing. In the openrouter row
  // "deepseek/deepseek-r1" matches the first fragment but lacks ":free", so its free twin wins. An
  // HTML page with status 200 is treated like an empty listing.
  const Case cases[] = {
      {"groq",
       FakeReply::json(200, Json::parse(R"({"data":[{"id":"whisper-large"},{"id":"llama-3.3-70b"},)"
                                        R"({"id":"kimi-k2-instruct"},{"id":"llama-guard-4"}]})")),
       "kimi-k2-instruct", true},
      {"gemini",
       FakeReply::json(200, Json::parse(R"([{"id":"models/text-embedding-004"},)"
                                        R"({"id":"models/gemini-2.5-flash"},)"
                                        R"({"id":"models/gemini-2.5-pro"}])")),
       "gemini-2.5-flash", true},
      {"openrouter",
       FakeReply::json(200,
                       Json::parse(R"({"data":[{"id":"deepseek/deepseek-r1"},)"
                                   R"({"id":"deepseek/deepseek-r1:free"},{"id":"zeta:free"}]})")),
       "deepseek/deepseek-r1:free", true},
      {"groq", FakeReply::json(200, Json::parse(R"({"data":[{"id":"b-model"},{"id":"a-model"}]})")),
       "b-model", true},  // no preferred fragment: the last by byte order
      {"groq", FakeReply::json(200, Json::parse(R"({"data":[]})")),
       "no usable chat models on this key", false},
      {"groq", FakeReply::json(200, Json::parse(R"({"data":[{"id":"tts-1"}]})")),
       "no usable chat models on this key", false},
      {"groq", FakeReply::text(200, "<html>hello</html>", "text/html"),
       "no usable chat models on this key", false},
      {"groq", FakeReply::json(401, Json::parse(R"({"error":"bad key"})")),
       R"(model list HTTP 401: {"error":"bad key"})", false},
  };
  // The counter ends up in the key's last six characters ("key-number-1" gives "mber-1"), which is
  // the part the model cache looks at.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.enqueue("GET", "/models", c.listing);
    // A fresh key each time, so no cached choice answers.
    const std::string key = "key-number-" + std::to_string(++n);
    auto got = cloudModel(Context::background(), key, row(c.provider));
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
    EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer " + key);
  }
}

// Counts requests to see when the cache answers: the second "abc" call adds none, the two keys
// ending in "123456" add one together, and dropping "abc" makes the next call fetch again, for 3
// in all. The own cloud's fixed model name needs no request.
TEST_F(ModelChoiceTest, ChoiceIsCachedByKeyTailUntilDropped) {
  fake_.route("GET", "/models", [](const FakeRequest&) {
    return FakeReply::json(200, Json::parse(R"({"data":[{"id":"llama-3.3-70b"}]})"));
  });
  const CloudProvider& groq = row("groq");
  ASSERT_TRUE(cloudModel(Context::background(), "abc", groq).has_value());
  ASSERT_TRUE(cloudModel(Context::background(), "abc", groq).has_value());
  EXPECT_EQ(fake_.requestCount(), 1u);
  // A short key is its own tail; a long one shares its tail with keys ending alike.
  ASSERT_TRUE(cloudModel(Context::background(), "xxxx-123456", groq).has_value());
  ASSERT_TRUE(cloudModel(Context::background(), "yyyy-123456", groq).has_value());
  EXPECT_EQ(fake_.requestCount(), 2u);
  dropCloudModel(groq, "abc");
  ASSERT_TRUE(cloudModel(Context::background(), "abc", groq).has_value());
  EXPECT_EQ(fake_.requestCount(), 3u);
  EXPECT_EQ(*cloudModel(Context::background(), "t", ownCloudProvider()), "tavrin-team");
  EXPECT_EQ(fake_.requestCount(), 3u);
}

// The input mixes fields the cloud body takes over with local ones it must leave out, and has
// "stream": false to show that the result is true regardless.
TEST_F(ProvidersTest, CloudBodyKeepsTheLocalBodyAndCapsTemperature) {
  const Json local = Json::parse(R"({"model":"local","messages":[{"role":"system","content":"S"},)"
                                 R"({"role":"user","content":"u"}],"temperature":1.7,"top_p":0.9,)"
                                 R"("tools":[{"type":"function"}],"cache_prompt":true,"id_slot":0,)"
                                 R"("max_tokens":50,"stream":false})");
  const Json before = local;
  Json b = cloudBody(local, "m1");
  EXPECT_EQ(local, before);
  EXPECT_EQ(b["model"], "m1");
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["temperature"], 1);
  EXPECT_EQ(b["top_p"], 0.9);
  EXPECT_EQ(b["max_tokens"], 50);
  EXPECT_FALSE(b.contains("cache_prompt"));
  EXPECT_FALSE(b.contains("id_slot"));
  EXPECT_FALSE(b.contains("tool_choice"));
  const std::string sys = b["messages"][0]["content"];
  EXPECT_TRUE(sys.starts_with("You are Tavrin, in Tavrin Boost mode. Speak as Tavrin."));
  EXPECT_TRUE(sys.ends_with("don't pretend otherwise.\n\nS"));
  EXPECT_EQ(b["messages"][1], local["messages"][1]);

  // A first message that is not a system message is copied as it is.
  Json userFirst = Json::parse(R"({"messages":[{"role":"user","content":"u"}],"temperature":0.3})");
  Json c = cloudBody(userFirst, "m");
  EXPECT_EQ(c["messages"], userFirst["messages"]);
  EXPECT_EQ(c["temperature"], 0.3);
}

// Needs no fixture, as both functions work on their arguments alone. The "Here you go" case does
// not begin with a fence, so only the cut from first to last brace frees the object, and its
// nested braces show why the last one is used.
TEST(CloudText, StructuredTextAndHiddenKeys) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"Here you go:\n```json\n{\"a\":{\"b\":2}}\n```\nEnjoy!", "{\"a\":{\"b\":2}}"},
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"no object here", "no object here"},
      {"``` {\"x\":[]} ```", "{\"x\":[]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(structuredText(c.in), c.want) << c.in;
  EXPECT_EQ(hideKey("bad key gsk-123 (gsk-123)", "gsk-123"), "bad key … (…)");
  EXPECT_EQ(hideKey("abc", ""), "abc");
}

// Runs three jobs that share the cool-down state, so their order matters. groq comes first in the
// table and takes the 401, then gemini succeeds; in the second and third jobs groq still rests and
// each queued answer goes to gemini.
TEST_F(ModelChoiceTest, StructuredJobTriesEachProviderAndCoolsFailures) {
  Settings s;
  s.cloud_keys = {{"groq", "gk-1"}, {"gemini", "mk-1"}};
  const Json schema = Json::parse(R"({"type":"object"})");
  // Off, or no cloud at all.
  Settings off = s;
  off.cloud_boost = "off";
  EXPECT_EQ(cloudJSON(Context::background(), "i", "x", schema, 100, off).error().message(),
            "boost off");
  EXPECT_EQ(cloudJSON(Context::background(), "i", "x", schema, 100, Settings{}).error().message(),
            "boost off");

  // Both providers point at the same fake server, so the key in the header is what tells them
  // apart.
  fake_.route("GET", "/models", [](const FakeRequest& r) {
    return FakeReply::json(200, Json::parse(r.header("Authorization") == "Bearer gk-1"
                                                ? R"({"data":[{"id":"llama-3.3-70b"}]})"
                                                : R"({"data":[{"id":"gemini-2.5-flash"}]})"));
  });
  fake_.enqueue("POST", "/chat/completions", FakeReply::json(401, Json::parse(R"({"e":1})")));
  const std::string fenced = "Sure!\n```json\n{\"title\":\"Shop\"}\n```\nHope it helps.";
  Json answer = {{"choices", Json::array({Json{{"message", Json{{"content", fenced}}}}})}};
  fake_.enqueue("POST", "/chat/completions", FakeReply::json(200, answer));
  auto got = cloudJSON(Context::background(), "Name it.", "a shop", schema, 100, s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["title"], "Shop");
  // The full pause is 21600 s; 10 s are allowed for the time the test itself takes.
  EXPECT_GE(cooldownLeftForTest("groq"), 21590s);
  EXPECT_EQ(cloudStatus()["groq"], "HTTP 401");
  const auto reqs = fake_.requests();
  const FakeRequest& last = reqs.back();
  EXPECT_EQ(last.header("Authorization"), "Bearer mk-1");
  Json body = last.json();
  EXPECT_EQ(body["model"], "gemini-2.5-flash");
  EXPECT_EQ(body["max_tokens"], 200);
  EXPECT_EQ(body["response_format"], Json::parse(R"({"type":"json_object"})"));
  EXPECT_EQ(body["messages"][1]["content"], "a shop");
  const std::string sys = body["messages"][0]["content"];
  EXPECT_TRUE(sys.starts_with("You are Tavrin, in Tavrin Boost mode.\n\nName it."));
  EXPECT_TRUE(sys.ends_with("(no prose, no code fences):\n{\"type\":\"object\"}"));

  // Every provider failing: groq still rests; gemini's answer has no object.
  Json prose = {{"choices", Json::array({Json{{"message", Json{{"content", "no idea"}}}}})}};
  fake_.enqueue("POST", "/chat/completions", FakeReply::json(200, prose));
  EXPECT_EQ(cloudJSON(Context::background(), "i", "x", schema, 100, s).error().message(),
            "no cloud brain could do it");
  // An answer that does not decode costs no cool-down; a 429 costs 15 minutes.
  EXPECT_EQ(cooldownLeftForTest("gemini"), 0s);
  // gemini has no cool-down from the answer before, so it is asked again and now gets the 429.
  fake_.enqueue("POST", "/chat/completions", FakeReply::json(429, Json::object()));
  EXPECT_FALSE(cloudJSON(Context::background(), "i", "x", schema, 100, s).has_value());
  EXPECT_GE(cooldownLeftForTest("gemini"), 890s);
  EXPECT_LE(cooldownLeftForTest("gemini"), 900s);
}

}  // namespace
}  // namespace tavrin
