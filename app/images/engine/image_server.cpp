/*
 * Runs the local image server as a child process: starts it on demand, polls it over loopback HTTP
 * until it answers, and unloads it when idle. ensureImageServer reuses a live server or makes room
 * in memory and calls launchImageServer, which records the child in imageEngine() and leaves a
 * detached thread to reap it. That thread, the launch loop and the idle tick meet in this locked
 * record. waitQuietToDraw holds back background drawings where drawing stops the model server.
 * imgLogTail condenses the server's output, which also decides whether a launch is tried again.
 */
#include "images/engine/image_server.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "agent/request/user_first.h"
#include "agent/upkeep/activity.h"
#include "base/clock.h"
#include "base/env_switches.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/pace.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "images/engine/housekeeping.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "runtime/catalog/catalog.h"
#include "runtime/gate/brain_gate.h"
#include "runtime/image_swap.h"
#include "store/data_dir.h"
#include "store/settings.h"

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNoise = R"(\x1b\[[0-9;]*[A-Za-z]|\|#*\s*\|[^\n]*)";
constexpr size_t kLogTailBytes = 1 << 20;
constexpr size_t kLogTailCut = 500;

// The object is never destroyed, so threads still running while the program exits can go on
// reading it.
Guarded<ImagesPace>& paceSlot() {
  static auto* p = new Guarded<ImagesPace>();
  return *p;
}

Error ctxError(const Context& ctx) { return ctx.err().value_or(Error::canceled()); }

std::string logPath() { return pathIn({"logs", "images.log"}); }

}  // namespace

ImagesPace imagesPace() { return paceSlot().get(); }

void setImagesPaceForTest(const ImagesPace& pace) { paceSlot().set(pace); }

ImageTier currentTier() {
  const std::string id = imageEngine().locked([](ImgState& s) { return s.tier; });
  if (auto [t, found] = tierByID(id); found) return t;
  if (auto [m, ok] = readImgMarker(); !m.tier.empty()) return imageTier(m.tier);
  return pickImageTier(detectHardware(false));
}

bool mustSwapBytes(const Hardware& hw, int64_t tierBytes, int64_t chatModelBytes) {
  if (bestGPU(hw) || envSwitchOn(EnvSwitch::kEngineURL)) return false;
  const double need = static_cast<double>(tierBytes + chatModelBytes) / (1024.0 * 1024 * 1024);
  // With 16384 MB of RAM the limit is 16 - 5 = 11 GiB: 4 + 7 still fit, 4 + 7.5 do not.
  return need > static_cast<double>(hw.ram_total_mb) / 1024 - 5;
}

bool mustSwap(const Hardware& hw, const ImageTier& tier) {
  const ModelSpec* chat = modelByID(getSettings().model_id);
  return mustSwapBytes(hw, tier.bytes(), chat ? chat->size : 0);
}

std::vector<std::string> sdArgs(const ImageTier& tier, const Hardware& hw, int port, bool mmap) {
  const auto files = tier.files();
  std::vector<std::string> args = {
      "--diffusion-model", imgDir({"models", files[0]}),
      "--vae",             tier.vaePath(),
      "--llm",             imgDir({"models", files[1]}),
      "--listen-ip",       "127.0.0.1",
      "--listen-port",     std::to_string(port),
      "--diffusion-fa",    "--vae-tiling"};
  const auto gpu = bestGPU(hw);
  // 11264 MB is enough to go without the option, 11263 MB is not.
  if (gpu && gpu->vram_mb < 11264) args.push_back("--offload-to-cpu");
  if (mmap && !gpu) args.push_back("--mmap");
  return args;
}

