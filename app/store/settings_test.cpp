#include "store/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/store_io.h"
#include "store/data_dir.h"
#include "store/settings_save.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> slurpIfPresent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The settings.json of a fresh installation, with `edition` and `ws` filled in.
std::string defaultFile(const std::string& ws, const std::string& edition = "",
                        const std::string& modelID = "") {
  return "{\n"
         "  \"setup_done\": false,\n"
         "  \"model_id\": \"" +
         modelID +
         "\",\n"
         "  \"engine_variant\": \"auto\",\n"
         "  \"engine_installed\": \"\",\n"
         "  \"vision\": true,\n"
         "  \"context_size\": 0,\n"
         "  \"idle_unload_min\": 0,\n"
         "  \"auto_tune\": true,\n"
         "  \"tuned\": {},\n"
         "  \"think_mode\": \"auto\",\n"
         "  \"gen21\": true,\n"
         "  \"gen25\": true,\n"
         "  \"user_name\": \"\",\n"
         "  \"custom_instructions\": \"\",\n"
         "  \"workspace\": \"" +
         ws +
         "\",\n"
         "  \"internet_tools\": true,\n"
         "  \"trust_mode\": false,\n"
         "  \"auto_approve\": {},\n"
         "  \"import_claude_mcp\": true,\n"
         "  \"disabled_mcp\": {},\n"
         "  \"adapters\": null,\n"
         "  \"theme\": \"dark\",\n"
         "  \"ask_workspace_writes\": false,\n"
         "  \"auto_fix\": true,\n"
         "  \"edition\": \"" +
         edition +
         "\",\n"
         "  \"voice\": 3,\n"
         "  \"speak_replies\": false,\n"
         "  \"no_background\": false,\n"
         "  \"no_keep_awake\": false,\n"
         "  \"no_autostart\": false\n"
         "}";
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { initSettings(); }
  std::string ws() const { return home_.path("Documents/Tavrin Workspace"); }

  TempHome home_;
};

