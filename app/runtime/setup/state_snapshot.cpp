/*
 * Gathers what the page needs to know into one JSON object, asking the runtime's sources one after
 * another. The hardware and the settings are read once at the start, and the recommendation, the
 * tuning lookup, the variant choice and the page's settings are worked out from those same copies.
 */
#include "runtime/setup/state_snapshot.h"

#include <filesystem>

#include "base/process_state.h"
#include "runtime/catalog/catalog.h"
#include "runtime/catalog/editions.h"
#include "runtime/catalog/model_files.h"
#include "runtime/cloud/providers.h"
#include "runtime/engine/auto_tune.h"
#include "runtime/engine/engine.h"
#include "runtime/hardware/hardware.h"
#include "runtime/install/variants.h"
#include "runtime/runtime_hooks.h"
#include "runtime/setup_progress.h"
#include "runtime/upgrade/brain_upgrade.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "store/settings_page.h"
#include "store/settings_save.h"
#include "tools/docs/knowledge.h"
#include "tools/mcp/mcp_manager.h"

namespace tavrin {
namespace {

// The assistant generation shown in the window title.
constexpr std::string_view kGeneration = "2.5";

}  // namespace

Json stateSnapshot() {
  const Hardware hw = detectHardware(false);
  const Recommendation rec = recommend(hw);
  const Settings s = getSettings();
  Json tune = nullptr;
  if (const ModelSpec* row = modelByID(s.model_id)) {
    // The key joins model and hardware, so a result stored under another machine's key is not
    // found and tune stays null, as it does for a model id outside the catalog.
    if (auto it = s.tuned.find(tuneKey(*row, hw)); it != s.tuned.end()) tune = it->second;
  }
  Json o = Json::object();
  o["adapters"] = listAdapters();
  o["brain_upgrade"] = brainUpgradeSnapshot();
  o["catalog"] = modelCatalog();
  o["cloud"] = mapToJSON(cloudStatus());
  o["cloud_providers"] = Json(cloudProviders());
  std::error_code ec;
  const auto dir = std::filesystem::absolute(dataDir(), ec);
  // A path that cannot be made absolute is given as dataDir() returns it; the error code keeps the
  // call from throwing.
  o["data_dir"] = ec ? dataDir() : dir.string();
  o["downloaded"] = listDownloaded();
  o["editions"] = editionTable();
  o["engine"] = chatEngine().snapshot();
  o["fits"] = rec.fits;
  o["generation"] = kGeneration;
  o["hardware"] = hw;
  o["knowledge"] = knowledgeMeta();
  o["mcp"] = mcpManager().snapshot();
  o["os"] = "linux";
  o["recommended"] = rec.id;
  o["settings"] = pageSettingsJSON(s);
  // Only while changes are not saved, so the page can say so.
  if (std::string warning = settingsWarning(); !warning.empty()) {
    o["settings_warning"] = std::move(warning);
  }
  o["setup"] = setupSnapshot();
  o["tune"] = std::move(tune);
  o["tuning"] = tuningActive();
  // The hook may be unset; then there are no turns to list.
  const auto running = runtimeHooks().runningTurns;
  Json turns = running ? running() : Json::array();
  // Anything but a list from the hook becomes an empty list, so the page can loop over it without
  // a check.
  o["turns"] = turns.is_array() ? std::move(turns) : Json::array();
  o["variant_auto"] = pickVariant(hw);
  o["version"] = appVersion();
  return o;
}

}  // namespace tavrin