Result<void> ensureImageServer(const Context& ctx) {
  if (envSwitchOn(EnvSwitch::kSDURL)) return {};
  ImgEngine& img = imageEngine();
  // Comes before the base() test: a retired server still has a base URL and would otherwise be
  // reused.
  if (img.locked([](ImgState& s) { return s.stale && s.cmd != nullptr; })) img.kill();
  if (!img.base().empty()) return {};
  auto [marker, installed] = imgInstalled();
  if (!installed) return fail(ErrorCode::kNotFound, "not installed");
  const ImageTier tier = imageTier(marker.tier);
  const Hardware hw = detectHardware(false);
  // The model server steps aside before the launch, so that its memory is free when the image
  // server loads.
  if (mustSwap(hw, tier) && !img.isSwapped()) {
    if (auto aside = brainStepAside(ctx); !aside) return aside;
  }
  if (marker.server.empty()) {
    return fail(ErrorCode::kNotFound,
                "sd-server missing — reinstall image generation in Settings → Images");
  }
  auto first = launchImageServer(ctx, marker.server, true, tier, hw);
  // The log still holds the first launch's output here, since only the next launch empties it. A
  // cancelled context rules out the retry.
  if (!first && !ctx.done() && imgLogTail(12).find("unknown argument") != std::string::npos) {
    logf("[images] this engine build is older — starting it without newer options");
    return launchImageServer(ctx, marker.server, false, tier, hw);
  }
  return first;
}

Result<void> launchImageServer(const Context& ctx, const std::string& server, bool mmap,
                               const ImageTier& tier, const Hardware& hw) {
  const ImagesPace pace = imagesPace();
  const int port = freePort();
  SpawnOptions opts;
  opts.argv = {server};
  for (std::string& a : sdArgs(tier, hw, port, mmap)) opts.argv.push_back(std::move(a));
  opts.dir = std::filesystem::path(server).parent_path().string();
  opts.output = SpawnOptions::Output::kFile;
  opts.outputFile = logPath();
  opts.killWithParent = true;
  {
    // Emptied on every launch; the child appends to it.
    std::error_code ec;
    std::filesystem::create_directories(pathIn({"logs"}), ec);
    std::ofstream(opts.outputFile, std::ios::binary | std::ios::trunc);
  }
  auto spawned = spawnProcess(opts);
  if (!spawned) return fail(spawned.error());
  std::shared_ptr<ChildProcess> child = std::move(*spawned);

  ImgEngine& img = imageEngine();
  // Recorded before the waiter starts, so that a child which exits at once is still found in s.cmd
  // and cleared; the other order could leave a dead child registered.
  img.locked([&](ImgState& s) {
    s.cmd = child;
    s.port = port;
    s.tier = tier.id;
    s.status = "loading";
  });
  // The waiter: reaps the child and notes an exit of its own.
  startThread([child, delay = pace.cleanupDelay] {
    child->wait();
    // The pointer comparison keeps this thread from clearing a newer server's entry. It also fails
    // once stop() has taken the child out of the record, and the status then stays as it was.
    const bool housekeeping = imageEngine().locked([&](ImgState& s) {
      if (s.cmd == child) {
        s.cmd.reset();
        s.status = "ready";
      }
      return s.cleanup && !s.cmd;
    });
    if (housekeeping) {
      sleepFor(Context(), delay);
      cleanupImageFiles();
    }
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + pace.loadLimit;
  const std::string url = fmt::format("http://127.0.0.1:{}/sdapi/v1/sd-models", port);
  // The limit is checked once per round and a round sleeps first, so with the default pace giving
  // up can take about 600 + 1 + 3 s.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ctx.done() || !sleepFor(ctx, pace.loadPoll)) {
      img.stop();
      return fail(ctxError(ctx));
    }
    // A different s.cmd means that the waiter reaped the child or that it was stopped or replaced;
    // without this check the loop would poll a dead port until the limit.
    if (img.locked([&](ImgState& s) { return s.cmd != child; })) {
      return fail(ErrorCode::kUnavailable,
                  "the image engine exited while loading — see logs/images.log");
    }
    auto r = httpClient().send(ctx, {.url = url,
                                     .timeout = pace.requestLimit,
                                     .maxBodyBytes = 1 << 20,
                                     .direct = true});
    if (r && r->status == 200) {
      img.locked([&](ImgState& s) {
        if (s.cmd == child) s.status = "running";
      });
      return {};
    }
  }
  img.stop();
  return fail(ErrorCode::kDeadlineExceeded, "image engine took too long to load");
}

