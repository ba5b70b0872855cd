#include "store/settings_page.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

Json parsed(std::string_view text) {
  auto j = parseJSON(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(Json());
}

// A stored record with the secrets and the values the program keeps for itself.
Settings stored() {
  Settings s;
  s.setup_done = true;
  s.engine_installed = "cpu";
  s.cloud_token = "tok";
  s.netlify_token = "nf";
  s.cloud_keys = {{"groq", "gk"}, {"gemini", "mk"}};
  s.tuned = {{"k", Json::object()}};
  s.disabled_mcp = {{"a", true}};
  s.auto_approve = {{"write_file", true}};
  s.adapters = std::vector<std::string>{"a.gguf", "b.gguf"};
  return s;
}

TEST(SettingsPage, MaskHidesSecrets) {
  Settings s = stored();
  s.cloud_keys["mistral"] = "  ";
  Settings m = maskSettings(s);
  EXPECT_EQ(m.netlify_token, "saved");
  EXPECT_EQ(m.cloud_token, "");
  EXPECT_EQ(m.cloud_keys,
            (std::map<std::string, std::string>{{"gemini", "saved"}, {"groq", "saved"}}));
  EXPECT_EQ(s.cloud_keys.at("groq"), "gk");  // the record itself is untouched
  Settings none;
  EXPECT_EQ(maskSettings(none).netlify_token, "");
  EXPECT_TRUE(maskSettings(none).cloud_keys.empty());
}

TEST(SettingsPage, PageFormAlwaysCarriesAnEmptyCloudToken) {
  for (const Settings& s : {Settings{}, stored()}) {
    Json page = pageSettingsJSON(s);
    EXPECT_EQ(page["cloud_token"], "");
    EXPECT_EQ(page.contains("netlify_token"), !s.netlify_token.empty());
    // Otherwise the file's form, in record order.
    Json file = settingsToJSON(maskSettings(s));
    page.erase("cloud_token");
    file.erase("cloud_token");
    EXPECT_EQ(toJSON(page), toJSON(file));
  }
  EXPECT_EQ(pageSettingsJSON(stored())["netlify_token"], "saved");
}

TEST(SettingsPage, BodyMergesUnderTheRules) {
  struct Case {
    std::string body;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      // Protected keys, however spelled, change nothing.
      {R"({"setup_done":false,"SETUP_DONE":false,"Engine_Installed":"x","tuned":{},)"
       R"("Cloud_Token":"x","CLOUD_TOKEN":"y"})",
       [](const Settings& s) {
         EXPECT_TRUE(s.setup_done);
         EXPECT_EQ(s.engine_installed, "cpu");
         EXPECT_EQ(s.tuned.size(), 1u);
         EXPECT_EQ(s.cloud_token, "tok");
       }},
      // "saved" keeps stored secrets, blank removes, a new key is stored.
      {R"({"cloud_keys":{"groq":"saved","gemini":"","mistral":"k","cerebras":"saved"},)"
       R"("netlify_token":"saved"})",
       [](const Settings& s) {
         EXPECT_EQ(s.cloud_keys,
                   (std::map<std::string, std::string>{{"groq", "gk"}, {"mistral", "k"}}));
         EXPECT_EQ(s.netlify_token, "nf");
       }},
      {R"({"Netlify_Token":"saved"})", [](const Settings& s) { EXPECT_EQ(s.netlify_token, "nf"); }},
      {R"({"netlify_token":""})", [](const Settings& s) { EXPECT_EQ(s.netlify_token, ""); }},
      // A wrongly typed member is skipped, the others apply.
      {R"({"vision":"yes","theme":"light","Voice":5})",
       [](const Settings& s) {
         EXPECT_TRUE(s.vision);
         EXPECT_EQ(s.theme, "light");
         EXPECT_EQ(s.voice, 5);
       }},
      // Maps and the list are replaced whole.
      {R"({"auto_approve":{},"disabled_mcp":{"b":true},"adapters":["b.gguf"]})",
       [](const Settings& s) {
         EXPECT_TRUE(s.auto_approve.empty());
         EXPECT_EQ(s.disabled_mcp, (std::map<std::string, bool>{{"b", true}}));
         EXPECT_EQ(s.adapters, std::vector<std::string>{"b.gguf"});
       }},
      // The exact spelling wins over another one; unknown members are ignored.
      {R"({"THEME":"blue","theme":"light","nonsense":1})",
       [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
      {R"({"theme":"light","THEME":"blue"})",
       [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Settings s = stored();
    auto r = applySettingsBody(s, parsed(c.body));
    ASSERT_TRUE(r) << r.error().message();
    c.check(s);
  }
}

// The cloud address may carry credentials: in its user part or in query members whose names look
// like secrets. The page sees them masked and gets the stored ones back when it sends "saved".
TEST(SettingsPage, CloudAddressCredentialsAreMaskedAndKept) {
  struct Case {
    const char* stored;
    const char* masked;
  } cases[] = {
      {"", ""},
      {"https://cloud.example", "https://cloud.example"},
      {"https://ann:hunter2@cloud.example/v1", "https://ann:saved@cloud.example/v1"},
      {"https://tok123@cloud.example", "https://saved@cloud.example"},
      {"http://127.0.0.1:9/api?api_key=abc&lang=en&Token=t1#top",
       "http://127.0.0.1:9/api?api_key=saved&lang=en&Token=saved#top"},
      {"https://u:p@h/x?access_token=z&sig=q&page=2",
       "https://u:saved@h/x?access_token=saved&sig=saved&page=2"},
      {"https://h/path@with/at?key=", "https://h/path@with/at?key="},
      {"not a url ?password=x", "not a url ?password=saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Settings s = stored();
    s.cloud_url = c.stored;
    EXPECT_EQ(maskSettings(s).cloud_url, c.masked);
    const std::string page = toJSON(pageSettingsJSON(s));
    EXPECT_EQ(page.find("hunter2"), std::string::npos);
    EXPECT_EQ(page.find("abc"), std::string::npos);
    // The masked form sent back keeps the stored address as it was.
    Settings back = s;
    Json body = Json::object();
    body["cloud_url"] = c.masked;
    ASSERT_TRUE(applySettingsBody(back, body));
    EXPECT_EQ(back.cloud_url, c.stored);
  }
  // An edited address keeps the masked credentials it still shows and takes the new ones.
  Settings s = stored();
  s.cloud_url = "https://ann:hunter2@cloud.example/v1?api_key=abc";
  const struct {
    const char* posted;
    const char* want;
  } edits[] = {
      {"https://ann:saved@other.example/v2?api_key=saved",
       "https://ann:hunter2@other.example/v2?api_key=abc"},
      {"https://bob:new@cloud.example/v1?api_key=k2",
       "https://bob:new@cloud.example/v1?api_key=k2"},
      {"https://cloud.example", "https://cloud.example"},
      {"", ""},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.posted);
    Settings t = s;
    Json body = Json::object();
    body["cloud_url"] = e.posted;
    ASSERT_TRUE(applySettingsBody(t, body));
    EXPECT_EQ(t.cloud_url, e.want);
  }
}

TEST(SettingsPage, WrongTypeIsReportedAndNonObjectRefused) {
  Settings s = stored();
  auto r = applySettingsBody(s, parsed(R"({"vision":"yes"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"settings key vision: want a boolean"});
  for (const char* body : {"[1]", "\"x\"", "null", "3"}) {
    SCOPED_TRACE(body);
    Settings t = stored();
    auto bad = applySettingsBody(t, parsed(body));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(encodeSettings(t), encodeSettings(stored()));
  }
}

TEST(SettingsPage, RestartAndReloadHints) {
  struct Case {
    std::function<void(Settings&)> change;
    bool engine, mcp;
  };
  const Case cases[] = {
      {[](Settings& s) { s.context_size = 8192; }, true, false},
      {[](Settings& s) { s.vision = false; }, true, false},
      {[](Settings& s) { s.idle_unload_min = 5; }, true, false},
      {[](Settings& s) { s.engine_variant = "vulkan"; }, true, false},
      {[](Settings& s) {
         s.adapters = std::vector<std::string>{"b.gguf", "a.gguf"};
       },
       true, false},
      {[](Settings& s) { s.theme = "light"; }, false, false},
      {[](Settings& s) { s.import_claude_mcp = false; }, false, true},
      {[](Settings& s) { s.disabled_mcp.clear(); }, false, true},
      {[](Settings& s) { s.disabled_mcp["a"] = false; }, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Settings before = stored(), after = stored();
    cases[i].change(after);
    EXPECT_EQ(engineSettingsChanged(before, after), cases[i].engine);
    EXPECT_EQ(mcpSettingsChanged(before, after), cases[i].mcp);
  }
  Settings unset, empty;
  empty.adapters = std::vector<std::string>{};
  EXPECT_FALSE(engineSettingsChanged(unset, empty));
}

}  // namespace
}  // namespace tavrin
