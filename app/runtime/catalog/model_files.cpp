/*
 * Turns catalog rows into local paths and download addresses, reports which models and adapters
 * are on disk, and removes a model's files. The path getters ask an environment switch first and
 * fall back to the data directory, while listing and deleting work on the data directory. The own
 * vision file's name is derived from the model file's name, so fetching, looking up and deleting
 * agree on it only as long as they all go through ownMmprojPath.
 */
#include "runtime/catalog/model_files.h"

#include <algorithm>
#include <filesystem>

#include "base/env_switches.h"
#include "base/unicode_text.h"
#include "fetch/download_record.h"
#include "net/http_client.h"
#include "net/service_url.h"
#include "platform/dir_files.h"
#include "store/data_dir.h"
#include "store/settings.h"

namespace tavrin {

std::string modelPath(const ModelSpec& model) {
  if (std::string p = envSwitchText(EnvSwitch::kModelPath); !p.empty()) return p;
  return pathIn({"models", model.file});
}

std::string mmprojPath(const ModelSpec& model) {
  if (std::string p = envSwitchText(EnvSwitch::kMmprojPath); !p.empty()) return p;
  return ownMmprojPath(model);
}

std::string ownMmprojPath(const ModelSpec& model) {
  std::string name = model.file;
  // Five is the length of ".gguf": "a.gguf" gives "a.mmproj.gguf", and a name without that ending
  // is kept whole.
  if (name.ends_with(".gguf")) name.resize(name.size() - 5);
  return pathIn({"models", name + ".mmproj.gguf"});
}

std::vector<std::string> listDownloaded() {
  std::vector<std::string> ids;
  for (const ModelSpec& m : modelCatalog()) {
    if (modelDownloaded(m)) ids.push_back(m.id);
  }
  return ids;
}

std::vector<std::string> listAdapters() {
  std::vector<std::string> names;
  auto files = listRegularFiles(pathIn({"adapters"}));
  if (!files) return names;
  for (const DirFile& f : *files) {
    if (f.name.ends_with(".gguf")) names.push_back(f.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string modelFileURL(const ModelSpec& model, const std::string& file) {
  // A base given from outside stands for the whole hub address of the file.
  if (serviceBaseGiven("HF")) return serviceBase("HF") + "/" + file;
  return serviceBase("HF") + "/" + model.repo + "/resolve/main/" + file + "?download=true";
}

Result<void> deleteModel(const std::string& id) {
  const ModelSpec* m = modelByID(id);
  if (!m || id == getSettings().model_id) {
    return fail(Error::invalid("can't delete the active brain"));
  }
  // Built from the catalog row and not with modelPath, so a file named by the environment switch
  // is left alone.
  const std::string file = pathIn({"models", m->file});
  std::error_code ec;
  const std::string mmproj = ownMmprojPath(*m);
  for (const std::string& p : {file, downloadRecordPath(file), file + ".part", file + ".part.json",
                               mmproj, downloadRecordPath(mmproj)}) {
    // With an error_code the call does not throw, and a path that does not exist is no error, so
    // one failed removal does not stop the later ones.
    std::filesystem::remove(p, ec);
  }
  return {};
}

}  // namespace tavrin
