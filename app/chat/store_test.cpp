#include "chat/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "chat/chat_list.h"
#include "chat/secret_mask.h"
#include "chat/title.h"
#include "http/event_hub.h"
#include "store/data_dir.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ChatStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own data directory.
  TempHome home_;
  const std::string& home() const { return home_.dir(); }

  void SetUp() override { fs::create_directories(home() + "/chats"); }
  void plant(const std::string& name, const std::string& text) {
    std::ofstream(home() + "/chats/" + name, std::ios::binary) << text;
  }
  static Chat chat(std::string id, std::string title, std::string source = "") {
    Chat c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.source = std::move(source);
    return c;
  }
  static std::vector<std::string> ids(const std::vector<ChatSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }
};

TEST_F(ChatStoreTest, SaveStampsUpdatedAndLoadReadsItBack) {
  Chat c = chat("0123456789abcdef", "Hello");
  c.created = 7;
  c.messages.resize(1);
  c.messages[0].content = "hi";
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(saveChat(c).has_value());
  EXPECT_GE(c.updated, before);

  auto back = loadChat("0123456789abcdef");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->title, "Hello");
  EXPECT_EQ(back->created, 7);
  EXPECT_EQ(back->updated, c.updated);
  ASSERT_EQ(back->messages.size(), 1u);
  EXPECT_EQ(back->messages[0].content, "hi");
  EXPECT_TRUE(back->allowed.empty());

  auto file = readFile(home() + "/chats/0123456789abcdef.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, toJSONIndent(chatToJSON(c)));
  EXPECT_NE(file->back(), '\n');
}

