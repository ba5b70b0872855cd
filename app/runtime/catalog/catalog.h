// The catalog of local models ("brains"), how well each fits this PC, the recommended one, and the
// sampling settings sent with chat requests to the local model server.
// modelCatalog is constant; assess, recommend and samplingFor are pure. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

// One catalog row.
struct ModelSpec {
  std::string id;       // stable identifier, stored as the setting model_id
  std::string name;     // display name
  std::string base;     // the open model it is built on
  std::string tagline;  // one line for the user
  std::string repo;     // model hub repository, "owner/name"
  std::string file;     // model file in the repository and under models/ locally
  int64_t size = 0;     // exact model file size in bytes
  std::string mmproj;   // vision projector file; empty without vision
  int64_t mmproj_size = 0;
  bool moe = false;         // mixture of experts: stays usable partly in system memory
  bool effort = false;      // takes a reasoning effort instead of a thinking budget
  double need_vram_gb = 0;  // GiB of dedicated graphics memory for the whole model
  int rank = 0;             // higher is stronger; 25 or less is a small model
  std::string family;       // sampling family ("minicpm5") or empty
  bool full_attn = false;   // every layer keeps a full key/value cache
  int min_build = 0;        // oldest llama.cpp build number that runs it; 0 for any
};

// JSON with the member names above; family, full_attn and min_build are left out when empty,
// false or 0.
void to_json(Json& j, const ModelSpec& m);

// Whether models/<file> exists in the data directory with exactly the catalog size, or with the
// length the record of its verified download holds (models/<file>.json; the hub's size wins).
bool modelDownloaded(const ModelSpec& model);

// The eight rows, strongest first (the recommendation order).
const std::vector<ModelSpec>& modelCatalog();

// The row with `id`, or null. The pointer stays valid for the life of the program.
const ModelSpec* modelByID(std::string_view id);

// The judgement of one row on one PC.
struct Fit {
  std::string id;
  bool fits = false;
  std::string speed;  // "fast", "good", "slow" or "too-big"
  std::string where;  // "all on your GPU", "GPU + system RAM", "CPU + system RAM",
                      // "split between GPU and RAM", "tight on memory" or "won't fit"
  std::string note;   // explanation for the user, often empty
  bool recommended = false;
  std::string total_gb;  // download size in GiB, one decimal, vision file included
};

// JSON with the keys id, fits, speed, where, note, recommended, total_gb.
void to_json(Json& j, const Fit& f);

// How `m` fits on `hw`, judged against its dedicated GPU (bestGPU) and total memory.
Fit assess(const ModelSpec& m, const Hardware& hw);

struct Recommendation {
  std::string id;         // the recommended row
  std::vector<Fit> fits;  // every row in catalog order; the recommended one marked
};

// The recommended row for `hw` and the fit of every row.
Recommendation recommend(const Hardware& hw);

// The sampling members (temperature, top_p, top_k, min_p, presence_penalty) to add to a chat
// completion request for `row` (null when the selected model is not in the catalog) in chat mode
// `mode`. A JSON object with its keys in sorted order; top_k is an integer.
Json samplingFor(const ModelSpec* row, std::string_view mode);

}  // namespace tavrin
