// The local voice install: two command-line tools of the sherpa-onnx speech toolkit, the Kokoro
// speech model and the Moonshine recognition model, fetched from the toolkit's release downloads
// into the data directory's `voice` folder (or found in TAVRIN_VOICE_DIR), with their paths
// recorded in the marker `voice/installed.json`. Also the install state and the voice status that
// GET/POST /api/voice answer and every "voice" event carries, the offered speakers, and the
// archive and folder helpers the install uses.
// Thread-safe: one install runs at a time (the install state's lock); voiceInstalled takes no lock.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fetch/download.h"

namespace tavrin {

// The four paths of the marker, in its order.
struct VoicePaths {
  std::string tts;     // the speech tool
  std::string asr;     // the recognition tool
  std::string kokoro;  // the Kokoro "model.onnx"; its folder is the Kokoro model folder
  std::string moon;    // the Moonshine "preprocess.onnx"; its folder is the Moonshine model folder
};

struct VoiceCheck {
  bool installed = false;
  VoicePaths paths;  // as the marker names them, also when not installed
};

// Reads the marker (on every call, without a lock): installed only when it reads and decodes and
// its four paths exist (checked in the order tts, asr, kokoro, moon). Nothing is reported.
VoiceCheck voiceInstalled();

// One offered speaker: the Kokoro speaker id passed to the speech tool.
struct VoiceSpeaker {
  int id;
  std::string_view name;
  std::string_view desc;
};
// The offered speakers, recommended first.
std::span<const VoiceSpeaker> voiceSpeakers();

// The voice status: installed, installing, error, progress (the install's Progress snapshot),
// voices and download_mb.
Json voiceStatus();

// Installs the voice: downloads and unpacks each archive whose folder is missing (nothing when
// TAVRIN_VOICE_DIR is set), finds the tools and models and writes the marker. Broadcasts the voice
// status as a "voice" event every second while it runs and once at the end. `ctx` bounds the
// downloads. Errors: "already installing" (kConflict, the running install untouched); "Local voice
// isn't available for this processor" (kUnavailable, nothing fetched); the
// downloader's error; "unpacking <label>: <cause>" (the archive and its half-unpacked folder are
// deleted, so the next install downloads it again); "voice files incomplete (tts=<bool>
// asr=<bool>)"; the marker's read or write error. The error is also kept for the status.
[[nodiscard]] Result<void> installVoice(const Context& ctx);

// installVoice in two steps, so a route can answer with "installing" already set: the claim fails
// with "already installing" while an install runs; a successful claim must be followed by one
// runClaimedVoiceInstall.
[[nodiscard]] Result<void> claimVoiceInstall();
Result<void> runClaimedVoiceInstall(const Context& ctx);

// Unpacks the bzip2-compressed tar `archive` into `dest`: a name holding ".." anywhere is
// skipped, an absolute name is placed under `dest`, links, devices and pipes are skipped, files
// get mode 0755. Errors: opening or reading the archive, creating or writing a file (files already
// written stay).
[[nodiscard]] Result<void> untarBz2(const std::string& archive, const std::string& dest);

// The full path of the first entry that is not a folder (findFile), or the first folder
// (findDir), under `root` (root included) whose own name equals `name` without regard to case,
// walking depth first in lexical order of names without following links; "" when none.
// Unreadable entries are skipped.
std::string findFile(const std::string& root, std::string_view name);
std::string findDir(const std::string& root, std::string_view name);

// The data directory's `voice` folder, the marker in it, and the folder tools and models are
// looked for in (TAVRIN_VOICE_DIR when set and not empty, else the voice folder).
std::string voiceFolder();
std::string voiceMarkerPath();
std::string voiceSourceFolder();

// One archive of the install, in the order fetched.
struct VoiceArchive {
  std::string_view tag;     // the release tag
  std::string_view file;    // the archive file name
  std::string_view label;   // for progress and errors
  std::string_view folder;  // the folder it unpacks to, in the source folder
};
// The archives for this processor (processorArch): the toolkit's tools for x86_64 or aarch64 and
// the two models; none on any other processor, where an install that would download answers
// "Local voice isn't available for this processor" before it fetches anything.
std::span<const VoiceArchive> voiceArchives();
// Its address: the toolkit's release download of that file under that tag, on the GitHub
// download base (TAVRIN_GITHUB_DL_BASE).
std::string voiceArchiveURL(const VoiceArchive& a);

// The waits of the voice; tests shorten them.
struct VoicePace {
  std::chrono::milliseconds broadcastEvery{1000};  // the install's status broadcasts
  DownloadPace download;
  std::chrono::milliseconds runLimit{120'000};  // one run of a speech or recognition tool
};
VoicePace voicePace();
void setVoicePaceForTest(const VoicePace& pace);

}  // namespace tavrin
