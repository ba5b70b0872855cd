/*
 * Draws images by posting a prompt to an image server over HTTP, with progress reports while it
 * works. generateImages lets one drawing run at a time through a single token and decides about
 * further attempts; generateOnce makes one attempt. During the post a second thread runs
 * pollDrawProgress, which asks the server how far it is, has drawStatus word the answer and hands
 * it to drawProgress. That thread is joined before the answer is examined, so no progress follows
 * the result.
 */
#include "images/engine/drawing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/turn.h"
#include "agent/upkeep/activity.h"
#include "base/base64.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/env_switches.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "images/engine/image_install.h"
#include "images/engine/image_server.h"
#include "images/engine/image_tiers.h"
#include "net/http_client.h"
#include "runtime/image_swap.h"
#include "runtime/setup/usage.h"
#include "store/data_dir.h"

namespace tavrin {

namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

// Far above four 2048² PNGs in base64.
constexpr int64_t kDrawAnswerCap = int64_t{512} << 20;
// The progress answer can carry a preview picture in base64, so it needs more room than a few
// numbers would.
constexpr int64_t kProgressAnswerCap = int64_t{16} << 20;

// When this holds, generateImages returns the first failure as it is and tries no other engine or
// size.
bool outsideServer() { return envSwitchOn(EnvSwitch::kSDURL); }

// The right to draw: one token, taken before the first attempt and given back after the last.
Channel<int>& drawSlot() {
  // Allocated once and never freed, so threads still running at process exit can use it. The
  // trySend puts in the one token; without it the first drawing would wait forever.
  static auto* slot = [] {
    auto* c = new Channel<int>(1);
    c->trySend(1);
    return c;
  }();
  return *slot;
}

// Gives the token back on every way out, but only after take(). Without held_, a caller whose wait
// was cancelled would add a second token while another drawing runs, and two could then draw at
// once.
class SlotHold {
 public:
  SlotHold() = default;
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (held_) drawSlot().trySend(1);
  }
  void take() { held_ = true; }

 private:
  bool held_ = false;
};

Error withContext(const Error& e, const std::string& text) {
  return Error(e.code(), text);
}

}  // namespace

// jobNo counts from 0. With 2 jobs of 20 steps, job 1 at step 5 is 25 of 40 steps, a fraction of
// 0.625.
DrawLine drawStatus(int step, int steps, int jobNo, int jobCount,
                    std::chrono::steady_clock::duration elapsed, EtaAnchor& anchor) {
  // No step count is known yet, so there is no fraction, and the anchor stays unset so that
  // loading time does not spoil the later estimate.
  if (steps <= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return {fmt::format("Getting ready to draw… (loading the model, reading the prompt · {}s)",
                        secs),
            0};
  }
  const int s = std::min(step, steps);
  const int g = jobCount > 0 ? jobCount : 1;
  const int64_t done = int64_t{jobNo} * steps + s;
  const int64_t total = int64_t{g} * steps;
  const auto now = steadyNow();
  // The time per step is measured from the first call that sees a finished step; a negative
  // anchor.done means none has been seen.
  if (anchor.done < 0 && done > 0) {
    anchor.at = now;
    anchor.done = static_cast<int>(done);
  }
  std::string text = jobCount < 2
                         ? fmt::format("Drawing… step {}/{}", s, steps)
                         : fmt::format("Drawing image {} of {}… step {}/{}", jobNo + 1, g, s, steps);
  // Needs at least one step beyond the anchor, which also keeps the division below from dividing
  // by zero.
  if (anchor.done >= 0 && done > anchor.done) {
    const int64_t perStep =
        std::chrono::duration_cast<Nanos>(now - anchor.at).count() / (done - anchor.done);
    // Half a step is added on top. If 20 steps since the anchor took 40s, a step takes 2s, and 15
    // remaining steps give 30 + 1 = 31s, shown as "about 30s left".
    const Nanos left((total - done) * perStep + perStep / 2);
    if (left >= 90s) {
      // Adding 30s rounds to the nearest minute: 90s is shown as 2 min.
      text += fmt::format(" · about {} min left", (left + 30s) / 60s);
    } else if (left >= 10s) {
      const int64_t secs = left / 1s;
      text += fmt::format(" · about {}s left", secs - secs % 5);
    } else {
      text += " · almost done";
    }
  }
  return {std::move(text), total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0};
}