IdleTimes idleTimes(const char* reapSecs) {
  const ImagesPace pace = imagesPace();
  std::string_view text = reapSecs ? reapSecs : "";
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number: "7x" leaves a rest, and a value too big for int64_t sets ec.
  // For 7 the tick is 7 / 2 = 3 s; for 1 the halving gives 0, which is raised to 1 s.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && n > 0) {
    const std::chrono::milliseconds limit = std::chrono::seconds(n);
    return {std::chrono::seconds(std::max<int64_t>(n / 2, 1)), limit, limit};
  }
  return {pace.idleTick, pace.idleLimit, pace.idleSwapped};
}

void imageIdleTick(const IdleTimes& times) {
  ImgEngine& img = imageEngine();
  struct View {
    std::chrono::steady_clock::duration since;
    int busy;
    bool swapped, server, stale, reserved;
  };
  const View v = img.locked([](ImgState& s) {
    return View{steadyNow() - s.lastUse, s.busy, s.swapped, s.cmd != nullptr, s.stale,
                s.swapped && std::chrono::steady_clock::now() < s.heldUntil};
  });
  // A retired server goes at the first tick without a drawing in flight; otherwise the idle time
  // must exceed the limit, so at exactly 600 s it stays.
  if (v.server && v.busy <= 0 &&
      (v.stale || v.since > (v.swapped ? times.idleSwapped : times.idle))) {
    logf("[images] idle, unloading");
    img.stop();
  } else if (!v.server && v.swapped && v.busy == 0 && !v.reserved && !img.swapping.load()) {
    // The server is gone (it crashed or never came up) but the model server is still aside.
    img.stop();
  }
}

void imageIdleLoop(const Context& ctx) {
  const std::optional<std::string> reap = envSwitch(EnvSwitch::kImageReapSecs);
  const IdleTimes times = idleTimes(reap ? reap->c_str() : nullptr);
  while (sleepFor(ctx, times.tick)) imageIdleTick(times);
}

bool slowDrawing() {
  if (envSwitchOn(EnvSwitch::kSDURL)) return envSwitchOn(EnvSwitch::kSlowDraw);
  auto [marker, installed] = imgInstalled();
  if (!installed) return false;
  return mustSwap(detectHardware(false), imageTier(marker.tier));
}

Result<void> waitQuietToDraw(const Context& ctx) {
  if (!isBackground(ctx) || !slowDrawing()) return {};
  const ImagesPace pace = imagesPace();
  // Whole seconds, to match unixNow() and lastUserTurn(); a pace of 1500 ms counts as 1 s.
  const auto quiet =
      std::chrono::duration_cast<std::chrono::seconds>(testPace() ? pace.quietTestPaced : pace.quiet);
  bool shown = false;
  for (;;) {
    // Checked before the first sleep, so a PC that is already quiet does not wait. A new user turn
    // starts the count over.
    if (activeUserTurns() <= 0 && unixNow() - lastUserTurn() >= quiet.count()) return {};
    if (!shown) {
      setActivity(ctx, "Waiting for a quiet moment to draw (drawing pauses chat on this PC)");
      shown = true;
    }
    const bool slept = pace.sleep ? pace.sleep(ctx, pace.quietStep) : sleepFor(ctx, pace.quietStep);
    if (!slept) return fail(ctxError(ctx));
  }
}

const char* logNoisePattern() { return kNoise; }

std::string imgLogTail(int n) {
  std::string text;
  {
    const std::string path = logPath();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return "";
    const std::streamoff from = std::max<std::streamoff>(0, size - std::streamoff(kLogTailBytes));
    in.seekg(from);
    text.resize(static_cast<size_t>(size - from));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file can be emptied between the size check and the read; gcount() drops the bytes that
    // were not filled.
    text.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    // Read from the middle of the file: its first line is a piece.
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n')));
  }
  static const RE2* noise = [] {
    RE2::Options o;
    // Latin-1 takes each byte as one character, so a bar is removed up to the line's end even
    // across bytes that are not valid UTF-8.
    o.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(kNoise, o);
  }();
  RE2::GlobalReplace(&text, *noise, "");
  // These views point into text, which must stay unchanged until joined is built.
  std::vector<std::string_view> lines;
  std::string_view rest = trimSpace(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const size_t keep = std::min(lines.size(), static_cast<size_t>(std::max(n, 0)));
  std::string joined;
  for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
    if (!joined.empty()) joined += " | ";
    joined += lines[i];
  }
  return cutText(joined, kLogTailCut);
}

}  // namespace tavrin
