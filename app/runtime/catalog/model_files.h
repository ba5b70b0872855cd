// The model files in the data directory as the setup, the state and the model routes see them:
// which catalog models are downloaded, which adapter files exist, where a model file is fetched
// from, and removing a model that is not in use.
// Thread-safe: each call looks at the disk afresh and keeps no state.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "runtime/catalog/catalog.h"

namespace tavrin {

// The model file: TAVRIN_MODEL_PATH when set (for every row), else models/<file> in the data
// directory.
std::string modelPath(const ModelSpec& model);

// The vision file: TAVRIN_MMPROJ_PATH when set, else ownMmprojPath.
std::string mmprojPath(const ModelSpec& model);

// The vision file in the data directory: models/<file without ".gguf">.mmproj.gguf.
std::string ownMmprojPath(const ModelSpec& model);

// The ids of the catalog rows, in catalog order, whose models/<file> is complete (modelDownloaded).
std::vector<std::string> listDownloaded();

// The names of the files adapters/*.gguf, in name order; none when the folder cannot be read.
std::vector<std::string> listAdapters();

// Where `file` of `model` is downloaded from: with TAVRIN_HF_BASE set, that base, "/" and the file
// name; else the model hub's "<hub>/<repo>/resolve/main/<file>?download=true".
std::string modelFileURL(const ModelSpec& model, const std::string& file);

// Removes a catalog model other than the selected one (setting model_id): models/<file>, its
// ".json" record and ".part" and ".part.json" download files, and its vision file (and record) in
// the data directory, ignoring
// failures. A vision file given through TAVRIN_MMPROJ_PATH is never removed (other models may use
// it). Errors: kInvalidArgument "can't delete the active brain" for the selected model and for an
// id that is not in the catalog; nothing is removed then.
[[nodiscard]] Result<void> deleteModel(const std::string& id);

}  // namespace tavrin
