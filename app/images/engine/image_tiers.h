// The image tiers: the fixed table of the six model sets the image server can draw with, the tier
// recommended for this PC, and the install marker images-engine/installed.json that says which
// tier and which server build are installed. Model files live in images-engine/models under the
// last element of their path in the repository; tiers that name the same file share it.
// Thread-safe: the table is constant; the marker is read anew on every call.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

// One tier; passed by value.
struct ImageTier {
  std::string id;
  std::string name;   // shown to the user
  std::string model;  // model family shown to the user
  std::string diffRepo;
  std::string diffusion;  // path of the diffusion model inside diffRepo
  int64_t diffSize = 0;
  std::string llmRepo;
  std::string llm;  // the text encoder
  int64_t llmSize = 0;
  std::string vaeRepo;
  std::string vae;  // the image decoder
  int64_t vaeSize = 0;
  int side = 0;     // picture side in pixels (the drawing tools' default width and height)
  int steps = 0;    // sampling steps, sent with every drawing
  double cfg = 0;   // guidance scale, sent with every drawing
  bool cpu = false;     // made for PCs without a graphics card
  bool legacy = false;  // of an earlier release: offered only while it is the installed tier

  // The base names of the diffusion model, the text encoder and the decoder, in that order.
  std::array<std::string, 3> files() const;
  // images-engine/models/<base name of vae> as a full path.
  std::string vaePath() const;
  // The three sizes added up.
  int64_t bytes() const;
  // The sizes of those of the three files that are not in images-engine/models with exactly
  // their size (examined only, never read).
  int64_t missingBytes() const;
};

// JSON: id, name, model, diffusion, diff_size, llm, llm_size, vae_size, side, steps, cfg, cpu,
// and legacy only when true (no repositories, no decoder path).
void to_json(Json& j, const ImageTier& t);

// The six rows in the order shown to the user: pro, standard, lite, flash-plus, flash, mini.
const std::vector<ImageTier>& imageTiers();

// images-engine (under the data directory) joined with `names`.
std::string imgDir(std::initializer_list<std::string_view> names = {});

// The row with exactly this id; false (and an empty tier) when none.
std::pair<ImageTier, bool> tierByID(std::string_view id);
// The row with this id, else the flash row.
ImageTier imageTier(std::string_view id);
// The tier recommended for `hw`: by the best graphics card's memory (at least 11 GiB pro, 6 GiB
// standard, else lite), without one by the RAM (at least 15 GiB flash-plus, else flash).
ImageTier pickImageTier(const Hardware& hw);

// installed.json.
struct ImgMarker {
  std::string tier;
  std::string server;   // full path of sd-server
  std::string cli;      // full path of sd-cli or sd; empty when the build has none
  std::string variant;  // "vulkan" or "cpu"; empty in markers of earlier releases
  bool chosen = false;  // the user picked the tier by hand
};
// tier, server, cli, then variant when not empty and chosen when true.
void to_json(Json& j, const ImgMarker& m);

// The marker and whether it was read and decoded. A marker that cannot be read or decoded is
// logged (once for the same failure) and left where it is.
std::pair<ImgMarker, bool> readImgMarker();
// The marker, and whether image generation is installed: the marker was read and its server or
// its command-line tool is an executable file.
std::pair<ImgMarker, bool> imgInstalled();
// The marker's server build: its variant; else "cpu" for a server under images-engine/bin-cpu;
// else "vulkan" when this PC has a graphics card, "cpu" when not.
std::string engineVariant(const ImgMarker& m);

}  // namespace tavrin
