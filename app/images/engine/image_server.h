// The folder images/engine/ holds the image engine, what users see as Settings → Images and as
// pictures drawn in a chat: its tiers (image_tiers.h), installing it (image_install.h), the image
// server process (here), drawing with it (drawing.h), waiting for it (resume.h), its housekeeping
// (housekeeping.h) and its route (routes.h).
//
// The image server process: starting stable-diffusion.cpp's sd-server on a free loopback port with
// the installed tier, waiting until it answers, unloading it when idle, and sharing the memory
// with the model server (on a PC without a graphics card and without room for both, the model
// server is stopped before the image server starts and comes back once it is stopped). The state
// is the one record imageEngine() (runtime/image_swap.h), which also stops the server.
//
//   imageEngine().begin();
//   if (auto ok = ensureImageServer(ctx); !ok) { imageEngine().end(); return fail(ok.error()); }
//   post(imageEngine().base() + "/sdapi/v1/txt2img", ...);
//   imageEngine().end();
//
// Thread-safe. Timings come from imagesPace().
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fetch/download.h"
#include "images/engine/image_tiers.h"
#include "runtime/hardware/hardware.h"

namespace tavrin {

// The waits of this area in one record so that tests can shorten them; the defaults are real.
struct ImagesPace {
  using ms = std::chrono::milliseconds;
  ms loadLimit{600'000};     // a launched server has this long to answer
  ms loadPoll{1'000};        // between readiness requests
  ms requestLimit{3'000};    // one readiness request
  ms idleTick{15'000};       // the idle loop's tick
  ms idleLimit{600'000};     // an idle server is unloaded after this
  ms idleSwapped{45'000};    // ... and after this while the model server is stepped aside
  ms quiet{120'000};         // a background drawing waits for this much quiet ...
  ms quietTestPaced{3'000};  // ... or this much under TAVRIN_TEST_PACE
  ms quietStep{2'000};       // between two looks while it waits
  ms cleanupDelay{2'000};    // after a retired server exits, before the housekeeping
  ms installTick{1'000};     // the install's status broadcasts
  ms versionLimit{10'000};   // a fresh sd-server has this long to answer --version
  ms drawPoll{1'500};        // between two progress requests of a drawing
  ms drawPollLimit{4'000};   // one progress request
  ms resumeTick{10'000};     // a chat waiting for the first install looks this often ...
  ms resumeLimit{6 * 3'600'000};  // ... for at most this long
  DownloadPace download;     // the install's downloads
  // How waitQuietToDraw waits; false when ctx ended first. Null: sleepFor.
  std::function<bool(const Context&, ms)> sleep;
};

// The timings in force (a copy).
ImagesPace imagesPace();
// Replaces the timings; tests call it before they start anything.
void setImagesPaceForTest(const ImagesPace& pace);

// The tier of the last launch; before one, the marker's tier (imageTier), else the tier
// recommended for this PC.
ImageTier currentTier();

// Makes sure an image server runs: kills a retired one, steps the model server aside when
// mustSwap holds and it is not aside yet, and launches sd-server from the marker (once more
// without --mmap when the first launch failed with "unknown argument" in the log). At once with
// TAVRIN_SD_URL. Errors: "not installed", "sd-server missing — reinstall image generation in
// Settings → Images", brainStepAside's, launchImageServer's.
[[nodiscard]] Result<void> ensureImageServer(const Context& ctx);

// Starts `server` for `tier` on a free port, with logs/images.log (emptied) as its output and the
// server's folder as its working folder, and waits until GET /sdapi/v1/sd-models answers 200
// (status "loading", then "running"). Errors: the start's own (nothing changes); "the image engine
// exited while loading — see logs/images.log"; "image engine took too long to load" and the
// context's error (both stop the server and end a swap).
[[nodiscard]] Result<void> launchImageServer(const Context& ctx, const std::string& server,
                                             bool mmap, const ImageTier& tier,
                                             const Hardware& hw);

// Whether drawing with `tier` on `hw` must stop the model server: no graphics card, no outside
// model server (TAVRIN_ENGINE_URL), and the tier plus the chosen chat model (setting model_id)
// come to more than the RAM less 5 GiB.
bool mustSwap(const Hardware& hw, const ImageTier& tier);
// The same rule with the two sizes given.
bool mustSwapBytes(const Hardware& hw, int64_t tierBytes, int64_t chatModelBytes);

// sd-server's command line after the program name.
std::vector<std::string> sdArgs(const ImageTier& tier, const Hardware& hw, int port, bool mmap);

// The idle loop's timings from TAVRIN_IMG_REAP_SECS: a positive whole number N gives both idle
// limits N s and a tick of max(N / 2, 1) s; anything else the pace's.
struct IdleTimes {
  std::chrono::milliseconds tick, idle, idleSwapped;
};
IdleTimes idleTimes(const char* reapSecs);

// One tick of the idle loop: unloads a server idle past its limit (or retired), and brings the
// model server back when the image server is gone but the swap is still in force.
void imageIdleTick(const IdleTimes& times);
// Ticks until `ctx` ends; start-up starts it once.
void imageIdleLoop(const Context& ctx);

// Whether drawing on this PC stops the model server (TAVRIN_SLOW_DRAW with an outside server).
bool slowDrawing();
// A background drawing (ctx carries the background mark) on such a PC waits until no user turn
// runs and the last one started at least the quiet time ago, showing why on the activity line.
// Errors: the context's.
[[nodiscard]] Result<void> waitQuietToDraw(const Context& ctx);

// The last `n` meaningful lines of logs/images.log (its last 1 MiB, colour codes and progress
// bars removed), joined with " | ", at most 500 bytes plus the cut note; empty when unreadable.
std::string imgLogTail(int n);
// What imgLogTail removes: terminal colour codes and text progress bars.
const char* logNoisePattern();

}  // namespace tavrin
