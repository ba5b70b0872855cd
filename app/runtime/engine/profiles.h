// Engine profiles: named sets of model-server flags (threads, speculative decoding, integrated
// graphics) that the model-server start tries in order, the profile this PC's hardware suggests,
// the server build's help text (to offer only flags the build knows), and the flags of a profile.
// Thread-safe: the help cache is guarded by its own mutex; compactCacheOff is atomic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runtime/catalog/catalog.h"
#include "runtime/hardware/hardware.h"
#include "store/settings.h"

namespace tavrin {

struct EngineProfile {
  // "Standard", "Fast", "Fast + built-in GPU", "Fast, all cores", "GPU reads + CPU writes" or
  // "CPU only".
  std::string name;
  std::string variant;         // "cuda13", "cuda12", "vulkan", "cpu" or "custom"
  int threads = 0;             // generation threads; 0: the server's default
  int threads_batch = 0;       // prompt-reading threads; 0: the server's default
  bool spec = false;           // the server's default speculative decoding, when the build has it
  bool igpu = false;           // run on an integrated graphics chip through the Vulkan build
  bool read_only_gpu = false;  // with igpu: every layer stays on the CPU
  bool plain = false;          // add no flags at all

  bool operator==(const EngineProfile&) const = default;
};

// Members in the order above; threads and threads_batch left out when 0, the flags when false.
void to_json(Json& j, const EngineProfile& p);
// Reads the members field by field; missing or wrongly typed ones keep their defaults. Never
// throws.
void from_json(const Json& j, EngineProfile& p);

// The profile the hardware suggests for `variant`: "Fast" with speculative decoding; the
// performance cores as generation threads on a hybrid CPU; on "cpu" the physical cores as batch
// threads when there are more logical ones; on "vulkan" without any graphics card of 1536 MB or
// more, "Fast + built-in GPU".
EngineProfile smartProfile(std::string_view variant, const Hardware& hw);

// "Standard": the variant with no extra flags.
EngineProfile plainProfile(std::string_view variant);

// The help text of the server at `exe` ("--help" run from its folder, 10-second limit), or empty
// when the run's output does not mention "--port". The answer of a run that ended by itself with
// status 0 is cached per build (path, size and modification time) for the rest of the process: a
// build replaced at the same path is asked again. A run that failed or timed out, and a file that
// cannot be looked at, are run again at the next call.
std::string engineHelp(const std::string& exe);

// The flags `profile` adds after the command line of engineArgs, in this order: -t, -tb; with igpu
// -c (the setting context_size, else 8192 below 12288 MB of memory, else 16384), -ngl 0 with
// read_only_gpu, and the 8-bit key/value cache for a full-attention model when the compact cache is
// still allowed and the build knows "--cache-type-k"; then "--spec-default" when `help` offers it.
// A plain profile adds nothing.
std::vector<std::string> profileArgs(std::string_view help, const ModelSpec& model,
                                     const EngineProfile& profile, const Settings& settings,
                                     const Hardware& hw);

// Whether the compact (8-bit) key/value cache is off for the rest of the process. The model-server
// start switches it off after a start of a full-attention model with that cache failed.
bool compactCacheOff();
void setCompactCacheOff(bool off);

}  // namespace tavrin
