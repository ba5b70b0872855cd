// The model server's command line: engineArgs builds it from the catalog row, the build variant,
// the hardware and the settings (the caller appends the engine profile's flags after it). Also the
// local paths of the model and vision files and of the prompt-cache folder.
// Thread-safe: pure apart from reading the environment and creating the slot folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/catalog/catalog.h"
#include "runtime/hardware/hardware.h"
#include "store/settings.h"

namespace tavrin {

// The arguments (without the executable), in this order: -m <modelPath>, --host 127.0.0.1, --port,
// --alias tavrin, --jinja, --no-webui, -np 1, --reasoning-format deepseek, --cache-ram <MiB>,
// --slot-save-path <slotDir> (created first), then the context: on "cpu" -c <C> -ngl 0 -tb <logical
// processors> and, with the compact cache, -ctk q8_0 -ctv q8_0; on the other variants -c
// <context_size> or --fit-ctx 16384. Then --mmproj <mmprojPath> when `vision`; --lora <file> per
// adapter (its index is the adapter id) and --lora-init-without-apply after the last one; and
// --sleep-idle-seconds when idle_unload_min is above 0.
// `compactAllowed` is false once a compact-cache start has failed in this process.
std::vector<std::string> engineArgs(const ModelSpec& model, std::string_view variant, int port,
                                    bool vision, bool compactAllowed,
                                    const std::vector<std::string>& adapters,
                                    const Settings& settings, const Hardware& hw);

// engine/slots in the data directory, where the server saves and restores prompt caches.
std::string slotDir();

}  // namespace tavrin
