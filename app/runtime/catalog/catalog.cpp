/*
 * Holds the fixed list of models and works out which of them suits a PC. recommend() runs assess()
 * on each row and picks the first that fits and isn't slow, so the order of the rows decides
 * between models that would both do. The list is built on first use and doesn't change afterwards.
 * The rest turns rows and verdicts into JSON, chooses sampling values for a model and tells
 * whether its file is fully downloaded.
 */
#include "runtime/catalog/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "fetch/download_record.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Below this much memory (MiB) a PC without a dedicated GPU gets the small full-attention model.
constexpr int64_t kSmallPCMB = 7168;

// The rows stand from the highest rank to the lowest, and recommend() relies on that: moving a row
// up makes it win over those below it. The sizes are exact byte counts, which modelDownloaded()
// compares with the file on disk.
std::vector<ModelSpec> buildCatalog() {
  return {
      {.id = "max",
       .name = "Tavrin Max",
       .base = "Qwen3.8-27B",
       .tagline = "Tavrin's strongest PC brain — top-tier coding, agents and vision on one "
                  "graphics card.",
       .repo = "unsloth/Qwen3.8-27B-GGUF",
       .file = "Qwen3.8-27B-UD-Q4_K_XL.gguf",
       .size = 17559178144,
       .mmproj = "mmproj-F16.gguf",
       .mmproj_size = 927607488,
       .moe = false,
       .effort = true,
       .need_vram_gb = 20.0,
       .rank = 60},
      {.id = "max-compact",
       .name = "Tavrin Max Compact",
       .base = "Qwen3.8-27B (3-bit)",
       .tagline = "Tavrin Max, made to fit a 16 GB graphics card.",
       .repo = "unsloth/Qwen3.8-27B-GGUF",
       .file = "Qwen3.8-27B-UD-Q3_K_XL.gguf",
       .size = 13146393504,
       .mmproj = "mmproj-F16.gguf",
       .mmproj_size = 927607488,
       .moe = false,
       .effort = true,
       .need_vram_gb = 15.5,
       .rank = 55},
      {.id = "swift",
       .name = "Tavrin Swift",
       .base = "Qwen3.6-35B-A3B",
       .tagline = "Huge knowledge, lightning fast — stays quick even on PCs with less graphics "
                  "memory.",
       .repo = "unsloth/Qwen3.6-35B-A3B-GGUF",
       .file = "Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf",
       .size = 22360456160,
       .mmproj = "mmproj-F16.gguf",
       .mmproj_size = 899283680,
       .moe = true,
       .effort = false,
       .need_vram_gb = 25.0,
       .rank = 45},
      {.id = "swift-compact",
       .name = "Tavrin Swift Compact",
       .base = "Qwen3.6-35B-A3B (3-bit)",
       .tagline = "Tavrin Swift, made for 24 GB machines.",
       .repo = "unsloth/Qwen3.6-35B-A3B-GGUF",
       .file = "Qwen3.6-35B-A3B-UD-Q3_K_XL.gguf",
       .size = 16845511648,
       .mmproj = "mmproj-F16.gguf",
       .mmproj_size = 899283680,
       .moe = true,
       .effort = false,
       .need_vram_gb = 19.0,
       .rank = 40},
      {.id = "core",
       .name = "Tavrin Core",
       .base = "Qwen3.5-9B",
       .tagline = "Solid all-rounder for 16 GB PCs and 8 GB graphics cards.",
       .repo = "unsloth/Qwen3.5-9B-GGUF",
       .file = "Qwen3.5-9B-UD-Q4_K_XL.gguf",
       .size = 5966095584,
       .mmproj = "mmproj-F16.gguf",
       .mmproj_size = 918166080,
       .moe = false,
       .effort = false,
       .need_vram_gb = 8.0,
       .rank = 25},
      {.id = "lite",
       .name = "Tavrin Lite",
       .base = "Qwen3.5-4B",
       .tagline = "Runs on almost anything.",
       .repo = "unsloth/Qwen3.5-4B-GGUF",
       .file = "Qwen3.5-4B-UD-Q4_K_XL.gguf",
       .size = 2912109728,
       .mmproj = "mmproj-F16.gguf",
       .mmproj_size = 672423616,
       .moe = false,
       .effort = false,
       .need_vram_gb = 4.5,
       .rank = 15},
      {.id = "spark",
       .name = "Tavrin Spark",
       .base = "MiniCPM5-2B",
       .tagline = "Much smarter than Mini at almost the same size and speed — the best brain for "
                  "PCs without a graphics card.",
       .repo = "openbmb/MiniCPM5-2B-GGUF",
       .file = "MiniCPM5-2B-Q4_K_M.gguf",
       .size = 1561318368,
       .mmproj = "",
       .mmproj_size = 0,
       .moe = false,
       .effort = false,
       .need_vram_gb = 3.0,
       .rank = 14,
       .family = "minicpm5",
       .full_attn = true,
       .min_build = 11582},
      {.id = "mini",
       .name = "Tavrin Mini",
       .base = "Qwen3.5-2B",
       .tagline = "Fastest brain — about twice the speed of Lite on CPU-only PCs, at some cost in "
                  "smarts.",
       .repo = "unsloth/Qwen3.5-2B-GGUF",
       .file = "Qwen3.5-2B-UD-Q4_K_XL.gguf",
       .size = 1339752704,
       .mmproj = "mmproj-F16.gguf",
       .mmproj_size = 668227264,
       .moe = false,
       .effort = false,
       .need_vram_gb = 3.0,
       .rank = 10},
  };
}