// The event goes out only when the context belongs to a turn; the activity line is set either way.
void drawProgress(const Context& ctx, const std::string& text, const std::string& image,
                  double frac) {
  if (std::shared_ptr<Turn> turn = turnOf(ctx)) {
    Json ev = turnEvent("tool_progress");
    ev["text"] = text;
    ev["frac"] = frac;
    if (!image.empty()) ev["image"] = image;
    turn->send(std::move(ev));
  }
  setActivity(Context(), text);
}

// `poll` ends the loop, while `request` is only used to find the turn that gets the events. A
// failed or odd answer is skipped and the next round tries again.
void pollDrawProgress(const Context& poll, const Context& request, const std::string& base) {
  const ImagesPace pace = imagesPace();
  const auto begun = steadyNow();
  EtaAnchor anchor;
  std::string lastKey;
  while (sleepFor(poll, pace.drawPoll)) {
    HttpRequest req{.url = base + "/sdapi/v1/progress"};
    req.timeout = pace.drawPollLimit;
    req.maxBodyBytes = kProgressAnswerCap;
    // Not tied to `poll`, so a stop during this request takes effect only after it has come back.
    auto res = httpClient().send(Context(), req);
    if (!res) continue;
    auto body = parseJSON(res->body);
    // poll.done() is asked again here because the drawing may have ended while the answer was on
    // its way.
    if (!body || !body->is_object() || res->status != 200 || poll.done()) continue;
    const Json state = body->contains("state") && (*body)["state"].is_object()
                           ? (*body)["state"]
                           : Json::object();
    int step = 0, steps = 0, jobs = 0, job = 0;
    double progress = 0;
    readInt(state, "sampling_step", step);
    readInt(state, "sampling_steps", steps);
    readInt(state, "job_count", jobs);
    readInt(state, "job_no", job);
    readDouble(*body, "progress", progress);
    DrawLine line = drawStatus(step, steps, job, jobs, steadyNow() - begun, anchor);
    const double frac = progress > 0 ? progress : line.frac;
    std::string current, image;
    readString(*body, "current_image", current);
    // Sends a preview once per job and step; polls that find the same step still send text and
    // fraction, without the picture.
    const std::string key = fmt::format("{}/{}", job, step);
    if (!current.empty() && key != lastKey) {
      image = "data:image/jpeg;base64," + current;
      lastKey = key;
    }
    imageEngine().setDrawing(line.text);
    drawProgress(request, line.text, image, frac);
  }
}

Result<std::vector<std::string>> generateOnce(const Context& ctx, const std::string& prompt,
                                              int width, int height, int count) {
  ImgEngine& eng = imageEngine();
  eng.begin();
  // Pairs begin() with end() on each return below, the early ones included.
  struct EndOnExit {
    ImgEngine& eng;
    ~EndOnExit() { eng.end(); }
  } endOnExit{eng};
  if (auto ok = ensureImageServer(ctx); !ok) return fail(ok.error());
  const std::string base = eng.base();
  if (base.empty()) return fail(Error::unavailable("the image engine stopped"));
  const ImageTier tier = currentTier();
  Json request = Json::object();  // members in alphabetical order
  request["batch_size"] = count;
  request["cfg_scale"] = tier.cfg;
  request["height"] = height;
  request["prompt"] = prompt;
  request["seed"] = -1;
  request["steps"] = tier.steps;
  request["width"] = width;

  Result<HttpResponse> res = fail(Error::unavailable("not sent"));
  {
    // The poller stops and is joined before this block ends: no progress after the answer.
    auto [pollCtx, stopPoll] = withCancel(Context());
    auto poller = startThread([pollCtx = pollCtx, ctx, base] {
      // An exception that leaves a thread's function ends the whole process, so a progress failure
      // is logged here instead.
      try {
        pollDrawProgress(pollCtx, ctx, base);
      } catch (const std::exception& e) {
        logf("[images] progress: {}", e.what());
      }
    });
    struct JoinOnExit {
      CancelFn stop;
      std::thread& t;
      // The stop has to come before the join, as the poller loops until its context ends.
      // Destroying a thread that is still joinable would terminate the process.
      ~JoinOnExit() {
        stop();
        if (t.joinable()) t.join();
      }
    } join{stopPoll, poller};
    HttpRequest req{.method = "POST", .url = base + "/sdapi/v1/txt2img"};
    req.headers = {{"Content-Type", "application/json"}};
    req.body = toJSON(request);
    req.headerTimeout = std::chrono::milliseconds(0);
    req.maxBodyBytes = kDrawAnswerCap;
    res = httpClient().send(ctx, req);
  }
  if (!res) {
    // After a cancellation the context's own error is returned in place of the transport error it
    // caused, and the engine is stopped.
    if (ctx.done()) {
      logf("[images] drawing stopped — freeing the image engine");
      eng.stop();
      return fail(*ctx.err());
    }
    return fail(res.error());
  }
  std::vector<std::string> images;
  std::string err, message;
  auto body = parseJSON(res->body);
  // An answer that is not a JSON object counts as an empty one, so the error below still reports
  // the status.
  const Json reply = body && body->is_object() ? std::move(*body) : Json::object();
  readString(reply, "error", err);
  readString(reply, "message", message);
  const bool hasImages = reply.contains("images") && reply["images"].is_array() &&
                         !reply["images"].empty();
  // Entries that are not strings or do not decode are skipped, so the result can hold fewer images
  // than asked for; usage counts only the decoded ones.
  if (res->status == 200 && hasImages) {
    for (const Json& entry : reply["images"]) {
      if (!entry.is_string()) continue;
      std::string_view text = entry.get_ref<const std::string&>();
      // Drops a data URL prefix: "data:image/png;base64,AAAA" leaves "AAAA".
      if (text.starts_with("data:")) {
        if (size_t comma = text.find(','); comma != std::string_view::npos) {
          text.remove_prefix(comma + 1);
        }
      }
      if (auto bytes = base64Decode(text)) images.push_back(std::move(*bytes));
    }
    usageAddBucket("", "", UsageBucket{.images = static_cast<int64_t>(images.size())});
    return images;
  }
  return fail(Error::unavailable(
      fmt::format("image engine error ({}) {} {}", res->status, err, message)));
}

