// Voice benchmark (run by bench/voice): the cost `speak` adds around the speech tool, and the
// recognition output reader.
//  1. A voice folder with a stand-in speech tool (a shell script that copies a fixed 1 s WAV to
//     its output file) and a generated English lexicon of 200,000 lines. `speak` of a 2,400-byte
//     text (speakable text, extra lexicon, temporary files, the run, reading the WAV): the first
//     call (which reads the lexicon) and the median of later calls, beside the median of a bare
//     start of the same tool with the same arguments. Goals: later calls within 10 ms of the bare
//     start, the first under 500 ms.
//  2. recognizedText over 5 MB of tool output. Goal: under 50 ms.
// Usage: tavrin_bench_voice [runs (20)]
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_time.h"
#include "bench_home.h"
#include "bench_result.h"
#include "media/voice/speech.h"
#include "media/voice/voice_install.h"
#include "platform/run_captured.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::Clock;
using tavrin::bench::median;
using tavrin::bench::msSince;

namespace {

void writeFile(const fs::path& p, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

// A mono 16-bit 24 kHz WAV of one second of silence.
std::string fixedWAV() {
  const uint32_t rate = 24000, bytes = rate * 2;
  std::string w = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](uint16_t v) {
    w += static_cast<char>(v & 0xFF);
    w += static_cast<char>(v >> 8);
  };
  u32(36 + bytes);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(bytes);
  w.append(bytes, '\0');
  return w;
}

// A word made from a number: "ba", "be", ... (letters only, so the lexicon reader takes it).
std::string wordOf(uint32_t n) {
  static const char* kSyll[] = {"ba", "ke", "mi", "to", "su", "ra", "ne", "lo", "di", "pu"};
  std::string w;
  do {
    w += kSyll[n % 10];
    n /= 10;
  } while (n > 0);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path root = bench::benchHome("voice");
  fs::create_directories(root / "run");
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  const fs::path src = root / "voice";
  ::setenv("TAVRIN_VOICE_DIR", src.c_str(), 1);

  const fs::path bin = src / "engine/build/bin";
  const fs::path wav = root / "fixed.wav";
  writeFile(wav, fixedWAV());
  writeFile(bin / "sherpa-onnx-offline-tts",
            "#!/bin/sh\n"
            "for a in \"$@\"; do\n"
            "  case \"$a\" in --output-filename=*) cp \"" +
                wav.string() +
                "\" \"${a#--output-filename=}\" ;; esac\n"
                "done\n",
            fs::perms(0755));
  writeFile(bin / "sherpa-onnx-offline", "#!/bin/sh\n", fs::perms(0755));
  const fs::path kokoro = src / "kokoro/model";
  for (const char* f : {"model.onnx", "voices.bin", "tokens.txt", "espeak-ng-data/phontab"}) {
    writeFile(kokoro / f, "");
  }
  writeFile(src / "moonshine/model/preprocess.onnx", "");
  std::string lex;
  for (uint32_t i = 0; i < 200'000; ++i) {
    lex += wordOf(i) + " " + "b ˈ a k ə" + "\n";
  }
  for (const char* w : {"the", "a", "to", "cat", "dog", "plan"})
    lex += std::string(w) + " k ˈ æ t\n";
  writeFile(kokoro / "lexicon-us-en.txt", lex);
  if (auto r = installVoice(Context()); !r) {
    fmt::print(stderr, "install: {}\n", r.error().message());
    return 1;
  }

  // About 2,400 bytes of prose with numbers, plurals, acronyms and context words.
  std::string text;
  for (uint32_t i = 0; text.size() < 2300; ++i) {
    text += fmt::format("The {} cats saw NASA and {}s at {}:{:02} for ${}.99, ", wordOf(i),
                        wordOf(i + 7), i % 12 + 1, i % 60, i * 13);
  }
  text.resize(2400);

  const auto t0 = Clock::now();
  auto first = speak(Context(), text, 3);
  const double firstMs = msSince(t0);
  if (!first) {
    fmt::print(stderr, "speak: {}\n", first.error().message());
    return 1;
  }
  std::vector<double> later, bare;
  const std::string tool = (bin / "sherpa-onnx-offline-tts").string();
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto r = speak(Context(), text, 3);
    later.push_back(msSince(t));
    if (!r) return 1;
    // The same tool with the same kind of arguments, its output file made by hand.
    const std::string out = (root / "run/bare.wav").string();
    SpawnOptions o;
    o.argv = {tool,
              "--kokoro-model=" + (kokoro / "model.onnx").string(),
              "--kokoro-voices=" + (kokoro / "voices.bin").string(),
              "--kokoro-tokens=" + (kokoro / "tokens.txt").string(),
              "--kokoro-data-dir=" + (kokoro / "espeak-ng-data").string(),
              "--num-threads=8",
              "--sid=3",
              "--debug=0",
              "--output-filename=" + out,
              "--",
              text};
    o.dir = bin.string();
    t = Clock::now();
    CapturedRun run = runCaptured(std::move(o), CaptureRules{.limit = std::chrono::seconds(120)});
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    bare.push_back(msSince(t));
    fs::remove(out);
  }
  fmt::print("speak, 2,400-byte text, 200,000-line lexicon: first {:.1f} ms (goal < 500)\n",
             firstMs);
  fmt::print(
      "speak, later calls: median {:.2f} ms; bare start of the tool: median {:.2f} ms; "
      "added {:.2f} ms (goal < 10)\n",
      median(later), median(bare), median(later) - median(bare));
  bench::printResult({.figure = "speak, first call",
                      .goal = "< 500 ms",
                      .anchor = "-",
                      .ours = firstMs,
                      .met = firstMs < 500});
  bench::printResult({.figure = "speak, later calls",
                      .goal = "< 10 ms added",
                      .anchor = "a bare start of the tool",
                      .anchorValue = median(bare),
                      .ours = median(later),
                      .met = median(later) - median(bare) < 10});

  std::string output;
  while (output.size() < (5u << 20)) {
    output +=
        "{\"lang\": \"\", \"emotion\": \"\", \"event\": \"\", \"text\": \" some words "
        "\\\"quoted\\\" caf\\u00e9\", \"timestamps\": [0.1, 0.2], \"tokens\": [\" a\"]}\n";
  }
  std::vector<double> rx;
  std::string heard;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    heard = recognizedText(output);
    rx.push_back(msSince(t));
  }
  fmt::print("recognizedText over {:.1f} MB: median {:.2f} ms (goal < 50) -> \"{}\"\n",
             static_cast<double>(output.size()) / 1e6, median(rx), heard);
  bench::printResult({.figure = "recognizedText over 5 MB",
                      .goal = "< 50 ms",
                      .anchor = "-",
                      .ours = median(rx),
                      .met = median(rx) < 50});
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
