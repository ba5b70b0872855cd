/*
 * Builds the fixed table of editions from texts compiled into the program, and works out which
 * LoRA adapter files belong to each. Lookups by id fall back to the first row, so callers get a
 * usable edition for any input. Adapter paths are read from disk and settings on each call;
 * allAdapters joins them into the list whose positions serve as adapter ids. loraFor then compares
 * an edition's current files with the list the server was started with, so that list must be kept
 * from the start and not computed again.
 */
#include "runtime/catalog/editions.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "http/embedded_files.h"
#include "store/data_dir.h"
#include "store/settings.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The edition texts: assets/editions/<name>.md, compiled into the program. The files end in one
// newline, which is not part of the text.
std::string editionAsset(std::string_view name) {
  const EmbeddedFile* f = findEmbedded("assets/editions/" + std::string(name) + ".md");
  // A missing text gives an empty string and the table is still built; the prompt then just lacks
  // that part.
  if (f == nullptr) return "";
  std::string text(f->data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Puts `name` in place of each "%s". The search resumes behind the inserted name, so a name that
// itself contained "%s" would not be replaced again without end.
std::string fillName(std::string text, std::string_view name) {
  for (size_t at = text.find("%s"); at != std::string::npos;
       at = text.find("%s", at + name.size())) {
    text.replace(at, 2, name);
  }
  return text;
}

// Adds the blank line even when one side is empty, which is why editionAsset strips the newlines
// at the end of a text.
std::string join(const std::string& a, const std::string& b) { return a + "\n\n" + b; }

// Row order matters: the first row is the fallback of both lookups, and allAdapters numbers files
// in row order. Full prompts of the business rows use the "business" text, lean ones the "ceo"
// text, each filled with the name of its generation.
std::vector<Edition> buildTable() {
  const std::string full = editionAsset("intro-full");
  const std::string shortIntro = editionAsset("intro-short");
  const std::string speed = editionAsset("speed");
  const std::string business25 = fillName(editionAsset("business"), "Tavrin 2.5 Business");
  const std::string ceo25 = fillName(editionAsset("ceo"), "Tavrin 2.5 Business");
  const std::string business11 = fillName(editionAsset("business"), "Tavrin 1.1 Business");
  const std::string ceo11 = fillName(editionAsset("ceo"), "Tavrin 1.1 Business");

  // fast, gen and legacy convert to one another silently, so arguments in the wrong order still
  // compile. Prompts, badge and flagship are set through t.back() afterwards, before the next row
  // is pushed.
  auto row = [](std::string id, std::string name, std::string tagline, std::string mode,
                std::string adapters, bool fast, int gen, bool legacy) {
    Edition e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.tagline = std::move(tagline);
    e.mode = std::move(mode);
    e.adapters = std::move(adapters);
    e.fast = fast;
    e.gen = gen;
    e.legacy = legacy;
    return e;
  };
  std::vector<Edition> t;
  t.push_back(row("tavrin", "Tavrin 2.5",
                  "Our best model: thinks when it matters, plans, builds and checks its own work.",
                  "auto", "", false, 2, false));
  t.back().badge = "Best";
  t.back().flagship = true;
  t.back().prompt = full;
  t.back().leanPrompt = shortIntro;

  t.push_back(
      row("business", "Tavrin 2.5 Business",
          "Your AI CEO: launches and runs any business 24/7 on Zivudirad — you're the owner.",
          "auto", "business", false, 2, false));
  t.back().prompt = join(full, business25);
  t.back().leanPrompt = join(shortIntro, ceo25);

  t.push_back(row("speed", "Tavrin 2.5 Speed",
                  "Instant answers — no thinking pause, short and sharp.", "fast", "", true, 2,
                  false));
  t.back().prompt = join(shortIntro, speed);
  t.back().leanPrompt = join(shortIntro, speed);

  t.push_back(row("business-speed", "Tavrin 2.5 Business Speed",
                  "The AI CEO, tuned for instant replies.", "fast", "business", true, 2, false));
  t.back().prompt = join(business25, speed);
  t.back().leanPrompt = join(ceo25, speed);

  // No prompt is set, so editionPrompt returns an empty text for this row, lean or full.
  t.push_back(row("tavrin-1.1", "Tavrin 1.1", "Previous generation: everyday assistant.", "think",
                  "", false, 1, true));

  t.push_back(row("business-1.1", "Tavrin 1.1 Business", "Previous generation business operator.",
                  "think", "business", false, 1, true));
  t.back().prompt = business11;
  t.back().leanPrompt = ceo11;

  t.push_back(row("speed-1.1", "Tavrin 1.1 Speed", "Previous generation, instant replies.", "fast",
                  "", true, 1, true));
  // leanPrompt stays empty, so editionPrompt falls back to this text for lean requests too.
  t.back().prompt = speed;

  t.push_back(row("business-speed-1.1", "Tavrin 1.1 Business Speed",
                  "Previous generation business operator, instant replies.", "fast", "business",
                  true, 1, true));
  t.back().prompt = join(business11, speed);
  t.back().leanPrompt = join(ceo11, speed);
  return t;
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  // With the error_code overload a missing or unreadable path gives false instead of an exception.
  // Symbolic links are followed, so a link to a regular file counts.
  return fs::is_regular_file(p, ec);
}

}  // namespace

void to_json(Json& j, const Edition& e) {
  j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["tagline"] = e.tagline;
  j["mode"] = e.mode;
  j["fast"] = e.fast;
  j["gen"] = e.gen;
  j["legacy"] = e.legacy;
  if (!e.badge.empty()) j["badge"] = e.badge;
  if (e.flagship) j["flagship"] = true;
}

const std::vector<Edition>& editionTable() {
  // A local static is built once, on the first call; concurrent first callers wait for it.
  // References to its rows stay valid until the program ends.
  static const std::vector<Edition> table = buildTable();
  return table;
}

std::string normalizeEdition(std::string_view id) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!id.empty() && isSpace(id.front())) id.remove_prefix(1);
  while (!id.empty() && isSpace(id.back())) id.remove_suffix(1);
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& e : editionTable()) {
    if (e.id == lower) return lower;
  }
  return editionTable().front().id;
}