// Makes up to three attempts under one token: as asked, then with the CPU engine if another
// variant is installed, then one image with sides of at most 768.
Result<std::vector<std::string>> generateImages(const Context& ctx, const std::string& prompt,
                                                int width, int height, int count) {
  if (auto quiet = waitQuietToDraw(ctx); !quiet) return fail(quiet.error());
  SlotHold slot;
  // Tried without waiting first, so the waiting message appears only when another drawing holds
  // the token.
  if (!drawSlot().tryRecv()) {
    setActivity(ctx, "Waiting for the current drawing to finish…");
    if (!drawSlot().recv(ctx)) {
      return fail(ctx.err().value_or(Error::canceled()));
    }
  }
  slot.take();

  auto first = generateOnce(ctx, prompt, width, height, count);
  if (first) return first;
  if (ctx.done() || outsideServer()) return first;
  Error kept = first.error();
  logf("[images] generation failed: {}", kept.message());

  ImgEngine& eng = imageEngine();
  if (auto [marker, installed] = imgInstalled(); installed && engineVariant(marker) != "cpu") {
    eng.stop();
    auto paths = installSDEngine(ctx, "cpu", eng.progress());
    if (!paths) {
      logf("[images] CPU fallback install failed: {}", paths.error().message());
    } else {
      // Starts from the old marker so that its other fields are kept. If writing it fails, that is
      // only logged and the second attempt goes ahead.
      ImgMarker m = marker;
      m.server = paths->server;
      m.cli = paths->cli;
      m.variant = "cpu";
      if (auto w = writeJSON(imgDir({"installed.json"}), Json(m)); !w) {
        logf("[images] can't write the install marker: {}", w.error().message());
      }
      logf("[images] switched to the CPU image engine");
      auto again = generateOnce(ctx, prompt, width, height, count);
      if (again) return again;
      kept = again.error();
    }
  }
  // Each side is capped on its own, so 1024x576 becomes 768x576 and the proportions change. If
  // this attempt fails too, the earlier error is the one reported.
  if ((width > 768 || height > 768) && !ctx.done()) {
    eng.stop();
    auto small = generateOnce(ctx, prompt, std::min(width, 768), std::min(height, 768), 1);
    if (small) return small;
  }
  // Adds the end of the engine's log to the message; the error code stays the same, so callers can
  // still tell failures apart by it.
  if (std::string tail = imgLogTail(4); !tail.empty()) {
    kept = withContext(kept, kept.message() + " — engine log: " + tail);
  }
  return fail(kept);
}

}  // namespace tavrin
