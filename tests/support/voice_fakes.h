// Test peers of the local voice: the contents of the three release archives (the fake speech and
// recognition tools of tests/support/voice/ and empty model files, in the archives' own folder
// trees), a voice folder laid out as if they were unpacked, and a release server on FakeHttp that
// serves them as .tar.bz2 with byte ranges at the toolkit's release download paths.
//
//   FakeVoiceRelease release;                  // listens on loopback
//   ::setenv("TAVRIN_GITHUB_DL_BASE", release.baseURL().c_str(), 1);
//   layVoiceFolder(dir + "/voice-src");        // or a folder for TAVRIN_VOICE_DIR
//
// Tests only. FakeVoiceRelease's switches may be changed from the test thread while it serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/support/fakehttp.h"

namespace tavrin {

// What a laid-out voice folder or a served archive holds besides the required files.
struct VoiceLayout {
  std::string englishLexicon;   // the Kokoro folder's "lexicon-us-en.txt"; none when empty
  bool chineseLexicon = false;  // a "lexicon-zh.txt"
  bool dict = false;            // a "dict" folder
  bool int8Encoder = true;      // "encode.int8.onnx" (else "encode.onnx")
  bool anyEncoder = true;       // false: neither encoder file
};

// The folder names inside each archive.
inline constexpr const char* kFakeEngineTop = "sherpa-onnx-v1.13.7-linux-x64-shared";
// The release's arm64 build of the tools: its file and top folder.
inline constexpr const char* kFakeArmEngineFile =
    "sherpa-onnx-v1.13.7-linux-aarch64-shared-cpu.tar.bz2";
inline constexpr const char* kFakeArmEngineTop = "sherpa-onnx-v1.13.7-linux-aarch64-shared-cpu";
inline constexpr const char* kFakeKokoroTop = "kokoro-multi-lang-v1_0";
inline constexpr const char* kFakeMoonTop = "sherpa-onnx-moonshine-base-en-int8";

// The entries of archive `index` (0 engine, 1 Kokoro, 2 Moonshine) in archive order; the engine's
// under `engineTop`.
std::vector<ArchiveItem> voiceArchiveItems(int index, const VoiceLayout& layout = {},
                                           const std::string& engineTop = kFakeEngineTop);
// Hostile entries put in front of the engine archive's: "../x-escaped", "a..b/f", "/abs/f", a
// symbolic link to /etc/passwd, a hard link to /etc/hostname and a FIFO.
std::vector<ArchiveItem> hostileVoiceItems();
// The bytes of a .tar.bz2 archive of `items`.
std::string tarBz2Bytes(const std::vector<ArchiveItem>& items);

// Writes the three archives' contents under `dir` as the install leaves them: engine/…,
// kokoro/…, moonshine/…, tools executable. Returns false on a write failure.
bool layVoiceFolder(const std::string& dir, const VoiceLayout& layout = {});

// Paths inside a laid-out folder.
std::string fakeTtsPath(const std::string& dir);
std::string fakeAsrPath(const std::string& dir);
std::string fakeKokoroDir(const std::string& dir);
std::string fakeMoonDir(const std::string& dir);

// The three archives on loopback at "/k2-fsa/sherpa-onnx/releases/download/<tag>/<file>", HEAD
// and GET, with Range (206 and Content-Range); the engine also as the arm64 build
// (kFakeArmEngineFile, its tools under kFakeArmEngineTop; the switches apply to both). Every
// other path gets 404.
class FakeVoiceRelease {
 public:
  explicit FakeVoiceRelease(const VoiceLayout& layout = {});
  ~FakeVoiceRelease();

  // The value for TAVRIN_GITHUB_DL_BASE.
  std::string baseURL() const { return fake.baseURL(); }

  // Switches. hostile: the engine archive leads with hostileVoiceItems(). truncated: the engine
  // archive loses its second half. missing: the archive `missing` (0-2; -1 none) answers 404.
  // hangAfter: GETs of data send this many bytes of their range, then hold the connection
  // (-1: never). breakAfter: the next data GET is cut after this many bytes of its range and every
  // later one answers 503, as a server that died mid-download (-1: off).
  void setHostile(bool on);
  void setTruncated(bool on);
  void setMissing(int index);
  void setHangAfter(long bytes);
  void setBreakAfter(long bytes);

  // The bytes served for archive `index` now.
  std::string archive(int index) const;
  // GET requests for archive `index` (the x64 engine for 0), or for the file named `file`, the
  // probe of byte 0 left out, in arrival order.
  std::vector<FakeRequest> dataRequests(int index) const;
  std::vector<FakeRequest> dataRequests(const std::string& file) const;

  FakeHttp fake;

 private:
  FakeReply answer(int index, bool arm, const FakeRequest& r);

  const VoiceLayout layout_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::string plain_[3];
  std::string hostileEngine_;
  std::string armEngine_;
  bool hostile_ = false;
  bool truncated_ = false;
  int missing_ = -1;
  long hangAfter_ = -1;
  long breakAfter_ = -1;
  bool broken_ = false;  // the cut has happened
};

}  // namespace tavrin
