#include "tests/support/fake_sd_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

// A zlib stream of stored (uncompressed) blocks.
std::string zlibStored(std::string_view raw) {
  std::string z = "\x78\x01";
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  return z;
}

bool isDesign(int x, int y, int w, int h) {
  return x >= w / 4 && x < w - w / 4 && y >= h / 4 && y < h - h / 4;
}

Json stateJSON(int step, int steps, int jobs, int job) {
  return Json{{"sampling_step", step}, {"sampling_steps", steps}, {"job_count", jobs},
              {"job_no", job}};
}

}  // namespace

std::string fakePNG(int width, int height, uint32_t backdrop) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      const uint32_t c = isDesign(x, y, width, height) ? 0x20306Au : backdrop;
      raw.push_back(static_cast<char>(c >> 16));
      raw.push_back(static_cast<char>((c >> 8) & 0xFF));
      raw.push_back(static_cast<char>(c & 0xFF));
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", "");
  return png;
}

uint32_t promptBackdrop(const std::string& prompt) {
  std::string lower(prompt);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find("background");
  if (at == std::string::npos) return 0xFFFFFF;
  size_t from = lower.find_last_of(".!?", at);
  from = from == std::string::npos ? 0 : from + 1;
  const size_t to = lower.find_first_of(".!?", at);
  const std::string sentence =
      lower.substr(from, to == std::string::npos ? std::string::npos : to - from);
  if (sentence.find("green") != std::string::npos) return 0x00FF00;
  if (sentence.find("magenta") != std::string::npos) return 0xFF00FF;
  if (sentence.find("black") != std::string::npos) return 0x000000;
  return 0xFFFFFF;
}

const std::string& fakeSdPreview() {
  static const std::string jpeg =
      "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP////////////////////////////////////////////////////"
      "//////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQ"
      "ABPxD/2Q==";
  return jpeg;
}

struct FakeSdServer::Impl {
  SdOptions opts;
  FakeHttp http;
  Clock::time_point started;
  std::mutex mu;
  // The drawing under way, for the progress answers. Guarded by mu.
  Clock::time_point drawStart{};
  int drawSteps = 0, drawCount = 0;
  bool drawing = false;

  FakeReply models() {
    if (opts.faults.modelsStatus != 0) {
      return FakeReply::json(opts.faults.modelsStatus, Json{{"error", "not ready"}});
    }
    if (Clock::now() - started < opts.loadTime) {
      return FakeReply::json(503, Json{{"error", "loading"}});
    }
    return FakeReply::json(200, Json::array({Json{{"title", "fake"}, {"model_name", "fake"}}}));
  }

  FakeReply txt2img(const FakeRequest& req) {
    const Json body = req.json();
    if (!opts.drawLog.empty()) {
      std::lock_guard lock(mu);
      std::ofstream(opts.drawLog, std::ios::app) << toJSON(body) << "\n";
    }
    int64_t count = 1, steps = 1, width = 512, height = 512;
    std::string prompt;
    readInt(body, "batch_size", count);
    readInt(body, "steps", steps);
    readInt(body, "width", width);
    readInt(body, "height", height);
    readString(body, "prompt", prompt);
    count = std::clamp<int64_t>(count, 1, 8);
    steps = std::clamp<int64_t>(steps, 1, 200);
    width = std::clamp<int64_t>(width, 1, 4096);
    height = std::clamp<int64_t>(height, 1, 4096);
    const SdFaults& f = opts.faults;
    if (f.maxSide > 0 && (width > f.maxSide || height > f.maxSide)) {
      return FakeReply::json(500, Json{{"error", "out of memory"},
                                       {"message", "failed to allocate the picture"}});
    }
    {
      std::lock_guard lock(mu);
      drawStart = Clock::now();
      drawSteps = static_cast<int>(steps);
      drawCount = static_cast<int>(count);
      drawing = true;
    }
    FakeReply reply;
    if (f.txt2imgStatus != 0) {
      reply = FakeReply::json(f.txt2imgStatus,
                              Json{{"error", f.txt2imgError}, {"message", f.txt2imgMessage}});
    } else if (f.nonJSON) {
      reply = FakeReply::text(200, "<html>Internal error</html>", "text/html");
    } else {
      Json images = Json::array();
      if (!f.emptyImages) {
        const std::string png =
            fakePNG(static_cast<int>(width), static_cast<int>(height), promptBackdrop(prompt));
        for (int64_t i = 0; i < count; ++i) {
          std::string b64 = f.badBase64    ? std::string("%%%not base64%%%")
                            : f.notPictures ? base64Encode("not a picture")
                                            : base64Encode(png);
          if (f.dataURL) b64 = "data:image/png;base64," + b64;
          images.push_back(std::move(b64));
        }
      }
      reply = FakeReply::json(200, Json{{"images", images}, {"parameters", Json::object()},
                                        {"info", ""}});
    }
    reply.delay = std::chrono::duration_cast<std::chrono::milliseconds>(opts.stepTime * count * steps);
    return reply;
  }

  FakeReply progress() {
    if (opts.faults.noProgress) return FakeReply::json(404, Json{{"error", "not found"}});
    std::lock_guard lock(mu);
    if (!drawing) {
      return FakeReply::json(200, Json{{"progress", 0}, {"state", stateJSON(0, 0, 0, 0)},
                                       {"current_image", nullptr}});
    }
    const auto stepMs = std::max<int64_t>(1, opts.stepTime.count());
    const int64_t total = static_cast<int64_t>(drawSteps) * drawCount;
    const int64_t done = std::min<int64_t>(
        total, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drawStart)
                       .count() /
                   stepMs);
    const int job = static_cast<int>(std::min<int64_t>(done / drawSteps, drawCount - 1));
    const int step = static_cast<int>(done - static_cast<int64_t>(job) * drawSteps);
    Json current = done > 0 ? Json(fakeSdPreview()) : Json(nullptr);
    return FakeReply::json(200, Json{{"progress", static_cast<double>(done) / total},
                                     {"state", stateJSON(step, drawSteps, drawCount, job)},
                                     {"current_image", current}});
  }
};

FakeSdServer::FakeSdServer(SdOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  Impl* im = impl_.get();
  im->http.route("GET", "/sdapi/v1/sd-models", [im](const FakeRequest&) { return im->models(); });
  im->http.route("POST", "/sdapi/v1/txt2img",
                 [im](const FakeRequest& r) { return im->txt2img(r); });
  im->http.route("GET", "/sdapi/v1/progress", [im](const FakeRequest&) { return im->progress(); });
}

FakeSdServer::~FakeSdServer() { stop(); }

Result<int> FakeSdServer::start(const std::string& host, int port) {
  impl_->started = Clock::now();
  return impl_->http.start(host, port);
}

void FakeSdServer::stop() { impl_->http.stop(); }

std::string FakeSdServer::baseURL() const { return impl_->http.baseURL(); }

FakeHttp& FakeSdServer::http() { return impl_->http; }

}  // namespace tavrin
