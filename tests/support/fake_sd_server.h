// FakeSdServer: stands in for stable-diffusion.cpp's sd-server on FakeHttp. It serves
//  GET  /sdapi/v1/sd-models  503 until the load delay has passed (or `modelsStatus` for ever), then
//                            200 with one model;
//  POST /sdapi/v1/txt2img    blocks for batch_size × steps × stepTime, then {"images": [...]}:
//                            base64 PNGs of the asked size, a dark square on the plain backdrop
//                            the prompt's background sentence names (green, magenta, black, else
//                            white);
//  GET  /sdapi/v1/progress   {"progress", "state": {sampling_step, sampling_steps, job_count,
//                            job_no}, "current_image"} (a small fixed JPEG once a step is done).
// Switches give the ways a real server goes wrong (see SdFaults). The program fake_sd_server
// (fake_sd_server_main.cpp) runs it with sd-server's command line.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/fakehttp.h"

namespace tavrin {

struct SdFaults {
  int modelsStatus = 0;        // non-zero: sd-models answers this for ever
  int txt2imgStatus = 0;       // non-zero: txt2img answers this status with error and message
  std::string txt2imgError;    // the `error` of that answer
  std::string txt2imgMessage;  // the `message` of that answer
  int maxSide = 0;             // non-zero: a width or height above it fails with 500
  bool nonJSON = false;        // txt2img answers a text that is not JSON
  bool emptyImages = false;    // txt2img answers "images": []
  bool badBase64 = false;      // txt2img's images are not base64
  bool notPictures = false;    // txt2img's images are base64 of bytes that are no picture
  bool dataURL = false;        // txt2img's images are "data:image/png;base64,..." entries
  bool noProgress = false;     // no progress route (404)
};

struct SdOptions {
  std::chrono::milliseconds loadTime{0};  // sd-models answers 503 this long after start
  std::chrono::milliseconds stepTime{5};  // one sampling step
  SdFaults faults;
  std::string drawLog;  // non-empty: each txt2img body is appended to this file as one JSON line
};

// A PNG of `width` × `height` (stored, uncompressed): `backdrop` (0xRRGGBB) with a dark square in
// the middle.
std::string fakePNG(int width, int height, uint32_t backdrop);
// The backdrop the prompt's sentence about its background names; white when none.
uint32_t promptBackdrop(const std::string& prompt);
// The fixed JPEG of the progress answers, as base64.
const std::string& fakeSdPreview();

class FakeSdServer {
 public:
  explicit FakeSdServer(SdOptions opts = {});
  ~FakeSdServer();
  FakeSdServer(const FakeSdServer&) = delete;
  FakeSdServer& operator=(const FakeSdServer&) = delete;

  // Listens on host:port (0: any free port); the load delay counts from here.
  [[nodiscard]] Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  std::string baseURL() const;
  FakeHttp& http();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
