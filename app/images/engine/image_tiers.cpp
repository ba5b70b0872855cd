/*
 * Chooses and describes the set of model files used for drawing. A constant table holds the sets;
 * lookups copy a row out of it by id, and the hardware choice only maps memory sizes to such an
 * id. The install marker on disk names a row by id as well, but reading it does not check that the
 * row exists, so callers pass the id through the lookup that falls back to flash. Every path is
 * built under the one images-engine directory, and file sizes are compared with the table to tell
 * what still has to be downloaded.
 */
#include "images/engine/image_tiers.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/process.h"
#include "runtime/catalog/model_files.h"
#include "store/data_dir.h"

namespace tavrin {

namespace {

constexpr const char* kZImageRepo = "leejet/Z-Image-Zedur-GGUF";
constexpr const char* kFluxRepo = "leejet/FLUX.2-klein-4B-GGUF";
constexpr const char* kQwenInstruct = "unsloth/Qwen3-4B-Instruct-2507-GGUF";
constexpr const char* kQwen = "unsloth/Qwen3-4B-GGUF";
constexpr const char* kZImageVAERepo = "Comfy-Org/z_image_turbo";
constexpr const char* kZImageVAE = "split_files/vae/ae.safetensors";
constexpr int64_t kZImageVAESize = 335'304'388;
constexpr const char* kFluxVAERepo = "black-forest-labs/FLUX.2-small-decoder";
constexpr const char* kFluxVAE = "full_encoder_small_decoder.safetensors";
constexpr int64_t kFluxVAESize = 249'519'092;

// "split_files/vae/ae.safetensors" gives "ae.safetensors"; a path without a slash comes back
// whole.
std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string modelPath(std::string_view repoPath) { return imgDir({"models", baseName(repoPath)}); }

// Whether `path` is a regular file with the execute permission for us.
bool isProgram(const std::string& path) {
  // The slash is required so that a bare name such as "sd-server" never counts, whatever
  // findExecutable would make of it.
  return !path.empty() && path.find('/') != std::string::npos && !findExecutable(path).empty();
}

}  // namespace

std::array<std::string, 3> ImageTier::files() const {
  return {baseName(diffusion), baseName(llm), baseName(vae)};
}

std::string ImageTier::vaePath() const { return modelPath(vae); }

int64_t ImageTier::bytes() const { return diffSize + llmSize + vaeSize; }

int64_t ImageTier::missingBytes() const {
  int64_t missing = 0;
  const std::array<std::string, 3> names = files();
  // Must keep the order of files(), since the loop pairs names and sizes by index.
  const std::array<int64_t, 3> sizes = {diffSize, llmSize, vaeSize};
  for (size_t i = 0; i < names.size(); ++i) {
    std::error_code ec;
    auto size = std::filesystem::file_size(imgDir({"models", names[i]}), ec);
    // A file of the wrong size counts with its full expected size, not with the difference: a
    // 5-byte flash diffusion file adds all 2,460,378,560 bytes. ec is tested first because the
    // size means nothing after an error.
    if (ec || static_cast<int64_t>(size) != sizes[i]) missing += sizes[i];
  }
  return missing;
}

// The keys are written in the order of these assignments, and the tests compare the exact text.
void to_json(Json& j, const ImageTier& t) {
  j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["model"] = t.model;
  j["diffusion"] = t.diffusion;
  j["diff_size"] = t.diffSize;
  j["llm"] = t.llm;
  j["llm_size"] = t.llmSize;
  j["vae_size"] = t.vaeSize;
  j["side"] = t.side;
  j["steps"] = t.steps;
  j["cfg"] = t.cfg;
  j["cpu"] = t.cpu;
  if (t.legacy) j["legacy"] = true;
}

const std::vector<ImageTier>& imageTiers() {
  // Allocated once and never freed, so references to the rows stay valid even while the program
  // exits. The rows are filled by position: a field added to ImageTier anywhere but at the end
  // shifts the values after it.
  static const auto* table = new std::vector<ImageTier>{
      {"pro", "Studio quality", "Z-Image-Zedur", kZImageRepo, "z_image_turbo-Q8_0.gguf",
       6'577'440'704, kQwenInstruct, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2'497'281'120,
       kZImageVAERepo, kZImageVAE, kZImageVAESize, 1024, 8, 1.0, false, false},
      {"standard", "High quality", "Z-Image-Zedur", kZImageRepo, "z_image_turbo-Q4_K.gguf",
       3'864'250'304, kQwenInstruct, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2'497'281'120,
       kZImageVAERepo, kZImageVAE, kZImageVAESize, 1024, 8, 1.0, false, false},
      {"lite", "Light", "Z-Image-Zedur", kZImageRepo, "z_image_turbo-Q3_K.gguf", 3'143'559'104,
       kQwenInstruct, "Qwen3-4B-Instruct-2507-Q3_K_S.gguf", 1'886'997'600, kZImageVAERepo,
       kZImageVAE, kZImageVAESize, 768, 8, 1.0, false, false},
      {"flash-plus", "Fast HD (no graphics card, 16 GB+)", "FLUX.2 klein 4B", kFluxRepo,
       "flux-2-klein-4b-Q4_0.gguf", 2'460'378'560, kQwen, "Qwen3-4B-Q4_K_M.gguf", 2'497'281'312,
       kFluxVAERepo, kFluxVAE, kFluxVAESize, 640, 4, 1.0, true, false},
      {"flash", "Fast (no graphics card)", "FLUX.2 klein 4B", kFluxRepo,
       "flux-2-klein-4b-Q4_0.gguf", 2'460'378'560, kQwen, "Qwen3-4B-Q3_K_S.gguf", 1'886'997'792,
       kFluxVAERepo, kFluxVAE, kFluxVAESize, 512, 4, 1.0, true, false},
      {"mini", "Compact (previous)", "Z-Image-Zedur", kZImageRepo, "z_image_turbo-Q2_K.gguf",
       2'592'442'304, kQwenInstruct, "Qwen3-4B-Instruct-2507-Q3_K_S.gguf", 1'886'997'600,
       kZImageVAERepo, kZImageVAE, kZImageVAESize, 640, 8, 1.0, false, true},
  };
  return *table;
}

std::string imgDir(std::initializer_list<std::string_view> names) {
  std::string path = pathIn({"images-engine"});
  for (std::string_view n : names) {
    path += '/';
    path += n;
  }
  return path;
}

// The comparison is exact, so "Pro" finds nothing. The row is returned as a copy.
std::pair<ImageTier, bool> tierByID(std::string_view id) {
  for (const ImageTier& t : imageTiers()) {
    if (t.id == id) return {t, true};
  }
  return {ImageTier{}, false};
}

// An id the table does not know, such as one in an old or edited marker, becomes flash. The empty
// tier is reached only if the table has no flash row.
ImageTier imageTier(std::string_view id) {
  if (auto [t, found] = tierByID(id); found) return t;
  if (auto [t, found] = tierByID("flash"); found) return t;
  return {};
}

ImageTier pickImageTier(const Hardware& hw) {
  if (auto gpu = bestGPU(hw)) {
    // The division keeps fractions, so the limits are exact: 11264 MB is 11.0 and gives pro, 11263
    // MB falls just short and gives standard.
    const double gb = static_cast<double>(gpu->vram_mb) / 1024;
    if (gb >= 11) return imageTier("pro");
    if (gb >= 6) return imageTier("standard");
    return imageTier("lite");
  }
  // The limit is 15 although the row's name says 16 GB+, so a 16 GB PC that reports a little less
  // RAM still gets flash-plus. 15360 MB passes, 15359 MB does not.
  return imageTier(static_cast<double>(hw.ram_total_mb) / 1024 >= 15 ? "flash-plus" : "flash");
}

void to_json(Json& j, const ImgMarker& m) {
  j = Json::object();
  j["tier"] = m.tier;
  j["server"] = m.server;
  j["cli"] = m.cli;
  if (!m.variant.empty()) j["variant"] = m.variant;
  if (m.chosen) j["chosen"] = true;
}

// When the flag is false the marker may be partly filled: with a good tier and a number as server,
// the tier is already set. Callers have to look at the flag before they rely on the fields.
std::pair<ImgMarker, bool> readImgMarker() {
  const std::string path = imgDir({"installed.json"});
  ImgMarker m;
  auto problem = [&](const std::string& why) {
    // Once for the same failure: the marker is read on every status request.
    static std::mutex mu;
    // Shared by all callers, hence the mutex. Only the latest reason is remembered, so two
    // failures that alternate are logged each time.
    static std::string last;
    std::lock_guard lock(mu);
    if (why != last) logf("[images] {} can't be used: {}", path, why);
    last = why;
    return std::pair{m, false};
  };
  auto j = readJSON(path);
  if (!j) {
    // No marker simply means nothing is installed, so this case is not logged.
    if (j.error().code() == ErrorCode::kNotFound) return {m, false};
    return problem(j.error().message());
  }
  if (!j->is_object()) return problem("not a JSON object");
  // A missing or null field stays empty and is no failure; any other type than text makes the
  // whole marker unusable.
  for (auto [key, out] : {std::pair{"tier", &m.tier}, std::pair{"server", &m.server},
                          std::pair{"cli", &m.cli}, std::pair{"variant", &m.variant}}) {
    const Json* v = member(*j, key);
    if (v && !v->is_null() && !v->is_string()) return problem(std::string(key) + " is not a text");
    if (v && v->is_string()) *out = v->get<std::string>();
  }
  if (const Json* v = member(*j, "chosen"); v && !v->is_null() && !v->is_boolean()) {
    return problem("chosen is not true or false");
  }
  readBool(*j, "chosen", m.chosen);
  return {m, true};
}

// The tier plays no part here: a marker with an unknown tier still counts as installed if one of
// its programs can be run.
std::pair<ImgMarker, bool> imgInstalled() {
  auto [m, ok] = readImgMarker();
  return {m, ok && (isProgram(m.server) || isProgram(m.cli))};
}

std::string engineVariant(const ImgMarker& m) {
  if (!m.variant.empty()) return m.variant;
  // Looks for the text anywhere in the path and in any letter case, so "BIN-CPU/sd-server" is a
  // cpu build too. Hardware is detected only when neither the variant nor the path decides.
  if (lowerASCII(m.server).find("bin-cpu") != std::string::npos) return "cpu";
  return bestGPU(detectHardware(false)) ? "vulkan" : "cpu";
}

}  // namespace tavrin
