#include "media/voice/speech.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/decoding.h"
#include "base/unicode_text.h"
#include "media/voice/lexicon.h"
#include "media/voice/speakable.h"
#include "media/voice/voice_install.h"
#include "platform/fs.h"
#include "platform/run_captured.h"
#include "platform/temp_file.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Error output shown in failures is cut here.
constexpr size_t kShownOutput = 300;
// Recognition output is read whole up to this much (its last "text" member counts).
constexpr size_t kRecognitionOutputMax = size_t{16} << 20;

std::mutex& speakMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::mutex& transcribeMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string nanosNow() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow().time_since_epoch()).count());
}

// Removes the files it holds when it goes, whatever way the operation ends.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    std::error_code ec;
    for (const auto& p : paths_) fs::remove(p, ec);
  }
  void add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

// A fresh private name for a file the tool writes: made exclusively, then freed again so that a
// tool that writes nothing leaves nothing to read (the folder is the user's own, so nobody else
// can take the name meanwhile).
Result<std::string> reserveName(const std::string& dir, const std::string& prefix) {
  auto path = writeTempFile(dir, prefix, "", 0600);
  if (!path) return path;
  std::error_code ec;
  fs::remove(*path, ec);
  return path;
}

// The first `n` bytes of the output, ending on a whole character, and how many were left out.
std::string shownOutput(const CapturedRun& run) {
  const std::string& out = run.output;
  const uint64_t total = std::max<uint64_t>(run.outputBytes, out.size());
  if (total <= kShownOutput) return out;
  size_t k = std::min(kShownOutput, out.size());
  while (k > 0 && k < out.size() && (static_cast<unsigned char>(out[k]) & 0xC0) == 0x80) --k;
  return out.substr(0, k) + fmt::format("\n…[truncated {} chars]", total - k);
}

// Why the run failed, or nullopt when it succeeded.
std::optional<std::string> runError(const CapturedRun& run, const Context& ctx) {
  if (run.startError) return run.startError->message();
  if (run.timedOut) return std::string("context deadline exceeded");
  if (run.canceled) {
    auto e = ctx.err();
    return e ? e->message() : std::string("context canceled");
  }
  if (run.status && !run.status->ok()) return run.status->describe();
  if (!run.status) return std::string("no exit status");
  return std::nullopt;
}

// Runs a tool in its own folder, as a child that dies with the program, for at most the run limit
// (120 s) or until `ctx` ends. A shared build keeps its libraries in a lib folder beside the
// tool's.
CapturedRun runTool(const Context& ctx, const std::string& tool, std::vector<std::string> args,
                    size_t maxOutput) {
  SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(tool);
  for (auto& a : args) opts.argv.push_back(std::move(a));
  const fs::path folder = fs::path(tool).parent_path();
  opts.dir = folder.string();
  opts.mergeOutput = true;
  std::error_code ec;
  const fs::path lib = folder.parent_path() / "lib";
  if (fs::is_directory(lib, ec)) {
    const char* old = std::getenv("LD_LIBRARY_PATH");
    std::string value = lib.string();
    if (old != nullptr && *old != '\0') value += std::string(":") + old;
    opts.env.emplace_back("LD_LIBRARY_PATH", value);
  }
  return runCaptured(std::move(opts), CaptureRules{.limit = voicePace().runLimit,
                                                   .maxOutput = maxOutput,
                                                   .ctx = ctx,
                                                   .killGroupAfterExit = true});
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The first of the pair that exists in `dir`, else the first.
std::string firstOf(const std::string& dir, const char* a, const char* b) {
  const std::string first = dir + "/" + a;
  if (isFile(first)) return first;
  const std::string second = dir + "/" + b;
  return isFile(second) ? second : first;
}

// The body of a double-quoted string literal decoded: the C escapes, \\ and \", \x with two hex
// digits and three octal digits for a byte, \u and \U for a code point. nullopt for any other
// escape, a raw line break or a code point that is no character.
std::optional<std::string> unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    // The one-character escapes and what they stand for.
    constexpr std::string_view kEscapes = "abfnrtv\\\"";
    constexpr std::string_view kMeanings = "\a\b\f\n\r\t\v\\\"";
    if (const size_t k = kEscapes.find(e); k != std::string_view::npos) {
      out += kMeanings[k];
      continue;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        const int h = hexDigitValue(s[i + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, static_cast<char32_t>(v));
      }
      continue;
    }
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return std::nullopt;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        const char d = s[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      if (v > 255) return std::nullopt;
      i += 2;
      out += static_cast<char>(v);
      continue;
    }
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string voiceTempDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (run != nullptr && *run != '\0' && fs::is_directory(run, ec)) return run;
  return dataDir();
}

int voiceThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