// The three smallest rows run, slowly, even when memory looks too short.
bool alwaysRuns(const std::string& id) { return id == "lite" || id == "spark" || id == "mini"; }

}  // namespace

void to_json(Json& j, const ModelSpec& m) {
  j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["base"] = m.base;
  j["tagline"] = m.tagline;
  j["repo"] = m.repo;
  j["file"] = m.file;
  j["size"] = m.size;
  j["mmproj"] = m.mmproj;
  j["mmproj_size"] = m.mmproj_size;
  j["moe"] = m.moe;
  j["effort"] = m.effort;
  j["need_vram_gb"] = m.need_vram_gb;
  j["rank"] = m.rank;
  // The last three fields are written just when they differ from empty, false or zero, so readers
  // must treat a missing key as that value.
  if (!m.family.empty()) j["family"] = m.family;
  if (m.full_attn) j["full_attn"] = m.full_attn;
  if (m.min_build != 0) j["min_build"] = m.min_build;
}

void to_json(Json& j, const Fit& f) {
  j = Json::object();
  j["id"] = f.id;
  j["fits"] = f.fits;
  j["speed"] = f.speed;
  j["where"] = f.where;
  j["note"] = f.note;
  j["recommended"] = f.recommended;
  j["total_gb"] = f.total_gb;
}

// The vector is built once, on the first call, and is const, so pointers and references to its
// rows stay valid while the program runs.
const std::vector<ModelSpec>& modelCatalog() {
  static const std::vector<ModelSpec> catalog = buildCatalog();
  return catalog;
}

