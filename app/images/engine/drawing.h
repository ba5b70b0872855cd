// Drawing: asking the image server for pictures, one drawing at a time in the whole process, with
// a fallback to the CPU build and then to one smaller picture, and live progress (a status line,
// a fraction and each step's preview) sent to the chat turn, the activity line and the engine's
// drawing text while the server works.
//
//   auto pngs = generateImages(ctx, prompt, 1024, 1024, 2);
//   if (!pngs) return "Couldn't create the image: " + pngs.error().message();
//
// Thread-safe. Timings come from imagesPace(); the clock is steadyNow().
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// The point from which the time left is estimated: when it was taken and how many steps were
// done then (-1: not yet).
struct EtaAnchor {
  std::chrono::steady_clock::time_point at{};
  int done = -1;
};

struct DrawLine {
  std::string text;
  double frac = 0;
};

// The status line and fraction of one progress answer. `elapsed` is the time since the poll
// began; `anchor` is read and set in place (it is set by the first answer that shows progress).
DrawLine drawStatus(int step, int steps, int jobNo, int jobCount,
                    std::chrono::steady_clock::duration elapsed, EtaAnchor& anchor);

// One status to the turn `ctx` carries (a "tool_progress" event with text and frac, plus image
// when not empty; never waits) and to the activity line (without its turn event).
void drawProgress(const Context& ctx, const std::string& text, const std::string& image,
                  double frac);

// Asks `base` + "/sdapi/v1/progress" every drawPoll until `poll` ends and reports each answer
// through setDrawing and drawProgress(request, ...). Each step's preview goes out once.
void pollDrawProgress(const Context& poll, const Context& request, const std::string& base);

// One drawing on the current image server, with live progress: the PNG files' bytes.
// Errors: ensureImageServer's; "the image engine stopped"; the client's; the context's (the
// server is then stopped); "image engine error (<status>) <error> <message>".
[[nodiscard]] Result<std::vector<std::string>> generateOnce(const Context& ctx,
                                                            const std::string& prompt, int width,
                                                            int height, int count);

// The drawing the tools ask for: waits for a quiet moment and for the drawing slot, then draws
// with the fallbacks. The error is the last one kept, with " — engine log: " and the image
// server's last lines when it has any (never with TAVRIN_SD_URL).
[[nodiscard]] Result<std::vector<std::string>> generateImages(const Context& ctx,
                                                              const std::string& prompt, int width,
                                                              int height, int count);

}  // namespace tavrin
