// The missions' stored files as a broken or hostile file on disk gives them, and the owner's words
// the money gate reads: a mission file, the ledger, a money sentence. The first byte picks which;
// the rest is the content. What must hold: nothing crashes; a mission that loads writes out to a
// record that loads again the same, and one that does not load is never written over; an entry
// added to any ledger file is there afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "missions/books/ledger.h"
#include "missions/mission.h"
#include "store/data_dir.h"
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

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void missionFile(std::string_view bytes) {
  const std::string path = tavrin::missionPath("m1");
  put(path, bytes);
  (void)tavrin::listMissions();
  auto m = tavrin::loadMission("m1");
  auto updated = tavrin::updateMission("m1", [](tavrin::Mission& x) { x.cycle += 1; });
  if (!m) {
    require(!updated.has_value(), "a mission that does not load was updated");
    require(get(path) == bytes, "a mission that does not load was written over");
    return;
  }
  require(m->id == "m1", "a mission loaded under another id");
  require(updated.has_value(), "a mission that loads could not be updated");
  const std::string once = tavrin::toJSON(tavrin::missionToJSON(*updated));
  auto again = tavrin::missionFromJSON(*tavrin::parseJSON(once));
  require(again.has_value(), "a saved mission does not decode");
  require(tavrin::toJSON(tavrin::missionToJSON(*again)) == once,
          "a mission changes when written again");
}

void ledgerFile(std::string_view bytes) {
  put(tavrin::pathIn({"ledger.json"}), bytes);
  (void)tavrin::loadLedger();
  (void)tavrin::ledgerSummary();
  auto added = tavrin::addLedger({.amount = -2.5, .category = "fees", .note = "fuzz"});
  require(added.has_value(), "an entry could not be added to a regular ledger file");
  bool found = false;
  for (const auto& e : tavrin::loadLedger()) found = found || e.id == added->id;
  require(found, "the entry added is not in the ledger");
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
      missionFile(in.rest());
      break;
    case 1:
      ledgerFile(in.rest());
      break;
    default:
      (void)tavrin::ownerSaidMoneyMoved(in.rest());
      break;
  }
  return 0;
}