// Returns nullptr for an unknown id, so callers must check before they use the row.
const ModelSpec* modelByID(std::string_view id) {
  for (const ModelSpec& m : modelCatalog()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Tries the cases from best to worst and returns at the first that holds: all on the GPU,
// mixture-of-experts over both memories, dense model split between them, not enough memory, and
// last the CPU alone.
Fit assess(const ModelSpec& m, const Hardware& hw) {
  const double v = vramGB(hw);
  const double r = ramGB(hw);
  // Leaves 6 GB of RAM and 1.5 GB of graphics memory for everything else. The floor of 0 keeps a
  // small PC's shortfall in one memory from being subtracted from the other.
  const double usableRAM = std::max(r - 6.0, 0.0);
  const double usableVRAM = std::max(v - 1.5, 0.0);
  // Counts the main model file alone, while total_gb also includes the mmproj file. For "core" d
  // is about 5.56 and total_gb is "6.4".
  const double d = static_cast<double>(m.size) / kGiB;

  Fit f;
  f.id = m.id;
  f.total_gb = fmt::format("{:.1f}", static_cast<double>(m.size + m.mmproj_size) / kGiB);

  // Compared with the whole graphics memory, not with usableVRAM.
  if (v >= m.need_vram_gb) {
    f.fits = true;
    f.speed = "fast";
    f.where = "all on your GPU";
    return f;
  }
  // The weights plus 1.5 GB must fit in both memories together. "core" needs about 7.06 GB, which
  // a PC with 16 GB of RAM and no graphics card meets with its 10 usable GB.
  const bool enough = usableVRAM + usableRAM >= d + 1.5;
  if (m.moe && enough) {
    f.fits = true;
    f.speed = "good";
    f.where = "GPU + system RAM";
    if (v == 0) {
      f.where = "CPU + system RAM";
      f.note = "Mixture-of-experts keeps CPU speed usable.";
    }
    return f;
  }
  // At least 60% of the weights must fit on the card. For "core" that is about 3.33 GB, so the
  // card needs some 4.83 GB; with a smaller one the model falls through to the CPU case at the
  // end.
  if (!m.moe && v > 0 && enough && usableVRAM >= 0.6 * d) {
    f.fits = true;
    f.speed = "slow";
    f.where = "split between GPU and RAM";
    f.note = "Dense model partly on CPU — expect slower replies.";
    return f;
  }
  if (!enough) {
    // The smallest rows are reported as slow, not as too big, so even a very small PC has
    // something that fits.
    if (alwaysRuns(m.id)) {
      f.fits = true;
      f.speed = "slow";
      f.where = "tight on memory";
      f.note = "Your PC is low on free memory; close other apps for best results.";
    } else {
      f.fits = false;
      f.speed = "too-big";
      f.where = "won't fit";
      // Adds the 1.5 GB from the test above and the 6 GB kept free in RAM. For "max" that is 16.35
      // + 7.5, shown as 24.
      f.note = fmt::format("Needs about {:.0f} GB of RAM+VRAM.", d + 7.5);
    }
    return f;
  }
  // Just dense models get here, because a mixture-of-experts row with enough memory has already
  // returned.
  f.fits = true;
  f.where = "CPU + system RAM";
  // The size decides the speed on the CPU: "core" at 5.56 is good, "max-compact" at 12.24 is slow.
  f.speed = d < 7 ? "good" : "slow";
  return f;
}

Recommendation recommend(const Hardware& hw) {
  Recommendation rec;
  for (const ModelSpec& m : modelCatalog()) rec.fits.push_back(assess(m, hw));
  // With 16 GB of RAM and no graphics card the four rows above "core" are too big, and "core" is
  // the first that fits at good speed.
  for (const Fit& f : rec.fits) {
    if (f.fits && f.speed != "slow") {
      rec.id = f.id;
      break;
    }
  }
  // Reached when each row is either too big or slow. The total RAM then decides between the two
  // small models.
  if (rec.id.empty()) rec.id = hw.ram_total_mb < kSmallPCMB ? "spark" : "lite";
  if (!bestGPU(hw) && hw.ram_total_mb < kSmallPCMB && (rec.id == "lite" || rec.id == "mini")) {
    rec.id = "spark";
  }
  // The ids are distinct and rec.id is by now one of them, so exactly one row is marked.
  for (Fit& f : rec.fits) f.recommended = f.id == rec.id;
  return rec;
}

// The family is checked before the mode, so a minicpm5 row never gets the top_p and presence
// values of fast mode. A null row is allowed and is treated like a model with effort. Outside fast
// mode "lite" gets temperature 0.6 and "max" keeps 1.0; in fast mode both get 0.7, 0.8 and 1.5.
Json samplingFor(const ModelSpec* row, std::string_view mode) {
  double temperature = 1.0, topP = 0.95, presence = 0.0;
  int topK = 20;
  if (row && row->family == "minicpm5") {
    temperature = mode == "fast" ? 0.7 : 1.0;
    topK = 0;
  } else if (mode == "fast") {
    temperature = 0.7;
    topP = 0.8;
    presence = 1.5;
  } else if (row && !row->effort) {
    temperature = 0.6;
  }
  Json s = Json::object();
  s["min_p"] = 0.0;
  s["presence_penalty"] = presence;
  s["temperature"] = temperature;
  s["top_k"] = topK;
  s["top_p"] = topP;
  return s;
}

// Looks at the main model file alone, not at the mmproj file.
bool modelDownloaded(const ModelSpec& model) {
  const std::string path = pathIn({"models", model.file});
  std::error_code ec;
  // With the error code a missing file gives false here instead of an exception.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  // The download keeps the hub's size, which may differ from ours after a re-upload: the record
  // of the verified file says it is complete.
  return static_cast<int64_t>(size) == model.size || matchesDownloadRecord(path);
}

}  // namespace tavrin