TEST_F(ChatStoreTest, LoadFailsForMissingBrokenAndNonObjectFiles) {
  plant("broken.json", "{\"id\":\"broken\",\"title\":");
  plant("list.json", "[1,2]");
  struct Case {
    std::string id;
    ErrorCode code;
  } cases[] = {
      {"missing", ErrorCode::kNotFound},
      {"broken", ErrorCode::kInvalidArgument},
      {"list", ErrorCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = loadChat(c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
  }
}

// No id, however it is spelled, reaches a file outside the chats folder.
TEST_F(ChatStoreTest, IdsNeverNameAPathOutsideTheChatsFolder) {
  std::ofstream(home() + "/settings.json") << R"({"id":"secret","title":"settings"})";
  std::ofstream(home() + "/chats/inner.json") << R"({"id":"inner","title":"x"})";
  fs::create_directories(home() + "/chats/sub");
  std::ofstream(home() + "/chats/sub/deep.json") << R"({"id":"deep","title":"x"})";
  const std::string bad[] = {
      "../settings",
      "..",
      ".",
      "",
      "chats/inner",
      "sub/deep",
      "..\\settings",
      "sub\\deep",
      "/etc/passwd",
      std::string("inner\0x", 7),
      "%2e%2e%2fsettings",
      "inner.json",
      "in ner",
      "inner/",
      std::string(129, 'a'),
      "\xC3\xA9",
  };
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(isChatID(id));
    EXPECT_FALSE(loadChat(id).has_value());
    Chat c = chat(id, "overwritten");
    EXPECT_FALSE(saveChat(c).has_value());
    EXPECT_FALSE(updateChat(id, [](Chat& ch) { ch.title = "x"; }).has_value());
    deleteChat(id);
  }
  EXPECT_TRUE(fs::exists(home() + "/settings.json"));
  EXPECT_TRUE(fs::exists(home() + "/chats/inner.json"));
  EXPECT_TRUE(fs::exists(home() + "/chats/sub/deep.json"));
  EXPECT_EQ(*readFile(home() + "/settings.json"), R"({"id":"secret","title":"settings"})");
  EXPECT_TRUE(isChatID("0123456789abcdef"));
  EXPECT_TRUE(isChatID("a"));
  EXPECT_TRUE(isChatID("Chat_2-b"));
}

TEST_F(ChatStoreTest, ListSkipsMissionBrokenAndTruncatedFiles) {
  plant("a.json", R"({"id":"a","title":"Mission","updated":50,"source":"mission"})");
  plant("b.json", R"({"id":"b","title":"B","updated":10})");
  plant("c.json", R"({"id":"c","title":"C","updated":30,"source":"phone"})");
  plant("trunc.json", R"({"id":"trunc","title":"T","updated":99,"messages":[{"id":"m")");
  plant("garbage.json", "not json at all");
  plant("empty.json", "");
  plant("array.json", R"([{"id":"arr"}])");
  plant("notes.txt", R"({"id":"txt","updated":80})");
  plant("d.json.12.0.tmp", R"({"id":"tmp","updated":90})");
  plant("not an id.json", R"({"id":"spaced","updated":95})");
  fs::create_directories(home() + "/chats/dir.json");
  auto list = listChats();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(list[0].title, "C");
  EXPECT_EQ(list[0].updated, 30);
}

// Whatever the list shows can be opened and deleted under the id it shows, and what it leaves
// out cannot be opened either.
TEST_F(ChatStoreTest, ListAndLoadAgreeOnEveryFile) {
  auto nested = [](size_t arrays) {
    return R"({"id":"x","title":"Deep","updated":5,"extra":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string file;
    bool listed;
  } cases[] = {
      {"other", R"({"id":"someone-else","title":"Moved","updated":5})", true},
      {"noid", R"({"title":"No id","updated":5})", true},
      {"deepest", nested(kMaxJSONDepth - 1), true},
      {"toodeep", nested(kMaxJSONDepth), false},
      {"deeper", nested(200000), false},
      // Messages of the wrong shape would be lost at the next save: such a chat is broken.
      {"msgnull", R"({"id":"x","title":"T","updated":5,"messages":null})", true},
      {"msgempty", R"({"id":"x","title":"T","updated":5,"messages":[]})", true},
      {"msgobject", R"({"title":"T","updated":5,"messages":{"0":{"role":"user"}}})", false},
      {"msgtext", R"({"title":"T","updated":5,"Messages":"hi"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() + "/chats");
    fs::create_directories(home() + "/chats");
    plant(std::string(c.name) + ".json", c.file);
    auto list = listChats();
    auto loaded = loadChat(c.name);
    EXPECT_EQ(loaded.has_value(), c.listed);
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ(list[0].id, c.name);
    EXPECT_EQ(loaded->id, c.name);
    EXPECT_EQ(loaded->title, list[0].title);
    ASSERT_TRUE(updateChat(c.name, [](Chat& ch) { ch.title = "Renamed"; }).has_value());
    EXPECT_EQ(listChats()[0].title, "Renamed");
    deleteChat(c.name);
    EXPECT_TRUE(listChats().empty());
  }
}

// A chat that does not load is never written over: an update fails and leaves its bytes.
TEST_F(ChatStoreTest, ChatOfTheWrongShapeIsNeverWrittenOver) {
  for (std::string text : {R"({"title":"T","messages":{"0":{"role":"user","content":"hi"}}})",
                           R"({"title":"T","messages":"hi"})", R"(["not","a","chat"])"}) {
    SCOPED_TRACE(text);
    plant("shape.json", text);
    bool called = false;
    auto r = updateChat("shape", [&](Chat& c) {
      called = true;
      c.title = "Renamed";
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_FALSE(called);
    EXPECT_EQ(readText(home() + "/chats/shape.json"), text);
  }
}

// Whatever stands where a chat file should be: no call blocks on it or reads it whole, the list
// leaves it out, and nothing is written over it or through it.
TEST_F(ChatStoreTest, StrangeChatFileIsLeftOutAndLeftAlone) {
  const std::string path = home() + "/chats/odd.json";
  const std::string outside = home_.root().string() + "/outside.json";
  const std::string text = R"({"id":"odd","title":"Outside","updated":5,"messages":[]})";
  plant("fine.json", R"({"id":"fine","title":"Fine","updated":1})");
  for (StrangeFile kind : allStrangeFiles()) {
    SCOPED_TRACE(strangeName(kind));
    ASSERT_TRUE(plantStrangeFile(kind, path, outside, text, 256 << 20));
    auto loaded = loadChat("odd");  // a FIFO would block here for good
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().code(), ErrorCode::kNotFound);
    EXPECT_EQ(ids(listChats()), std::vector<std::string>{"fine"});
    EXPECT_FALSE(updateChat("odd", [](Chat& c) { c.title = "Renamed"; }).has_value());
    EXPECT_TRUE(strangeFileUntouched(kind, path, outside, text, 256 << 20));
  }
}

TEST_F(ChatStoreTest, ListIsEmptyWithoutChatsOrFolder) {
  EXPECT_TRUE(listChats().empty());
  fs::remove_all(home() + "/chats");
  EXPECT_TRUE(listChats().empty());
}

TEST_F(ChatStoreTest, ListIsNewestFirstAndSeesChangedFiles) {
  plant("old.json", R"({"id":"old","title":"Old","updated":100})");
  plant("new.json", R"({"id":"new","title":"New","updated":200})");
  EXPECT_EQ(ids(listChats()), (std::vector<std::string>{"new", "old"}));

  // A saved change, a rename through updateChat, a planted file and a removal all show.
  Chat c = chat("mid", "Mid");
  ASSERT_TRUE(saveChat(c).has_value());
  EXPECT_EQ(ids(listChats()), (std::vector<std::string>{"mid", "new", "old"}));
  ASSERT_TRUE(updateChat("mid", [](Chat& ch) { ch.title = "Renamed"; }).has_value());
  auto list = listChats();
  EXPECT_EQ(list[0].title, "Renamed");
  // A file rewritten in place by something else (the folder itself unchanged) shows once the
  // list looks at each file's size and time again, a moment later.
  plant("old.json", R"({"id":"old","title":"Old again","updated":300000000000})");
  EXPECT_TRUE(waitUntil([&] { return listChats()[0].id == "old"; }));
  list = listChats();
  EXPECT_EQ(list[0].id, "old");
  EXPECT_EQ(list[0].title, "Old again");
  plant("new.json", R"({"id":"new","title":"Now a mission","updated":200,"source":"mission"})");
  deleteChat("mid");
  EXPECT_EQ(ids(listChats()), (std::vector<std::string>{"old"}));
}

// Saves within one clock tick can leave a file with the same time and size; the list must still
// show the latest title.
TEST_F(ChatStoreTest, ListShowsEachQuickSameSizeRename) {
  Chat c = chat("quick", "Plans");
  ASSERT_TRUE(saveChat(c).has_value());
  for (const char* title : {"Ideas", "Tasks", "Notes", "Plans"}) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(updateChat("quick", [&](Chat& ch) { ch.title = title; }).has_value());
    auto list = listChats();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, title);
  }
}

// The encoded list is kept between requests and follows every change: the store's own writes
// per chat, and files another program adds, replaces or removes (seen from the folder's stat).
TEST_F(ChatStoreTest, EncodedListIsKeptAndFollowsEveryChange) {
  plant("ext.json", R"({"id":"ext","title":"Outside","updated":5})");
  auto encoded = [] { return encodedChatList(); };
  auto first = encoded();
  EXPECT_EQ(*first, R"([{"id":"ext","title":"Outside","updated":5}])");
  EXPECT_EQ(encoded(), first);  // unchanged: the same text, not encoded again
  EXPECT_EQ(encoded(), first);

  auto titles = [] {
    std::vector<std::string> out;
    auto j = parseJSON(*encodedChatList());
    EXPECT_TRUE(j && j->is_array());
    if (j) {
      for (const Json& e : *j) {
        out.push_back(e["id"].get<std::string>() + "=" + e["title"].get<std::string>());
      }
    }
    return out;
  };
  using Titles = std::vector<std::string>;
  const struct Step {
    const char* what;
    std::function<void()> change;
    Titles want;
  } steps[] = {
      {"save",
       [&] {
         Chat c = chat("mine", "Mine");
         ASSERT_TRUE(saveChat(c));
       },
       {"mine=Mine", "ext=Outside"}},
      {"rename",
       [&] { ASSERT_TRUE(updateChat("mine", [](Chat& c) { c.title = "Ours"; })); },
       {"mine=Ours", "ext=Outside"}},
      {"outside rename over",
       [&] {
         plant("tmp-new", R"({"id":"ext","title":"Replaced","updated":6})");
         fs::rename(home() + "/chats/tmp-new", home() + "/chats/ext.json");
       },
       {"mine=Ours", "ext=Replaced"}},
      {"outside add",
       [&] { plant("more.json", R"({"id":"more","title":"More","updated":7})"); },
       {"mine=Ours", "more=More", "ext=Replaced"}},
      {"outside remove",
       [&] { fs::remove(home() + "/chats/more.json"); },
       {"mine=Ours", "ext=Replaced"}},
      {"delete", [&] { deleteChat("mine"); }, {"ext=Replaced"}},
      {"folder gone", [&] { fs::remove_all(home() + "/chats"); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(titles(), step.want);
    EXPECT_EQ(*encodedChatList(), toJSON(chatListToJSON(listChats())));
  }
}

// A listing never waits for the chat lock: while a change runs under it, the list is still
// answered (from the files as they are), so lists never queue behind loads and saves.
TEST_F(ChatStoreTest, ListDoesNotWaitForTheChatLock) {
  plant("a.json", R"({"id":"a","title":"A","updated":1})");
  Chat b = chat("b", "B");
  ASSERT_TRUE(saveChat(b));
  std::atomic<bool> listed{false};
  std::thread lister;
  auto changed = updateChat("b", [&](Chat& c) {
    c.title = "B2";
    lister = std::thread([&] {
      (void)encodedChatList();
      (void)listChats();
      listed = true;
    });
    EXPECT_TRUE(waitUntil([&] { return listed.load(); }, std::chrono::seconds(5)));
  });
  lister.join();
  ASSERT_TRUE(changed);
  auto list = listChats();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].title, "B2");
}

TEST_F(ChatStoreTest, DeleteRemovesTheFileAndIgnoresMissingOnes) {
  Chat c = chat("gone", "G");
  ASSERT_TRUE(saveChat(c).has_value());
  deleteChat("gone");
  EXPECT_FALSE(fs::exists(home() + "/chats/gone.json"));
  deleteChat("gone");
  deleteChat("never");
  EXPECT_TRUE(listChats().empty());
}

TEST_F(ChatStoreTest, UpdateOfAMissingChatChangesNothing) {
  bool called = false;
  auto r = updateChat("nothere", [&](Chat&) { called = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::kNotFound);
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(home() + "/chats/nothere.json"));
}

// Two writers changing one chat at once: neither loses the other's change.
// Every stored change is announced to the open pages, whoever wrote it; a write that did not happen
// is not.
TEST_F(ChatStoreTest, EachSavedChangeBroadcastsChatUpdated) {
  auto events = eventHub().subscribe();
  Chat c = chat("c1", "First");
  ASSERT_TRUE(saveChat(c));
  ASSERT_TRUE(updateChat("c1", [](Chat& x) { x.title = "Second"; }));
  EXPECT_FALSE(updateChat("gone", [](Chat& x) { x.title = "never"; }));
  Chat bad = chat("../x", "Bad");
  EXPECT_FALSE(saveChat(bad));
  std::vector<std::string> got;
  while (auto ev = events->tryRecv()) got.emplace_back((*ev)->json());
  eventHub().unsubscribe(events);
  const std::string updated = R"({"data":{"id":"c1"},"kind":"chat_updated"})";
  EXPECT_EQ(got, (std::vector<std::string>{updated, updated}));
}

TEST_F(ChatStoreTest, ConcurrentUpdatesKeepEveryChange) {
  Chat c = chat("busy", "start");
  ASSERT_TRUE(saveChat(c).has_value());
  constexpr int kEach = 500;
  std::thread appender([] {
    for (int i = 0; i < kEach; ++i) {
      auto r = updateChat("busy", [i](Chat& ch) {
        Message m;
        m.id = "m" + std::to_string(i);
        m.role = "user";
        m.content = "message " + std::to_string(i);
        ch.messages.push_back(m);
      });
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  });
  std::thread renamer([] {
    for (int i = 0; i < kEach; ++i) {
      auto r = updateChat("busy", [i](Chat& ch) { ch.title = "title " + std::to_string(i); });
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  });
  appender.join();
  renamer.join();
  auto back = loadChat("busy");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->messages.size(), static_cast<size_t>(kEach));
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(back->messages[i].id, fmt::format("m{}", i));
  EXPECT_EQ(back->title, "title " + std::to_string(kEach - 1));
}

// A chat's title made from a first message that held a key kept a cut piece of the key, which the
// whole key's mask never matched: the title is made again from the masked message.
TEST_F(ChatStoreTest, AMaskedSecretLeavesNoPieceOfItInTheTitle) {
  const std::string key = "rk_live_51Hq8sAbCdEfGhIjKlMnOpQrStUvWxYz0123456789wxyz";
  const std::string mask = "rk_live_…wxyz";
  const std::string typed = "here is my key " + key + " thanks";
  struct Case {
    std::string id, title, want;
  } cases[] = {
      {"made", titleFrom(typed), titleFrom("here is my key " + mask + " thanks")},
      {"renamed", "Stripe setup", "Stripe setup"},
      {"whole", "key " + key, "key " + mask},
      {"mission", "🎯 shop: Connect Stripe", "🎯 shop: Connect Stripe"},
  };
  for (const Case& c : cases) {
    Chat ch = chat(c.id, c.title);
    ch.messages.push_back(Message{.id = "u1", .role = "user", .content = typed});
    ASSERT_TRUE(saveChat(ch));
    ASSERT_TRUE(maskSecretInChats(c.id, key, mask));
    auto back = loadChat(c.id);
    ASSERT_TRUE(back) << c.id;
    EXPECT_EQ(back->title, c.want) << c.id;
    EXPECT_EQ(back->messages[0].content, "here is my key " + mask + " thanks") << c.id;
    const std::string stored = readText(home() + "/chats/" + c.id + ".json");
    EXPECT_EQ(stored.find(key.substr(0, 12)), std::string::npos) << stored;
  }
  for (const ChatSummary& listed : listChats()) {
    EXPECT_EQ(listed.title.find(key.substr(0, 12)), std::string::npos) << listed.title;
  }
}

}  // namespace
}  // namespace tavrin