Result<std::string> speak(const Context& ctx, std::string_view text, int64_t speaker) {
  const VoiceCheck voice = voiceInstalled();
  if (!voice.installed) return fail(Error::unavailable("voice isn't installed"));
  const std::string said = speakable(text);
  if (said.empty()) return fail(Error::invalid("nothing to say"));

  std::lock_guard lock(speakMu());
  TempFiles temps;  // declared after the lock: the files go before the lock is released
  const std::string tmp = voiceTempDir();
  auto out = reserveName(tmp, "tavrin-tts-" + nanosNow());
  if (!out) return fail(out.error());
  temps.add(*out);

  const std::string model = folderOf(voice.paths.kokoro);
  std::vector<std::string> args = {
      "--kokoro-model=" + voice.paths.kokoro,
      "--kokoro-voices=" + model + "/voices.bin",
      "--kokoro-tokens=" + model + "/tokens.txt",
      "--kokoro-data-dir=" + model + "/espeak-ng-data",
      fmt::format("--num-threads={}", voiceThreads()),
      fmt::format("--sid={}", speaker),
      "--debug=0",
      "--output-filename=" + *out,
  };
  std::vector<std::string> lexicons;
  for (const char* name : {"lexicon-us-en.txt", "lexicon-zh.txt"}) {
    if (isFile(model + "/" + name)) lexicons.push_back(model + "/" + name);
  }
  if (auto extra = extraLexicon(model, said, tmp)) {
    temps.add(*extra);
    lexicons.push_back(*extra);
  }
  if (!lexicons.empty()) {
    std::string joined;
    for (const auto& l : lexicons) joined += (joined.empty() ? "" : ",") + l;
    args.push_back("--kokoro-lexicon=" + joined);
  }
  if (std::string dict = findDir(model, "dict"); !dict.empty()) {
    args.push_back("--kokoro-dict-dir=" + dict);
  }
  // The tool reads any argument starting with "--" as an option, even in last place: the lone
  // "--" ends its options, so a text such as "--force pushes anyway" is spoken, not obeyed.
  args.emplace_back("--");
  args.push_back(said);

  const CapturedRun run = runTool(ctx, voice.paths.tts, std::move(args), kCapturedOutputMax);
  if (auto why = runError(run, ctx)) {
    return fail(Error::unavailable(fmt::format("voice failed: {} {}", *why, shownOutput(run))));
  }
  return readFile(*out);
}

Result<std::string> transcribe(const Context& ctx, std::string_view wav) {
  const VoiceCheck voice = voiceInstalled();
  if (!voice.installed) return fail(Error::unavailable("voice isn't installed"));

  std::lock_guard lock(transcribeMu());
  TempFiles temps;
  auto recording = writeTempFile(voiceTempDir(), "tavrin-asr-" + nanosNow(), wav, 0600);
  if (!recording) return fail(recording.error());
  temps.add(*recording);

  const std::string model = folderOf(voice.paths.moon);
  std::vector<std::string> args = {
      "--moonshine-preprocessor=" + voice.paths.moon,
      "--moonshine-encoder=" + firstOf(model, "encode.int8.onnx", "encode.onnx"),
      "--moonshine-uncached-decoder=" +
          firstOf(model, "uncached_decode.int8.onnx", "uncached_decode.onnx"),
      "--moonshine-cached-decoder=" +
          firstOf(model, "cached_decode.int8.onnx", "cached_decode.onnx"),
      "--tokens=" + model + "/tokens.txt",
      fmt::format("--num-threads={}", voiceThreads()),
      *recording,
  };
  const CapturedRun run = runTool(ctx, voice.paths.asr, std::move(args), kRecognitionOutputMax);
  if (auto why = runError(run, ctx)) {
    return fail(Error::unavailable(
        fmt::format("speech recognition failed: {} {}", *why, shownOutput(run))));
  }
  return recognizedText(run.output);
}

std::string recognizedText(std::string_view output) {
  static const RE2 kText(R"re("text"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  const re2::StringPiece whole(output.data(), output.size());
  re2::StringPiece m;
  std::optional<re2::StringPiece> last;
  size_t pos = 0;
  // Only the whole match is asked for, so the search stays on the fast matcher; the value is cut
  // from the last match by hand: from the quote after the colon to the closing quote.
  while (pos < output.size() && kText.Match(whole, pos, output.size(), RE2::UNANCHORED, &m, 1)) {
    last = m;
    pos = static_cast<size_t>(m.data() - output.data()) + m.size();
  }
  if (!last) return "";
  std::string_view match(last->data(), last->size());
  const size_t colon = match.find(':', 6);  // after "text"
  const size_t open = match.find('"', colon);
  auto value = unquote(match.substr(open + 1, match.size() - open - 2));
  if (!value) return "";
  return std::string(trimSpace(*value));
}

}  // namespace tavrin