TEST_F(SettingsTest, FreshInstallFirstSaveHasTheFullFormat) {
  updateSettings([](Settings&) {});
  EXPECT_EQ(slurpIfPresent(settingsPath()), defaultFile(ws()));
  auto perms = fs::status(settingsPath()).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsTest, OmitsEmptyOptionalKeysAndSortsMaps) {
  Settings s = defaultSettings();
  std::string plain = encodeSettings(s);
  for (const char* key : {"brain_pinned", "brain_upgrade_failed", "cloud_keys", "cloud_boost",
                          "cloud_url", "cloud_token", "tree_mode", "netlify_token"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(plain.find(std::string("\"") + key + "\""), std::string::npos);
  }
  s.brain_pinned = true;
  s.brain_upgrade_failed = "big";
  s.cloud_keys = {{"groq", "k2"}, {"cerebras", "k1"}};
  s.cloud_boost = "hard";
  s.cloud_url = "http://c";
  s.cloud_token = "t";
  s.tree_mode = true;
  s.netlify_token = "n";
  s.auto_approve = {{"z", true}, {"a", false}};
  s.tuned["k"] = parseJSON(R"({"best":{"name":"Fast"},"gen_tps":12.5})").value();
  s.adapters = std::vector<std::string>{};
  Json j = parseJSON(encodeSettings(s)).value();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Every key of the table, in its order.
  const std::vector<std::string> want(settingsKeys().begin(), settingsKeys().end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(want.size(), 38u);
  EXPECT_EQ(want.front(), "setup_done");
  EXPECT_EQ(want.back(), "no_autostart");
  EXPECT_EQ(toJSON(j["cloud_keys"]), R"({"cerebras":"k1","groq":"k2"})");
  EXPECT_EQ(toJSON(j["auto_approve"]), R"({"a":false,"z":true})");
  EXPECT_EQ(toJSON(j["tuned"]), R"({"k":{"best":{"name":"Fast"},"gen_tps":12.5}})");
  EXPECT_EQ(toJSON(j["adapters"]), "[]");
}

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no settings.json
  bool rewritten;                   // the file changes at load
  std::function<void(const Settings&)> check;
};

TEST_F(SettingsTest, LoadCases) {
  const std::string home = home_.dir();
  const LoadCase cases[] = {
      {"no file: defaults, nothing written", std::nullopt, false,
       [](const Settings& s) {
         EXPECT_EQ(s.edition, "");
         EXPECT_TRUE(s.gen25);
       }},
      {"not JSON: defaults", std::string("{\"model_id\": \"x\""), false,
       [](const Settings& s) { EXPECT_EQ(s.model_id, ""); }},
      {"a JSON list: defaults", std::string("[{\"model_id\":\"x\"}]"), false,
       [](const Settings& s) { EXPECT_EQ(s.model_id, ""); }},
      {"wrongly typed keys keep their defaults, the others load",
       std::string(R"({"gen25":true,"model_id":"x","vision":"yes","voice":"7","theme":"light"})"),
       false,
       [](const Settings& s) {
         EXPECT_EQ(s.model_id, "x");
         EXPECT_TRUE(s.vision);
         EXPECT_EQ(s.voice, 3);
         EXPECT_EQ(s.theme, "light");
       }},
      {"a fraction where an integer belongs keeps the default",
       std::string(R"({"gen25":true,"model_id":"x","context_size":3.5})"), false,
       [](const Settings& s) {
         EXPECT_EQ(s.model_id, "x");
         EXPECT_EQ(s.context_size, 0);
       }},
      {"numbers out of their bounds keep the defaults",
       std::string(R"({"gen25":true,"model_id":"x","idle_unload_min":153722867280912931,)"
                   R"("context_size":-1,"voice":9223372036854775807})"),
       false,
       [](const Settings& s) {
         EXPECT_EQ(s.model_id, "x");
         EXPECT_EQ(s.idle_unload_min, 0);
         EXPECT_EQ(s.context_size, 0);
         EXPECT_EQ(s.voice, 3);
       }},
      {"numbers at their bounds load",
       std::string(R"({"gen25":true,"idle_unload_min":525600,"context_size":16777216,)"
                   R"("voice":0})"),
       false,
       [](const Settings& s) {
         EXPECT_EQ(s.idle_unload_min, 525600);
         EXPECT_EQ(s.context_size, 16777216);
         EXPECT_EQ(s.voice, 0);
       }},
      {"a wrongly typed map member is left out, the rest of the map loads",
       std::string(R"({"gen25":true,"model_id":"x","auto_approve":{"a":"yes","b":true},)"
                   R"("adapters":["a.gguf",5]})"),
       false,
       [](const Settings& s) {
         EXPECT_EQ(s.model_id, "x");
         EXPECT_EQ(s.auto_approve, (std::map<std::string, bool>{{"b", true}}));
         EXPECT_EQ(s.adapters, std::vector<std::string>{"a.gguf"});
       }},
      {"only model_id: gen25 migration and full rewrite", std::string(R"({"model_id":"mini"})"),
       true,
       [](const Settings& s) {
         EXPECT_EQ(s.model_id, "mini");
         EXPECT_TRUE(s.gen25);
         EXPECT_EQ(s.think_mode, "auto");
         EXPECT_EQ(s.edition, "tavrin");
         Settings d = defaultSettings();
         d.model_id = "mini";
         d.edition = "tavrin";
         EXPECT_EQ(encodeSettings(s), encodeSettings(d));
       }},
      {"business edition kept, not rewritten",
       std::string(R"({"gen25":true,"edition":"business-pro","think_mode":"deep"})"), false,
       [](const Settings& s) {
         EXPECT_EQ(s.edition, "business-pro");
         EXPECT_EQ(s.think_mode, "deep");
       }},
      {"gen21 false: suffix dropped, not rewritten",
       std::string(R"({"gen21":false,"gen25":true,"edition":"coder-1.1","think_mode":"deep"})"),
       false,
       [](const Settings& s) {
         EXPECT_EQ(s.edition, "coder");
         EXPECT_TRUE(s.gen21);
         EXPECT_EQ(s.think_mode, "auto");
       }},
      {"gen25 false with business: kept, rewritten",
       std::string(R"({"gen25":false,"edition":"business","think_mode":"fast"})"), true,
       [](const Settings& s) {
         EXPECT_EQ(s.edition, "business");
         EXPECT_TRUE(s.gen25);
         EXPECT_EQ(s.think_mode, "auto");
       }},
      {"gen25 null: migrated", std::string(R"({"gen25":null,"edition":"coder"})"), true,
       [](const Settings& s) { EXPECT_EQ(s.edition, "tavrin"); }},
      {"both migrations", std::string(R"({"gen21":false,"edition":"business-1.1"})"), true,
       [](const Settings& s) { EXPECT_EQ(s.edition, "business"); }},
      {"empty workspace becomes the default", std::string(R"({"gen25":true,"workspace":""})"),
       false,
       [home](const Settings& s) { EXPECT_EQ(s.workspace, home + "/Documents/Tavrin Workspace"); }},
      {"keys match without regard to case; unknown keys ignored",
       std::string(R"({"GEN25":true,"Model_ID":"m","Voice":7,"extra":[1,2]})"), false,
       [](const Settings& s) {
         EXPECT_EQ(s.model_id, "m");
         EXPECT_EQ(s.voice, 7);
       }},
      {"null maps become empty, null scalars keep defaults",
       std::string(
           R"({"gen25":true,"tuned":null,"auto_approve":null,"vision":null,"adapters":null})"),
       false,
       [](const Settings& s) {
         EXPECT_TRUE(s.tuned.empty());
         EXPECT_TRUE(s.auto_approve.empty());
         EXPECT_TRUE(s.vision);
         EXPECT_FALSE(s.adapters.has_value());
       }},
      {"values of every kind are read",
       std::string(R"({"gen25":true,"setup_done":true,"context_size":32768,"adapters":["a.gguf"],)"
                   R"("cloud_keys":{"groq":"k"},"disabled_mcp":{"fs":true},"trust_mode":true,)"
                   R"("tuned":{"v2|x":{"best":{"name":"Fast"}}}} trailing)"),
       false,
       [](const Settings& s) {
         EXPECT_TRUE(s.setup_done);
         EXPECT_EQ(s.context_size, 32768);
         ASSERT_TRUE(s.adapters.has_value());
         EXPECT_EQ(*s.adapters, std::vector<std::string>{"a.gguf"});
         EXPECT_EQ(s.cloud_keys.at("groq"), "k");
         EXPECT_TRUE(s.disabled_mcp.at("fs"));
         EXPECT_TRUE(s.trust_mode);
         EXPECT_EQ(toJSON(s.tuned.at("v2|x")), R"({"best":{"name":"Fast"}})");
       }},
      {"a file holding null: defaults plus the migration", std::string("null"), true,
       [](const Settings& s) { EXPECT_EQ(s.edition, "tavrin"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    initSettings();
    std::error_code ec;
    fs::remove(settingsPath(), ec);
    if (c.file) spit(settingsPath(), *c.file);
    loadSettings();
    Settings s = getSettings();
    c.check(s);
    auto after = slurpIfPresent(settingsPath());
    if (c.rewritten) {
      EXPECT_EQ(after, encodeSettings(s));
      auto perms = fs::status(settingsPath()).permissions() & fs::perms::all;
      EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      EXPECT_EQ(after, c.file);  // untouched (or still absent)
    }
  }
}

TEST_F(SettingsTest, OnlyModelIDFileIsRewrittenInFullFormat) {
  spit(settingsPath(), R"({"model_id":"mini"})");
  loadSettings();
  EXPECT_EQ(slurpIfPresent(settingsPath()), defaultFile(ws(), "tavrin", "mini"));
}

TEST_F(SettingsTest, FileThatDoesNotDecodeIsKeptBeforeTheNextUpdateReplacesIt) {
  for (std::string broken :
       {std::string("[1,2,3]"), std::string(R"({"setup_done":true,"cloud_k)")}) {
    SCOPED_TRACE(broken);
    for (const auto& e : fs::directory_iterator(home_.dir())) fs::remove_all(e.path());
    initSettings();
    spit(settingsPath(), broken);
    loadSettings();
    EXPECT_EQ(slurpIfPresent(settingsPath()), broken);  // untouched until a save
    updateSettings([](Settings& s) { s.user_name = "Ada"; });
    updateSettings([](Settings& s) { s.theme = "light"; });
    Settings want = defaultSettings();
    want.user_name = "Ada";
    want.theme = "light";
    EXPECT_EQ(slurpIfPresent(settingsPath()), encodeSettings(want));
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(home_.dir())) {
      if (e.path().filename().string().starts_with("settings.json.broken-")) {
        copies.push_back(*slurpIfPresent(e.path().string()));
      }
    }
    EXPECT_EQ(copies, std::vector<std::string>{broken});
  }
}

TEST_F(SettingsTest, GetSettingsIsADeepCopy) {
  updateSettings([](Settings& s) {
    s.auto_approve["write:x"] = true;
    s.cloud_keys["groq"] = "k";
    s.adapters = std::vector<std::string>{"a"};
  });
  Settings copy = getSettings();
  copy.auto_approve["exec:y"] = true;
  copy.cloud_keys.clear();
  copy.adapters->push_back("b");
  copy.tuned["k"] = Json::object();
  Settings again = getSettings();
  EXPECT_EQ(again.auto_approve.size(), 1u);
  EXPECT_EQ(again.cloud_keys.size(), 1u);
  EXPECT_EQ(again.adapters->size(), 1u);
  EXPECT_TRUE(again.tuned.empty());
}

// The first save is held back until a later one has been written; it must not land last.
TEST_F(SettingsTest, ConcurrentUpdatesReachTheFileInOrder) {
  std::promise<void> entered, overtaken;
  std::shared_future<void> release = overtaken.get_future().share();
  std::atomic<int> saves{0};
  setSettingsWriteHookForTest([&] {
    if (saves.fetch_add(1) != 0) return;
    entered.set_value();
    release.wait();
  });
  std::thread first([] { updateSettings([](Settings& s) { s.user_name = "first"; }); });
  entered.get_future().wait();
  updateSettings([](Settings& s) { s.theme = "light"; });
  EXPECT_EQ(slurpIfPresent(settingsPath()), encodeSettings(getSettings()));
  overtaken.set_value();
  first.join();
  setSettingsWriteHookForTest(nullptr);
  EXPECT_EQ(getSettings().user_name, "first");
  EXPECT_EQ(getSettings().theme, "light");
  EXPECT_EQ(slurpIfPresent(settingsPath()), encodeSettings(getSettings()));
  // And no temporary file was left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(home_.dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A hand-edited file with one wrongly typed value: the keys and markers beside it survive the
// first save.
TEST_F(SettingsTest, OneWronglyTypedValueLosesNothingElse) {
  spit(settingsPath(), R"({"setup_done":true,"voice":"3","cloud_keys":{"groq":"k"}})");
  loadSettings();
  updateSettings([](Settings& s) { s.user_name = "Ada"; });
  Settings s = getSettings();
  EXPECT_TRUE(s.setup_done);
  EXPECT_EQ(s.voice, 3);
  EXPECT_EQ(s.cloud_keys, (std::map<std::string, std::string>{{"groq", "k"}}));
  EXPECT_EQ(slurpIfPresent(settingsPath()), encodeSettings(s));
}

// Tests run as root, where permissions do not stop reads: the failure is injected instead.
TEST_F(SettingsTest, UnreadableFileIsNeverWrittenOver) {
  const std::string kept =
      R"({"gen25":true,"setup_done":true,"cloud_token":"secret","tuned":{"k":{}}})";
  for (int err : {EIO, EACCES, EMFILE}) {
    SCOPED_TRACE(err);
    initSettings();
    spit(settingsPath(), kept);
    {
      FileFaultForTest fault(FileStep::kRead, settingsPath(), err);
      loadSettings();
    }
    EXPECT_FALSE(getSettings().setup_done);  // the defaults are served
    auto s = saveSettings([](Settings& x) { x.theme = "light"; });
    ASSERT_FALSE(s.has_value());  // not saved, and said so
    EXPECT_EQ(updateSettings([](Settings& x) { x.theme = "light"; }).theme, "dark");
    EXPECT_EQ(getSettings().theme, "dark");
    EXPECT_EQ(slurpIfPresent(settingsPath()), kept);
  }
  // A later run that can read it loads it whole.
  initSettings();
  loadSettings();
  EXPECT_TRUE(getSettings().setup_done);
  EXPECT_EQ(getSettings().cloud_token, "secret");
}

// A full disk or a failing sync: the update fails with the reason, and neither the record nor
// the file takes the change, so what the program shows is what a restart brings back.
TEST_F(SettingsTest, FailedSaveChangesNeitherTheRecordNorTheFile) {
  struct Case {
    const char* name;
    WriteStep step;
    int err;
    const char* says;
  } cases[] = {
      {"write, disk full", WriteStep::kWrite, ENOSPC, "no space left on device"},
      {"fsync, disk full", WriteStep::kSync, ENOSPC, "no space left on device"},
      {"fsync, I/O error", WriteStep::kSync, EIO, "input/output error"},
  };
  ASSERT_TRUE(saveSettings([](Settings& s) { s.user_name = "Ada"; }));
  const std::optional<std::string> saved = slurpIfPresent(settingsPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      WriteFaultForTest fault(c.step, settingsPath(), c.err);
      auto r = saveSettings([](Settings& s) { s.user_name = "Bob"; });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "saving settings: writing " + settingsPath() + ": " + c.says);
    }
    EXPECT_EQ(getSettings().user_name, "Ada");
    EXPECT_EQ(slurpIfPresent(settingsPath()), saved);
    initSettings();
    loadSettings();
    EXPECT_EQ(getSettings().user_name, "Ada");
  }
}

// Whatever stands where settings.json should be is never opened in a way that blocks, never read
// past the limit, and never written over (nor what a link points to): the defaults are served and
// each save says why it did not happen.
TEST_F(SettingsTest, StrangeFileIsLeftAloneAndNoSaveClaimsSuccess) {
  const std::string outside = home_.root().string() + "/outside.json";
  const std::string text = R"({"gen25":true,"setup_done":true,"user_name":"outside"})";
  for (StrangeFile kind : allStrangeFiles()) {
    SCOPED_TRACE(strangeName(kind));
    initSettings();
    ASSERT_TRUE(plantStrangeFile(kind, settingsPath(), outside, text, 4 << 20));
    loadSettings();  // a FIFO would block here for good
    EXPECT_FALSE(getSettings().setup_done);
    EXPECT_EQ(getSettings().user_name, "");
    auto r = saveSettings([](Settings& s) { s.user_name = "Ada"; });
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(getSettings().user_name, "");
    EXPECT_TRUE(strangeFileUntouched(kind, settingsPath(), outside, text, 4 << 20));
  }
}

// A settings file that is a symbolic link (as dotfile managers make), to a file or dangling, is
// never written through: every save says so by name, the warning for the page says the same, and
// the link and its target stay as they were.
TEST_F(SettingsTest, ALinkedFileIsNamedAndNeverWrittenThrough) {
  const std::string text = R"({"gen25":true,"setup_done":true})";
  const std::string real = home_.root().string() + "/dotfiles-settings.json";
  const std::string linked =
      "settings.json is a symbolic link; Tavrin does not write through links";
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    fs::remove(real);
    if (!dangling) spit(real, text);
    fs::remove(settingsPath());
    fs::create_symlink(real, settingsPath());
    initSettings();
    loadSettings();
    EXPECT_EQ(settingsWarning(), linked);
    auto r = saveSettings([](Settings& s) { s.user_name = "Ada"; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), linked);
    EXPECT_EQ(getSettings().user_name, "");
    EXPECT_TRUE(fs::is_symlink(settingsPath()));
    EXPECT_EQ(slurpIfPresent(real), dangling ? std::nullopt : std::optional<std::string>(text));
  }
  fs::remove(settingsPath());
  initSettings();
  loadSettings();
  EXPECT_EQ(settingsWarning(), "");
  EXPECT_TRUE(saveSettings([](Settings& s) { s.user_name = "Ada"; }).has_value());
}

TEST(SettingsDataDir, HomeFallbackWithoutOverrides) {
  TempHome home;
  ::unsetenv("TAVRIN_HOME");
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(dataDir(), home.dir() + "/.local/share/tavrin");
  EXPECT_EQ(defaultSettings().workspace, home.dir() + "/Documents/Tavrin Workspace");
}

}  // namespace
}  // namespace tavrin
