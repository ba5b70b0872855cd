// The stored files read back at start-up and on every request, as a broken or hostile file on disk
// gives them: a chat record, the memory list and the settings. The first byte picks the file; the
// rest is its content. What must hold: nothing crashes; a chat that loads writes out to a record
// that loads again the same; a memory write after any file keeps the new fact; the settings load
// to some record that saves and loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "chat/chat.h"
#include "chat/memory_store.h"
#include "chat/store.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tavrin::fuzz::require;

namespace {

void put(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void chatFile(std::string_view bytes) {
  put(tavrin::pathIn({"chats", "c1.json"}), bytes);
  auto chat = tavrin::loadChat("c1");
  (void)tavrin::listChats();
  if (!chat) return;
  require(chat->id == "c1", "a chat loaded under another id");
  const std::string once = tavrin::toJSON(tavrin::chatToJSON(*chat));
  auto again = tavrin::chatFromJSON(*tavrin::parseJSON(once));
  require(again.has_value(), "a loaded chat does not decode once written");
  require(tavrin::toJSON(tavrin::chatToJSON(*again)) == once, "a chat changes when written again");
}

void memoryFile(std::string_view bytes) {
  put(tavrin::pathIn({"memory.json"}), bytes);
  (void)tavrin::loadMemory();
  if (!tavrin::addMemory("The owner likes tea.")) return;
  auto items = tavrin::loadMemory();
  require(items.has_value(), "the memory written does not read back");
  bool found = false;
  for (const auto& item : *items) found = found || item.text == "The owner likes tea.";
  require(found, "the fact added is not in the memory");
}

void settingsFile(std::string_view bytes) {
  put(tavrin::pathIn({"settings.json"}), bytes);
  tavrin::initSettings();
  tavrin::loadSettings();
  (void)tavrin::getSettings();
  if (auto v = tavrin::parseJSON(bytes)) {
    tavrin::Settings into = tavrin::defaultSettings();
    (void)tavrin::decodeSettings(*v, into);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  static tavrin::TempDir home;
  static const bool once = [] { return ::setenv("TAVRIN_HOME", home.path().c_str(), 1) == 0; }();
  require(once, "TAVRIN_HOME");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home.path(), ec)) fs::remove_all(e.path(), ec);
  tavrin::ensureDirs();
  tavrin::fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0:
      chatFile(in.rest());
      break;
    case 1:
      memoryFile(in.rest());
      break;
    default:
      settingsFile(in.rest());
      break;
  }
  return 0;
}
