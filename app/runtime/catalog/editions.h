// Editions: the eight personas of the assistant (four current, four legacy), with their system
// prompt texts and LoRA adapters, and the choice of adapters per request.
//  - editionTable: the fixed rows, built on first use from the texts in assets/editions/.
//  - normalizeEdition / findEdition: lookups of ids from outside and from stored chats.
//  - editionAdapters / allAdapters / loraFor: the adapter files under adapters/ in the data
//    directory; looked up anew on every call (nothing cached), settings read through a copy.
// Thread-safe: the table never changes after it is built; the adapter functions share no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrin {

struct Edition {
  std::string id;  // lower-case, stored in settings and chats
  std::string name;
  std::string tagline;
  std::string mode;        // "auto", "fast" or "think", as shown to clients
  std::string prompt;      // edition text of the full system prompt (not serialised)
  std::string adapters;    // folder under adapters/ owning this edition's LoRA files; empty: the
                           // user's adapters from the settings (not serialised)
  std::string leanPrompt;  // edition text of the lean prompt; empty: `prompt` (not serialised)
  bool fast = false;       // always answers without thinking, with the lean prompt and tools
  int gen = 2;             // behaviour generation: 2 current, 1 previous
  bool legacy = false;     // listed only under "Previous models"
  std::string badge;       // small label after the name; may be empty
  bool flagship = false;
};

// {id, name, tagline, mode, fast, gen, legacy, badge (left out when empty), flagship (left out when
// false)}: the form sent to the page.
void to_json(Json& j, const Edition& e);

// The eight rows in display order; the first ("tavrin") is the default edition.
const std::vector<Edition>& editionTable();

// `id` trimmed and lower-cased when that names a row, else "tavrin". For ids from outside.
std::string normalizeEdition(std::string_view id);

// The row whose id equals `id` exactly, else the first row. For ids already stored in chats.
const Edition& findEdition(std::string_view id);

// The edition text of the lean (`lean` true) or full system prompt: the lean text falls back to
// the full one when empty.
const std::string& editionPrompt(const Edition& e, bool lean);

// The adapter files of one edition, as full paths. With a folder: every regular *.gguf file in
// adapters/<folder>/, by name (a missing or unreadable folder gives none). Without: for each name
// in the settings' `adapters`, in that order, adapters/<base name> when it is a regular file.
std::vector<std::string> editionAdapters(const Edition& e);

// The union of editionAdapters over the table in row order, each path once, in order of first
// appearance. The model server loads these at start; a path's index is its adapter id.
std::vector<std::string> allAdapters();

// The request member "lora" for one chat request: one {"id": i, "scale": 1.0 or 0.0} per entry of
// `loaded` (the list the model server was started with), 1.0 when the path belongs to the edition.
// nullopt when `loaded` is empty (the request then carries no "lora").
std::optional<Json> loraFor(const Edition& e, const std::vector<std::string>& loaded);

}  // namespace tavrin