const Edition& findEdition(std::string_view id) {
  for (const auto& e : editionTable()) {
    if (e.id == id) return e;
  }
  return editionTable().front();
}

const std::string& editionPrompt(const Edition& e, bool lean) {
  // The reference belongs to `e`, so `e` has to outlive it.
  return lean && !e.leanPrompt.empty() ? e.leanPrompt : e.prompt;
}

std::vector<std::string> editionAdapters(const Edition& e) {
  std::vector<std::string> out;
  const fs::path root = pathIn({"adapters"});
  if (!e.adapters.empty()) {
    std::error_code ec;
    fs::directory_iterator it(root / e.adapters, ec);
    // A missing folder is a normal case and ends here with an empty list.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      // As a shell glob "*.gguf" would: hidden files do not count.
      if (name.starts_with('.') || !name.ends_with(".gguf")) continue;
      if (isRegularFile(it->path())) out.push_back(it->path().string());
    }
    // Directory iteration has no defined order. Sorting keeps the order stable, and with it the
    // ids that allAdapters gives out.
    std::sort(out.begin(), out.end());
    return out;
  }
  const auto names = getSettings().adapters;
  if (!names) return out;
  for (const auto& n : *names) {
    // Only the base name counts, so a setting can never point outside adapters/.
    fs::path base = fs::path(n).filename();
    // A name ending in a slash has an empty file name, and joining that or a dot entry would name
    // a directory instead of a file.
    if (base.empty() || base == "." || base == "..") continue;
    fs::path p = root / base;
    if (isRegularFile(p)) out.push_back(p.string());
  }
  return out;
}

std::vector<std::string> allAdapters() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : editionTable()) {
    for (auto& p : editionAdapters(e)) {
      // insert stores a copy first, so moving `p` afterwards is fine. Editions without a folder
      // yield the same user files, and the set keeps the first of each.
      if (seen.insert(p).second) out.push_back(std::move(p));
    }
  }
  return out;
}

std::optional<Json> loraFor(const Edition& e, const std::vector<std::string>& loaded) {
  if (loaded.empty()) return std::nullopt;
  const auto mine = editionAdapters(e);
  Json list = Json::array();
  for (size_t i = 0; i < loaded.size(); ++i) {
    // Paths are compared as plain strings, so `loaded` must come from allAdapters. The id is the
    // position in `loaded`; a file that is not in that list gets no entry, and a loaded one that
    // is not the edition's is sent with scale 0.0.
    bool on = std::find(mine.begin(), mine.end(), loaded[i]) != mine.end();
    list.push_back(Json{{"id", i}, {"scale", on ? 1.0 : 0.0}});
  }
  return list;
}

}  // namespace tavrin
